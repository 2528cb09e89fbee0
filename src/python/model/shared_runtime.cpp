#include "python/model/shared_runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

namespace tovrel::python {
namespace {

// Built on first use and deliberately never destroyed: a loop torn down at exit would join
// threads that may still be inside abandoned calls, or race gRPC's own teardown.
class SharedRuntime {
 public:
  SharedRuntime(std::string_view thread_name, std::string_view label) : thread_name_(thread_name), label_(label) {}

  std::expected<async::EventLoop*, grpc_layer::CoreError> get() {
    std::lock_guard lock(mutex_);
    if (loop_ != nullptr) return loop_;
    try {
      const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
      auto built = std::make_unique<async::EventLoop>(async::EventLoop::Options{std::string(thread_name_), threads});
      loop_ = built.release();  // lives until the process exits
    } catch (const std::exception& error) {
      return std::unexpected(
          grpc_layer::CoreError::internal(fmt::format("failed to build shared tovrel {} runtime: {}", label_, error.what())));
    }
    return loop_;
  }

 private:
  std::string_view thread_name_;
  std::string_view label_;
  std::mutex mutex_;
  async::EventLoop* loop_ = nullptr;
};

SharedRuntime model_runtime("tovrel-model", "model");
SharedRuntime blocking_pool("tovrel-blocking", "blocking");

}  // namespace

std::expected<async::EventLoop*, grpc_layer::CoreError> shared_model_runtime() { return model_runtime.get(); }
std::expected<async::EventLoop*, grpc_layer::CoreError> shared_blocking_pool() { return blocking_pool.get(); }

const std::shared_ptr<async::HotSeat>& shared_blocking_seat() {
  static const std::shared_ptr<async::HotSeat> seat = async::HotSeat::for_this_machine();
  return seat;
}

}  // namespace tovrel::python
