// Runs fn(i) for i in [0, count) on the process-wide oneTBB pool or on the calling thread,
// and keeps the failure of the lowest index, so the outcome never depends on scheduling.
// Nested use is safe: a TBB worker that waits here keeps stealing work, it never blocks.
#pragma once

#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "grpc/errors/protocol_error.hpp"

namespace tovrel::wire {

// `fn` returns std::expected<void, grpc_layer::ProtocolError>. The sequential path stops
// at the first failure; the parallel one finishes the other indices and reports the lowest.
template <typename Fn>
std::expected<void, grpc_layer::ProtocolError> for_each_index(std::size_t count, bool parallel,
                                                              Fn&& fn) {
  if (!parallel || count < 2) {
    for (std::size_t i = 0; i < count; ++i) {
      if (auto done = fn(i); !done) return done;
    }
    return {};
  }
  std::mutex mutex;
  std::size_t failed_index = count;
  std::optional<grpc_layer::ProtocolError> failure;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t i = range.begin(); i != range.end(); ++i) {
                        auto done = fn(i);
                        if (done) continue;
                        const std::lock_guard lock(mutex);
                        if (i < failed_index) {
                          failed_index = i;
                          failure = std::move(done.error());
                        }
                        return;  // the rest of this range cannot lower the index
                      }
                    });
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

}  // namespace tovrel::wire
