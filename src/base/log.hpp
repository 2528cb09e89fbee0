// Structured diagnostic events: a target (the emitting module, "tovrel_grpc::floor"), a
// level, a message and named fields, with optional spans. Filtered by TOVREL_LOG (a level,
// or "target=level" pairs separated by commas; default info) and written through spdlog,
// one line per event: "2026-06-01T12:00:00.123456Z  INFO outer{k=1}:inner: message a=1 b=\"t\"".
// Thread-safe; a disabled event costs one relaxed load and a filter lookup.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tovrel::log {

enum class Level { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

std::string_view level_name(Level level);

struct Field {
  std::string name;
  std::string value;
  bool is_text = false;  // written quoted ("name=\"value\""); numbers and flags are bare
};

template <typename T>
Field field(std::string_view name, const T& value) {
  constexpr bool is_text = std::is_convertible_v<const T&, std::string_view>;
  return Field{std::string(name), fmt::format("{}", value), is_text};
}

struct Event {
  std::string target;
  Level level;
  std::string message;
  std::vector<Field> fields;
  std::vector<std::string> spans;  // outermost first
};

// Replaces the filter. Accepts "warn", "tovrel_grpc=debug,info", "off"; unknown parts
// are ignored so that a typo never silences errors.
void set_filter(std::string_view spec);
// Reads TOVREL_LOG once; later calls do nothing. Called by whatever starts first.
void init_from_env();

bool enabled(std::string_view target, Level level);
void emit(std::string_view target, Level level, std::string_view message,
          std::initializer_list<Field> fields = {});

// ANSI styling of the default sink's lines (dimmed time, coloured level, bold span names).
// `automatic`, the initial mode: only when stderr is a terminal and NO_COLOR is unset or empty.
enum class Ansi { automatic, always, never };
void set_ansi(Ansi mode);

// Where events go. The default sink writes one line per event to stderr via spdlog.
using Sink = std::function<void(const Event&)>;
void set_sink(Sink sink);  // an empty sink restores the default

// Collects every event (regardless of filter level at or above `level`) while alive, for tests.
class CaptureSink {
 public:
  explicit CaptureSink(Level level = Level::trace);
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;
  std::vector<Event> events() const;
  bool contains(std::string_view message_part) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A named span on the current thread: events emitted while it lives carry its name.
class Span {
 public:
  explicit Span(std::string name);
  // Written as "name{a=1 b=\"x\"}" in the lines of events inside it.
  Span(std::string name, std::initializer_list<Field> fields);
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
};

// A span that goes with a task rather than a thread: a task whose pieces run on any thread
// (a coroutine resumed by a thread pool) enters it around each piece. Entering the span that is
// already innermost on this thread adds nothing, so nested entries show it once.
class CarriedSpan {
 public:
  CarriedSpan(std::string name, std::initializer_list<Field> fields);

  class Entered {
   public:
    explicit Entered(const CarriedSpan& span);
    ~Entered();
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;

   private:
    const CarriedSpan* outer_ = nullptr;
    bool pushed_ = false;
  };

 private:
  std::string text_;
};

// Text from a peer or a user, with control characters escaped, fit for a log line.
std::string escape_for_log(std::string_view text);

}  // namespace tovrel::log

#define TOVREL_LOG_EVENT(target, level, message, ...)                                    \
  do {                                                                                   \
    if (::tovrel::log::enabled((target), (level)))                                       \
      ::tovrel::log::emit((target), (level), (message), {__VA_ARGS__});                  \
  } while (0)
#define TOVREL_TRACE(target, message, ...) TOVREL_LOG_EVENT(target, ::tovrel::log::Level::trace, message, __VA_ARGS__)
#define TOVREL_DEBUG(target, message, ...) TOVREL_LOG_EVENT(target, ::tovrel::log::Level::debug, message, __VA_ARGS__)
#define TOVREL_INFO(target, message, ...) TOVREL_LOG_EVENT(target, ::tovrel::log::Level::info, message, __VA_ARGS__)
#define TOVREL_WARN(target, message, ...) TOVREL_LOG_EVENT(target, ::tovrel::log::Level::warn, message, __VA_ARGS__)
#define TOVREL_ERROR(target, message, ...) TOVREL_LOG_EVENT(target, ::tovrel::log::Level::error, message, __VA_ARGS__)
