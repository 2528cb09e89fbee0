/*
 * Gives each model error code its name and renders a ModelFailure two ways: the short "[Code]
 * message" text, and a debug form that quotes the message and shows the optional debug info as
 * Some(...) or None.
 */
#include "grpc/errors/model_failure.hpp"

#include <fmt/format.h>

#include "base/unicode.hpp"

namespace tovrel::grpc_layer {

std::string_view model_error_code_name(ModelErrorCode code) {
  switch (code) {
    case ModelErrorCode::Unspecified: return "Unspecified";
    case ModelErrorCode::InvalidRequest: return "InvalidRequest";
    case ModelErrorCode::NotConfigured: return "NotConfigured";
    case ModelErrorCode::Busy: return "Busy";
    case ModelErrorCode::Unsupported: return "Unsupported";
    case ModelErrorCode::Internal: return "Internal";
    case ModelErrorCode::Cancelled: return "Cancelled";
    case ModelErrorCode::Closed: return "Closed";
  }
  // Reached only for a value with no enumerator, e.g. one cast from the number 1, which then reads
  // as Unspecified instead of failing.
  return "Unspecified";
}

std::string ModelFailure::to_string() const {
  return fmt::format("[{}] {}", model_error_code_name(code), message);
}

std::string ModelFailure::to_debug_string() const {
  return fmt::format("ModelError {{ code: {}, message: {}, is_recoverable: {}, debug_info: {} }}",
                     model_error_code_name(code), unicode::quoted(message), is_recoverable,
                     debug_info ? "Some(" + unicode::quoted(*debug_info) + ")" : std::string("None"));
}

}  // namespace tovrel::grpc_layer
