/*
 * Maps each WaitError kind to a short human-readable message; a value outside the enumerators gets
 * a generic text.
 */
#include "runtime/async/wait_error.hpp"

namespace tovrel::async {

std::string WaitError::to_string() const {
  switch (kind_) {
    case Kind::closed: return "channel closed";
    case Kind::cancelled: return "operation cancelled";
    case Kind::timed_out: return "deadline elapsed";
    case Kind::empty: return "channel empty";
    case Kind::full: return "channel full";
    case Kind::interrupted: return "wait interrupted";
    case Kind::deadlock: return "blocking wait on a thread of the event loop it waits for";
  }
  return "unknown wait error";
}

}  // namespace tovrel::async
