#include "base/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace tovrel {

namespace {

// The shortest round-trip digits of a finite value and its decimal exponent: the value is
// d0.d1d2... x 10^exponent. std::to_chars in fixed form prints the exact binary value (2^63
// gives 9223372036854775808); the shortest digits only come from the scientific form.
struct ShortestDigits {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

ShortestDigits shortest_digits(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  ShortestDigits out;
  if (!sci.empty() && sci.front() == '-') {
    out.negative = true;
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') out.digits.push_back(c);
  }
  out.exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  return out;
}

// d0[.d1d2...]e<exponent>
std::string exponent_form(const ShortestDigits& parts) {
  std::string out = parts.negative ? "-" : "";
  out.push_back(parts.digits[0]);
  if (parts.digits.size() > 1) {
    out.push_back('.');
    out.append(parts.digits, 1);
  }
  out += 'e';
  out += std::to_string(parts.exponent);
  return out;
}

}  // namespace

std::string format_shortest(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  const ShortestDigits parts = shortest_digits(value);
  std::string out = parts.negative ? "-" : "";
  const std::string& digits = parts.digits;
  const int exponent = parts.exponent;
  // Digits d0 d1 ... dn stand for d0.d1...dn x 10^exponent; the decimal point falls after
  // (exponent + 1) digits.
  const int point = exponent + 1;
  const int count = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string format_shortest_with_point(double value) {
  std::string text = format_shortest(value);
  if (text.find('.') == std::string::npos && text.find('e') == std::string::npos &&
      text.find("NaN") == std::string::npos && text.find("inf") == std::string::npos) {
    text += ".0";
  }
  return text;
}

std::string format_json_number(double value) {
  if (!std::isfinite(value)) return "null";
  const ShortestDigits parts = shortest_digits(value);
  // The point falls after `point` digits; within 16 digits either side of it the layout is
  // positional, beyond that it switches to an exponent.
  const int point = parts.exponent + 1;
  if (point > 16 || point <= -5) return exponent_form(parts);
  return format_shortest_with_point(value);
}

std::string format_debug(double value) {
  if (!std::isfinite(value)) return format_shortest(value);
  const double magnitude = std::fabs(value);
  if (magnitude != 0.0 && (magnitude >= 1e16 || magnitude < 1e-4)) return exponent_form(shortest_digits(value));
  return format_shortest_with_point(value);
}

}  // namespace tovrel
