#include "base/log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <cctype>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace tovrel::log {
namespace {

struct Directive {
  std::string target;  // empty: the default level
  Level level;
};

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

thread_local std::vector<std::string> t_spans;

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
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

spdlog::logger& default_logger() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    auto l = spdlog::stderr_color_mt("tovrel");
    l->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %v", spdlog::pattern_time_type::utc);
    l->set_level(spdlog::level::trace);
    return l;
  }();
  return *logger;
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

void init_from_env() {
  auto& r = registry();
  std::call_once(r.env_once, [] {
    if (const char* spec = std::getenv("TOVREL_LOG")) set_filter(spec);
  });
}

bool enabled(std::string_view target, Level level) {
  auto& r = registry();
  std::shared_lock lock(r.mutex);
  if (!r.captures.empty()) return true;
  if (level < r.most_verbose) return false;
  for (const auto& d : r.directives) {
    if (target_matches(d.target, target)) return level >= d.level && level != Level::off;
  }
  return false;
}

void emit(std::string_view target, Level level, std::string_view message,
          std::initializer_list<Field> fields) {
  Event event{std::string(target), level, std::string(message), std::vector<Field>(fields), t_spans};
  auto& r = registry();
  Sink sink;
  bool to_default = false;
  {
    std::shared_lock lock(r.mutex);
    for (const auto& weak : r.captures) {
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
    sink = r.sink;
    to_default = !sink;
  }
  if (!to_default) {
    sink(event);
    return;
  }
  std::string line;
  for (const auto& span : event.spans) {
    line += span;
    line += ": ";
  }
  line += event.target;
  line += ": ";
  line += event.message;
  for (const auto& f : event.fields) {
    line += ' ';
    line += f.name;
    line += '=';
    line += f.value;
  }
  default_logger().log(to_spdlog(level), "{}", line);
}

void set_sink(Sink sink) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  r.sink = std::move(sink);
}

CaptureSink::CaptureSink(Level level) : state_(std::make_shared<State>()) {
  state_->level = level;
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  r.captures.push_back(std::static_pointer_cast<void>(state_));
}

CaptureSink::~CaptureSink() {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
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

Span::Span(std::string name) { t_spans.push_back(std::move(name)); }
Span::~Span() { t_spans.pop_back(); }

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
