#include "python/server/serve_options.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

#include "grpc/pending/access_token.hpp"
#include "python/lib/binding.hpp"
#include "python/registration.hpp"

namespace tovrel::python {

namespace {

// The characters tested here are those that count as whitespace for trimming: the ASCII controls
// tab to carriage return, space, next line, no-break space, and the Unicode space and separator
// characters.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Decodes one UTF-8 code point at `text[i]` (lenient: a bad byte is its own code point).
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& length) {
  // Example: the bytes C2 A0 give length 2 and (0xC2 & 0x1F) << 6 | (0xA0 & 0x3F) = 0xA0, the
  // no-break space.
  const auto byte = static_cast<unsigned char>(text[i]);
  // The length comes from the lead byte alone, and continuation bytes are not validated, so
  // malformed input never stops the scan.
  length = byte < 0x80 ? 1 : byte < 0xe0 ? 2 : byte < 0xf0 ? 3 : 4;
  // A sequence cut off by the end of the text is taken as one byte, so reads never pass the end.
  if (i + length > text.size()) {
    length = 1;
    return byte;
  }
  char32_t c = length == 1 ? byte : length == 2 ? (byte & 0x1f) : length == 3 ? (byte & 0x0f) : (byte & 0x07);
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
  return c;
}

// Blanks are stripped from both ends by decoding whole code points, so multi-byte spaces such as
// U+3000 are removed too.
std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    if (!is_unicode_space(decode_at(text, begin, length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    std::size_t length = 0;
    if (!is_unicode_space(decode_at(text, start, length))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

ListenAddressError address_error(std::string message) { return ListenAddressError{std::move(message)}; }

}  // namespace

std::expected<std::uint16_t, ListenAddressError> parse_port(std::string_view text, std::string_view label) {
  // Messages name the label and the raw text, for example "invalid tcp port '70000': number too
  // large to fit in target type".
  auto failure = [&](const char* reason) {
    return std::unexpected(address_error(fmt::format("invalid {} '{}': {}", label, text, reason)));
  };
  if (text.empty()) return failure("cannot parse integer from empty string");
  std::string_view digits = text;
  // One leading plus sign is accepted, so "+80" is port 80, while "+" alone is an invalid digit.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return failure("invalid digit found in string");
  std::uint32_t value = 0;
  bool too_large = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return failure("invalid digit found in string");
    // Accumulation stops once past 65535 so the value cannot overflow, but every character is
    // still checked: "99999x" reports an invalid digit rather than a too-large number.
    if (!too_large) {
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) too_large = true;
    }
  }
  if (too_large) return failure("number too large to fit in target type");
  return static_cast<std::uint16_t>(value);
}

std::expected<grpc_layer::ListenAddress, ListenAddressError> parse_listen_address(std::string_view raw) {
  std::string_view text = trim_unicode(raw);
  if (text.empty()) return std::unexpected(address_error("empty address"));
  constexpr std::string_view unix_scheme = "unix://";
  if (text.starts_with(unix_scheme)) {
    std::string_view path = text.substr(unix_scheme.size());
    if (path.empty()) return std::unexpected(address_error("unix socket path cannot be empty"));
    // An absolute path is kept exactly as it is.
    if (path.front() == '/') return grpc_layer::ListenAddress::unix_path(std::string(path));
    std::string cwd(PATH_MAX, '\0');
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
      return std::unexpected(address_error(fmt::format("failed to read cwd: {}", std::strerror(errno))));
    }
    // getcwd writes a terminated string into the PATH_MAX buffer, so the string is cut back to its
    // real length.
    cwd.resize(std::strlen(cwd.c_str()));
    if (cwd.empty() || cwd.back() != '/') cwd += '/';
    return grpc_layer::ListenAddress::unix_path(cwd + std::string(path));
  }
  if (const auto scheme_end = text.find("://"); scheme_end != std::string_view::npos) {
    constexpr std::string_view tcp_scheme = "tcp://";
    if (!text.starts_with(tcp_scheme)) {
      return std::unexpected(
          address_error(fmt::format("unsupported address scheme '{}'", text.substr(0, scheme_end))));
    }
    text.remove_prefix(tcp_scheme.size());
    if (text.empty()) return std::unexpected(address_error("empty tcp address"));
  }
  // The last colon splits host from port, so a host containing colons, such as "[::1]:80", keeps
  // them in the host.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    auto port = parse_port(text, "port");
    if (!port) return std::unexpected(port.error());
    return grpc_layer::ListenAddress::tcp("127.0.0.1", *port);
  }
  std::string host(text.substr(0, colon));
  // An empty host, as in ":9000", and localhost both become 127.0.0.1.
  if (host.empty() || host == "localhost") host = "127.0.0.1";
  auto port = parse_port(text.substr(colon + 1), "tcp port");
  if (!port) return std::unexpected(port.error());
  return grpc_layer::ListenAddress::tcp(std::move(host), *port);
}

