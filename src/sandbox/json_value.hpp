// The keyword arguments' JSON: base's generic value (numbers stay the tokens they were given,
// so big integers and float spellings pass through untouched; object members sorted by key
// bytes, a repeated key keeping its last value), read by base's generic reader under rules
// that word failures the sandbox's way and admit 128 levels of nesting. `append_json`
// writes a value compactly. Plain values; pure functions; any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/json_text.hpp"

namespace tovrel::sandbox {

using tovrel::append_json_string;
using json::JsonArray;
using json::JsonNumber;
using json::JsonObject;
using json::JsonValue;

inline constexpr std::size_t json_max_depth = 128;

// Fails with a message ending "at line L column C" (1-based line; the column counts the
// bytes of that line up to the last one read, so an empty text is at column 0).
std::expected<JsonValue, std::string> parse_json(std::string_view text);

inline void append_json(std::string& out, const JsonValue& value) { json::append_compact(out, value); }

}  // namespace tovrel::sandbox
