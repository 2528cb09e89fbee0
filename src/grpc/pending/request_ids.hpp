// Request identifiers of one connection: "grpc-req-1", "grpc-req-2", ... from a counter that
// starts at 0 when the connection is made. Lock-free; any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovrel::grpc_layer {

class RequestIdCounter {
 public:
  std::string next() { return "grpc-req-" + std::to_string(count_.fetch_add(1, std::memory_order_relaxed) + 1); }
  std::uint64_t issued() const { return count_.load(std::memory_order_relaxed); }
  // Takes `id` back when it is the last one issued, for a request its server never took up:
  // the next request then carries its number.
  void give_back(std::string_view id) {
    std::uint64_t issued = count_.load(std::memory_order_relaxed);
    if (issued == 0 || id != "grpc-req-" + std::to_string(issued)) return;
    count_.compare_exchange_strong(issued, issued - 1, std::memory_order_relaxed);
  }

 private:
  std::atomic<std::uint64_t> count_{0};
};

}  // namespace tovrel::grpc_layer