ServeOptions merge_remote_shutdown_flag(ServeOptions options, std::optional<std::string_view> variable) {
  // A flag already set by the caller is never cleared, and an absent variable changes nothing.
  if (options.allow_remote_shutdown || !variable) return options;
  const std::string_view value = trim_unicode(*variable);
  std::string lowered(value);
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The value is trimmed before both checks, so " TRUE " turns the flag on, while "yes" or "2"
  // leaves it false.
  options.allow_remote_shutdown = value == "1" || lowered == "true";
  return options;
}

namespace {

using ServeOptionsObject = NativeObject<ServeOptions>;

// A positive finite float of seconds as a duration rounded to the nanosecond.
bool read_timeout(PyObject* value, const char* name, std::optional<async::Duration>& out) {
  // Absent or None leaves out untouched and succeeds; a non-number fails the conversion.
  std::optional<double> seconds;
  if (!convert_argument(value, name, seconds)) return false;
  if (!seconds) return true;
  // Written as a negated comparison so that NaN is refused along with zero and negative values.
  if (!(*seconds > 0.0)) {
    PyErr_Format(PyExc_ValueError, "%s must be positive", name);
    return false;
  }
  // Seconds are rounded to whole nanoseconds: 0.1 gives 100000000.
  const double nanoseconds = std::nearbyint(*seconds * 1e9);
  // Infinity, and anything at or above 2^63 nanoseconds, is refused before the cast, which would
  // otherwise be out of range.
  if (!std::isfinite(nanoseconds) || nanoseconds >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
    PyErr_Format(PyExc_ValueError, "%s must be a finite number of seconds that fits a duration", name);
    note_argument(name);
    return false;
  }
  out = std::chrono::duration_cast<async::Duration>(std::chrono::nanoseconds(static_cast<std::int64_t>(nanoseconds)));
  return true;
}

// Constructor of the Python class: every argument is a keyword and optional, and the object is
// allocated only after every check passes.
PyObject* serve_options_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<5> signature{"ServeOptions",
                                            {{{"allow_remote_shutdown", OptionalKeyword},
                                              {"idle_timeout_seconds", OptionalKeyword},
                                              {"drain_timeout_seconds", OptionalKeyword},
                                              {"close_timeout_seconds", OptionalKeyword},
                                              {"token", OptionalKeyword}}}};
    std::array<PyObject*, 5> values{};
    if (!parse_tuple_arguments(signature, args, kwargs, values)) return nullptr;
    ServeOptions options;
    if (!convert_argument(values[0], "allow_remote_shutdown", options.allow_remote_shutdown)) return nullptr;
    // Types first, in argument order; then the values, idle before drain before close.
    std::optional<double> checked;
    // With idle_timeout_seconds=-1 and close_timeout_seconds="x", the TypeError for close is
    // raised rather than the ValueError for idle.
    for (int index = 1; index < 4; ++index) {
      if (!convert_argument(values[index], signature.parameters[index].name, checked)) return nullptr;
    }
    if (!read_timeout(values[1], "idle_timeout_seconds", options.idle_timeout)) return nullptr;
    if (!read_timeout(values[2], "drain_timeout_seconds", options.drain_timeout)) return nullptr;
    if (!read_timeout(values[3], "close_timeout_seconds", options.close_timeout)) return nullptr;
    if (!convert_argument(values[4], "token", options.token)) return nullptr;
    // The clients send the token as a header, which gRPC can carry only as printable ASCII: a
    // token no client could present would lock every client out.
    if (options.token && !grpc_layer::AccessToken(*options.token).is_sendable()) {
      return raise(PyExc_ValueError, "invalid token");
    }
    // The finished record is moved into the new object and never changed afterwards, since the
    // class has no setters.
    return allocate_native(type, std::move(options));
  });
}

