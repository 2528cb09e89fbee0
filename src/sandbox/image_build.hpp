// Turns a `BuildSpec` into a local Docker image and returns its id: an image that already
// carries the build spec's tag is reused at once; otherwise a temporary build context (the
// generated Dockerfile, the wheel, the Hugging Face tree) is built with `docker build`, or
// with `docker buildx build` on a memory-bounded builder when a build memory is set, and
// removed afterwards whatever happened. Blocking; no time-out.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error_chain.hpp"
#include "sandbox/build_spec.hpp"
#include "sandbox/command_runner.hpp"

namespace tovrel::sandbox {

// `keep_going` is asked during the build itself, which it can stop (see RunOptions).
std::expected<std::string, ErrorChain> build_sandbox_image(const BuildSpec& spec, const KeepGoing& keep_going = {});

std::string generate_dockerfile(const BuildSpec& spec);
// The text between single quotes, each ' written as '"'"'.
std::string shell_quote(std::string_view text);

// Nothing for no limit (absent, off, none, unbounded); the limit text (a docker size as
// written, or the byte count for "auto"); or the failure message.
std::expected<std::optional<std::string>, std::string> parse_build_memory(const std::optional<std::string>& value);
std::uint64_t auto_build_memory();
// The total from /proc/meminfo's MemTotal line (kB), when it gives one.
std::optional<std::uint64_t> parse_meminfo_total(std::string_view meminfo);
std::string builder_name(std::string_view limit);
std::expected<std::string, ErrorChain> create_bounded_builder(std::string_view limit);

}  // namespace tovrel::sandbox
