/*
 * Names a status code by looking its number up in a table, and turns a peer's number into a code,
 * with anything outside 0..16 becoming Unknown.
 */
#include "grpc/errors/status_code.hpp"

namespace tovrel::grpc_layer {

namespace {

// The order must follow the enumerator values: names[8] is "ResourceExhausted" because
// ResourceExhausted = 8.
constexpr std::string_view names[] = {
    "Ok",          "Cancelled",         "Unknown",         "InvalidArgument", "DeadlineExceeded",
    "NotFound",    "AlreadyExists",     "PermissionDenied", "ResourceExhausted",
    "FailedPrecondition", "Aborted",    "OutOfRange",      "Unimplemented",   "Internal",
    "Unavailable", "DataLoss",          "Unauthenticated",
};

}  // namespace

std::string_view status_code_name(StatusCode code) {
  const auto index = static_cast<std::size_t>(code);
  return index < std::size(names) ? names[index] : std::string_view("Unknown");
}

StatusCode status_code_from_number(int number) {
  if (number < 0 || number > static_cast<int>(StatusCode::Unauthenticated)) return StatusCode::Unknown;
  return static_cast<StatusCode>(number);
}

}  // namespace tovrel::grpc_layer
