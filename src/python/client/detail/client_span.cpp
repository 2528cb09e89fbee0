/*
 * Implements the two ClientSpan constructors; each opens its span only when spans_wanted() holds,
 * so otherwise the optional stays empty and active() is false.
 */
#include "python/client/detail/client_span.hpp"

#include <initializer_list>
#include <string>

#include "python/telemetry/process_telemetry.hpp"

namespace tovrel::python {
namespace {

// Both checks must pass: profiling on for the process, and INFO enabled for the client log target.
bool spans_wanted() { return telemetry::profiling_enabled() && log::enabled(client_log_target, log::Level::info); }

}  // namespace

ClientSpan::ClientSpan(std::string_view method, std::string_view address) {
  if (spans_wanted()) {
    span_.emplace(std::string("tovrel.client"),
                  std::initializer_list<log::Field>{log::field("op", method),
                                                    log::field("address", log::escape_for_log(address))});
  }
}

ClientSpan::ClientSpan(std::string_view address) {
  if (spans_wanted()) {
    span_.emplace(std::string("tovrel.client.connect"),
                  std::initializer_list<log::Field>{log::field("address", log::escape_for_log(address))});
  }
}

}  // namespace tovrel::python
