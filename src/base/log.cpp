/*
 * Structured logging: a process-wide registry behind a shared mutex holds the filter directives,
 * an optional replacement sink and weak references to test capture sinks. Each emit snapshots the
 * calling thread's span stack into an Event. It hands the Event to every live capture whose level
 * it meets, and then filters it by the longest matching directive. A passing Event goes to the
 * replacement sink if one is set, and otherwise is formatted into one line written to stderr
 * through spdlog. Spans are a per-thread stack that Span and CarriedSpan::Entered push and pop, so
 * they must nest in last-in, first-out order on one thread.
 */
#include "base/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace tovrel::log {
namespace {

struct Directive {
  std::string target;  // empty: the default level
  Level level;
};

// most_verbose caches the smallest level among the directives so enabled() can reject quickly;
// captures holds weak references because each CaptureSink owns its State.
struct Registry {
  std::shared_mutex mutex;
  std::vector<Directive> directives{{"", Level::info}};
  Level most_verbose = Level::info;
  Sink sink;
  std::vector<std::weak_ptr<void>> captures;
  std::once_flag env_once;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: logging may run during exit
  return *r;
}

// The span texts of the current thread, outermost first; emit copies the whole stack into each
// event.
thread_local std::vector<std::string> t_spans;

// Case-insensitive, so "WARNING" and "Warn" both give warn; an unknown word gives nullopt, which
// set_filter skips.
std::optional<Level> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "trace") return Level::trace;
  if (lower == "debug") return Level::debug;
  if (lower == "info") return Level::info;
  if (lower == "warn" || lower == "warning") return Level::warn;
  if (lower == "error") return Level::error;
  if (lower == "off") return Level::off;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A directive for "tovrel_grpc" covers "tovrel_grpc::floor" too; the longest match wins.
bool target_matches(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (target.substr(0, directive.size()) != directive) return false;
  // A directive of "tovrel" against the target "tovrel_grpc" fails here because the byte after the
  // prefix is '_' and not "::".
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

// The line is laid out here; spdlog's stderr sink writes it whole under its lock.
// Never destroyed, like the registry: threads of a server still running when the process
// exits (a daemon thread's) may log while static objects are being destroyed.
spdlog::logger& default_logger() {
  // The logger passes every level, so the directives alone decide what is written.
  static spdlog::logger* logger = [] {
    auto* l = new spdlog::logger("tovrel", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    l->set_pattern("%v");
    l->set_level(spdlog::level::trace);
    l->set_error_handler([](const std::string&) {});  // a line that cannot be written is dropped
    return l;
  }();
  return *logger;
}

std::atomic<Ansi> g_ansi{Ansi::automatic};

bool ansi_enabled() {
  switch (g_ansi.load(std::memory_order_relaxed)) {
    case Ansi::always: return true;
    case Ansi::never: return false;
    case Ansi::automatic: break;
  }
  // Decided on first use and kept, so later changes to NO_COLOR or to stderr have no effect in
  // automatic mode.
  static const bool automatic = [] {
    const char* no_color = std::getenv("NO_COLOR");
    return isatty(STDERR_FILENO) == 1 && (no_color == nullptr || *no_color == '\0');
  }();
  return automatic;
}

// Padded to five characters so messages line up across levels.
std::string_view padded_level(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return " INFO";
    case Level::warn: return " WARN";
    case Level::error: return "ERROR";
    case Level::off: return "  OFF";
  }
  return " INFO";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::trace: return "\x1b[35m";
    case Level::debug: return "\x1b[34m";
    case Level::info: return "\x1b[32m";
    case Level::warn: return "\x1b[33m";
    default: return "\x1b[31m";
  }
}

