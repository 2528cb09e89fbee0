// The first request of a Join call that could not be read as a message (it did not decode):
// the call ends with that status, not OK, once the replies already admitted have gone out, so
// the client learns why its stream ended. Both services' Join handlers keep one per call.
// Header only; any thread.
#pragma once

#include <grpcpp/support/status.h>

#include <mutex>
#include <optional>

namespace tovrel::grpc_layer {

class InboundFailure {
 public:
  // Keeps the first status; later ones are ignored.
  void record(const ::grpc::Status& status) {
    std::lock_guard lock(mutex_);
    if (!status_) status_ = status;
  }
  // The status to finish the call with: the recorded failure, else OK.
  ::grpc::Status final_status() const {
    std::lock_guard lock(mutex_);
    return status_.value_or(::grpc::Status::OK);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<::grpc::Status> status_;
};

}  // namespace tovrel::grpc_layer
