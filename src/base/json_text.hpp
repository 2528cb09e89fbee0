// JSON strings as this system writes them: between double quotes, with the short escapes
// for '"', '\\', backspace, form feed, line feed, carriage return and tab, \u00XX for the other
// control characters, and everything else (non-ASCII text, '/') as it is. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace tovrel {

void append_json_string(std::string& out, std::string_view text);

}  // namespace tovrel
