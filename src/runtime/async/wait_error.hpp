// The one error value of the async primitives: why a wait ended without its result.
// A plain value type; any thread may copy or compare it.
#pragma once

#include <string>

namespace tovrel::async {

class WaitError {
 public:
  enum class Kind {
    closed,       // the other side went away (sender dropped, channel closed, semaphore closed)
    cancelled,    // the waiting operation received a cancellation signal
    timed_out,    // the wait's deadline passed first
    empty,        // a non-waiting receive found nothing
    full,         // a non-waiting send found a bounded channel full
    interrupted,  // a blocked thread's check callback asked to stop waiting
    deadlock,     // a blocking wait was attempted on a thread of the loop it waits for
  };

  constexpr WaitError(Kind kind) : kind_(kind) {}  // NOLINT: implicit so `unexpected(Kind::closed)` reads well

  constexpr Kind kind() const { return kind_; }
  std::string to_string() const;

  friend constexpr bool operator==(WaitError a, WaitError b) { return a.kind_ == b.kind_; }
  friend constexpr bool operator==(WaitError a, Kind b) { return a.kind_ == b; }

 private:
  Kind kind_;
};

}  // namespace tovrel::async