// Text field values are quoted with the escapes a reader expects ("a \"b\"\n").
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (unsigned char c : text) {
    // Quotes and backslashes are escaped here, so only control bytes and DEL reach escape_for_log,
    // giving for example "\n" or "\x01".
    if (c == '"' || c == '\\') {
      out += '\\';
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      out += escape_for_log(std::string_view(reinterpret_cast<const char*>(&c), 1));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out += '"';
}

void append_fields(std::string& out, const std::vector<Field>& fields, std::string_view separator) {
  bool first = true;
  for (const auto& f : fields) {
    if (!first) out += separator;
    first = false;
    out += f.name;
    out += '=';
    // Only text fields are quoted; other values such as numbers are written as given.
    if (f.is_text) {
      append_quoted(out, f.value);
    } else {
      out += f.value;
    }
  }
}

// "2026-06-01T12:00:00.123456Z  INFO span{a=1}:inner: message x=1 text=\"t\"".
void format_line(std::string& line, const Event& event) {
  const bool ansi = ansi_enabled();
  const auto now = std::chrono::system_clock::now();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  long fraction = static_cast<long>(micros % 1000000);
  // The % operator truncates toward zero, so a time before the epoch gives a negative remainder;
  // micros = -1 gives seconds -1 and fraction 999999.
  if (fraction < 0) {
    fraction += 1000000;
    --seconds;
  }
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  const int year = utc.tm_year + 1900;
  if (ansi) line += "\x1b[2m";
  // Years past 9999 get a leading '+', so the four-digit pattern stays readable.
  line += fmt::format("{}{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", year > 9999 ? "+" : "", year, utc.tm_mon + 1,
                      utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
  if (ansi) line += "\x1b[0m";
  line += ' ';
  if (ansi) line += level_colour(event.level);
  line += padded_level(event.level);
  if (ansi) line += "\x1b[0m";
  line += ' ';
  for (const auto& span : event.spans) {
    // A span is stored as "name" or "name{fields}"; only the name is bold.
    const auto brace = span.find('{');
    std::string_view name = std::string_view(span).substr(0, brace);
    if (ansi) line += "\x1b[1m";
    line += name;
    if (ansi) line += "\x1b[0m";
    if (brace != std::string::npos) line += std::string_view(span).substr(brace);
    line += ':';
  }
  if (!event.spans.empty()) line += ' ';
  line += event.message;
  if (!event.fields.empty()) {
    line += ' ';
    append_fields(line, event.fields, " ");
  }
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::off: return spdlog::level::off;
  }
  return spdlog::level::info;
}

}  // namespace

struct CaptureSink::State {
  Level level;
  mutable std::mutex mutex;
  std::vector<Event> events;
};

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
    case Level::off: return "OFF";
  }
  return "INFO";
}

// Parses a comma-separated spec: a bare level sets the default, and "target=level" adds a
// directive. For "warn,tovrel_grpc=debug" the result is [{tovrel_grpc, debug}, {"", warn}]. When
// bare levels repeat, the last one wins. Parts with an unknown level or an empty target are
// dropped without error.
void set_filter(std::string_view spec) {
  std::vector<Directive> parsed;
  Level default_level = Level::info;
  std::string_view rest = spec;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view part = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (part.empty()) continue;
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(part)) default_level = *level;
      continue;
    }
    auto level = parse_level(trim(part.substr(eq + 1)));
    std::string_view target = trim(part.substr(0, eq));
    if (level && !target.empty()) parsed.push_back({std::string(target), *level});
  }
  // The default directive goes last. Its empty target sorts after every named one, and because the
  // sort is stable, duplicate targets keep spec order, so the first one wins when matching.
  parsed.push_back({"", default_level});
  // Longest target first, so the most specific directive is found first.
  std::stable_sort(parsed.begin(), parsed.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  Level most_verbose = Level::off;
  for (const auto& d : parsed) most_verbose = std::min(most_verbose, d.level);
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  r.directives = std::move(parsed);
  r.most_verbose = most_verbose;
}

// Runs only once per process; without TOVREL_LOG the directives stay at the default of info for
// everything.
void init_from_env() {
  auto& r = registry();
  std::call_once(r.env_once, [] {
    if (const char* spec = std::getenv("TOVREL_LOG")) set_filter(spec);
  });
}

// While any capture is registered, every event counts as enabled, so tests see messages that the
// directives would hide.
bool enabled(std::string_view target, Level level) {
  auto& r = registry();
  std::shared_lock lock(r.mutex);
  if (!r.captures.empty()) return true;
  if (level < r.most_verbose) return false;
  for (const auto& d : r.directives) {
    // Directives are sorted longest target first, so the first match is the most specific one; off
    // never passes.
    if (target_matches(d.target, target)) return level >= d.level && level != Level::off;
  }
  return false;
}