// Splitting whole seconds from the remainder keeps both parts exact as doubles: 1500000000 ns
// gives 1 + 0.5 = 1.5.
PyObject* seconds_or_none(const std::optional<async::Duration>& duration) {
  if (!duration) Py_RETURN_NONE;
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(*duration).count();
  return PyFloat_FromDouble(static_cast<double>(nanoseconds / 1000000000) +
                            static_cast<double>(nanoseconds % 1000000000) / 1e9);
}

PyObject* get_allow_remote_shutdown(PyObject* self, void*) {
  return PyBool_FromLong(native_value<ServeOptions>(self).allow_remote_shutdown ? 1 : 0);
}
PyObject* get_idle(PyObject* self, void*) { return seconds_or_none(native_value<ServeOptions>(self).idle_timeout); }
PyObject* get_drain(PyObject* self, void*) { return seconds_or_none(native_value<ServeOptions>(self).drain_timeout); }
PyObject* get_close(PyObject* self, void*) { return seconds_or_none(native_value<ServeOptions>(self).close_timeout); }
// Whether clients must present a token; the token itself is never readable back.
PyObject* get_token_required(PyObject* self, void*) {
  // An empty token reads as not required, the same as no token.
  const auto& token = native_value<ServeOptions>(self).token;
  return PyBool_FromLong(token && !token->empty() ? 1 : 0);
}

// Each entry has a getter and no setter, so the attributes are read-only from Python.
PyGetSetDef serve_options_getset[] = {
    {"allow_remote_shutdown", get_allow_remote_shutdown, nullptr, nullptr, nullptr},
    {"idle_timeout_seconds", get_idle, nullptr, nullptr, nullptr},
    {"drain_timeout_seconds", get_drain, nullptr, nullptr, nullptr},
    {"close_timeout_seconds", get_close, nullptr, nullptr, nullptr},
    {"token_required", get_token_required, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// The type's slots: native deallocation, the signature text Python shows in help,
// serve_options_new as the constructor, and the read-only attributes.
PyType_Slot serve_options_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_native<ServeOptions>)},
    {Py_tp_doc, const_cast<char*>("ServeOptions(*, allow_remote_shutdown=False, idle_timeout_seconds=None, "
                                  "drain_timeout_seconds=None, close_timeout_seconds=None, token=None)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(serve_options_new)},
    {Py_tp_getset, serve_options_getset},
    {0, nullptr}};

PyType_Spec serve_options_spec =
    native_class_spec<ServeOptions>("tovrel._tovrel.ServeOptions", serve_options_slots, Constructible::Yes);

}  // namespace

ClassCell serve_options_class(&serve_options_spec);

// When the class cell yields no type, null is returned before any type check; otherwise a
// non-instance or null object raises through raise_not_instance.
const ServeOptions* downcast_serve_options(PyObject* object) {
  PyTypeObject* type = serve_options_class.get();
  if (type == nullptr) return nullptr;
  if (object != nullptr && PyObject_TypeCheck(object, type)) return &native_value<ServeOptions>(object);
  return raise_not_instance(object, "ServeOptions");
}

}  // namespace tovrel::python
