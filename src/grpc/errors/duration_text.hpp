// Human text of a duration: the largest of s, ms, µs and ns in which the value is at least
// one, with an exact decimal fraction and no trailing zeros ("5s", "1.5s", "250ms", "0ns").
// Pure and thread-safe; one small allocation.
#pragma once

#include <chrono>
#include <string>

namespace tovrel::grpc_layer {

std::string format_duration(std::chrono::nanoseconds duration);

}  // namespace tovrel::grpc_layer