void emit(std::string_view target, Level level, std::string_view message,
          std::initializer_list<Field> fields) {
  // The span stack is copied, so the event keeps the spans that were open at the time of the call.
  Event event{std::string(target), level, std::string(message), std::vector<Field>(fields), t_spans};
  auto& r = registry();
  Sink sink;
  bool to_default = false;
  {
    std::shared_lock lock(r.mutex);
    // Captures ignore the directives and filter only by their own level. Concurrent emits share
    // the registry lock, and each capture's mutex serializes its pushes.
    for (const auto& weak : r.captures) {
      // The lock fails once the owning CaptureSink has dropped its State. A successful lock keeps
      // the State alive while the event is pushed, even if the destructor is running.
      if (auto state = std::static_pointer_cast<CaptureSink::State>(weak.lock())) {
        if (level >= state->level) {
          std::lock_guard guard(state->mutex);
          state->events.push_back(event);
        }
      }
    }
    bool passes = false;
    for (const auto& d : r.directives) {
      if (target_matches(d.target, target)) {
        passes = level >= d.level && level != Level::off;
        break;
      }
    }
    if (!passes) return;
    // The sink is copied so it runs after the registry lock is released, which lets a sink log or
    // call set_sink itself.
    sink = r.sink;
    to_default = !sink;
  }
  if (!to_default) {
    sink(event);
    return;
  }
  // Formatted into a per-thread buffer that keeps its capacity between events.
  thread_local std::string line;
  line.clear();
  format_line(line, event);
  // The line is passed as an argument to "{}", so braces inside messages or fields are not read as
  // format specifiers.
  default_logger().log(to_spdlog(level), "{}", line);
}

void set_ansi(Ansi mode) { g_ansi.store(mode, std::memory_order_relaxed); }

void set_sink(Sink sink) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  r.sink = std::move(sink);
}

CaptureSink::CaptureSink(Level level) : state_(std::make_shared<State>()) {
  state_->level = level;
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  // Registered under the writer lock, so no emit sees a partly added entry.
  r.captures.push_back(std::static_pointer_cast<void>(state_));
}

CaptureSink::~CaptureSink() {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  // Removes this sink's own entry along with any expired ones left by other captures.
  std::erase_if(r.captures, [this](const std::weak_ptr<void>& w) {
    auto p = w.lock();
    return !p || p.get() == state_.get();
  });
}

std::vector<Event> CaptureSink::events() const {
  std::lock_guard guard(state_->mutex);
  return state_->events;
}

bool CaptureSink::contains(std::string_view message_part) const {
  std::lock_guard guard(state_->mutex);
  return std::any_of(state_->events.begin(), state_->events.end(), [&](const Event& e) {
    return e.message.find(message_part) != std::string::npos;
  });
}

// Each Span pops its own entry in the destructor, so spans must be destroyed on the same thread in
// reverse order of creation.
Span::Span(std::string name) { t_spans.push_back(std::move(name)); }

namespace {
// For name "req" with fields id=3 and user="u", the result is req{id=3 user="u"}; without fields
// the result is just the name.
std::string span_text(std::string name, std::initializer_list<Field> fields) {
  if (fields.size() > 0) {
    name += '{';
    append_fields(name, std::vector<Field>(fields), " ");
    name += '}';
  }
  return name;
}

thread_local const CarriedSpan* t_carried = nullptr;  // the innermost carried span entered here
}  // namespace

Span::Span(std::string name, std::initializer_list<Field> fields) {
  t_spans.push_back(span_text(std::move(name), fields));
}
Span::~Span() { t_spans.pop_back(); }

CarriedSpan::CarriedSpan(std::string name, std::initializer_list<Field> fields)
    : text_(span_text(std::move(name), fields)) {}

CarriedSpan::Entered::Entered(const CarriedSpan& span) : outer_(t_carried) {
  // Entering the span that is already innermost on this thread pushes nothing, and the matching
  // destructor then does nothing, so nested entries of one span add no duplicate text.
  if (t_carried == &span) return;
  t_spans.push_back(span.text_);
  t_carried = &span;
  pushed_ = true;
}

CarriedSpan::Entered::~Entered() {
  if (!pushed_) return;
  t_spans.pop_back();
  t_carried = outer_;
}

// For example, a tab becomes "\t", byte 0x01 becomes "\x01" and DEL becomes "\x7f", while bytes of
// 0x80 and above are kept as they are.
std::string escape_for_log(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

}  // namespace tovrel::log
