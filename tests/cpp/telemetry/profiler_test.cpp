/*
 * Tests the phase profiler, the environment switches and logging setup by making real calls and
 * reading back either the events a log::CaptureSink collects or the bytes written to stderr.
 * Profiler::create gives a shared collector. record, PhaseTimer and snapshot feed it, and report
 * turns it into one "profiling summary" event per phase. Several tests change process environment
 * variables, the global log filter or the colour mode, and they undo those changes before
 * returning so that later tests in the same binary start from the same state.
 */
#include "python/telemetry/profiler.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "python/telemetry/process_telemetry.hpp"

namespace tovrel::telemetry {
namespace {

using std::chrono::milliseconds;

// Points the process's stderr at a temporary file while alive.
class StderrCapture {
 public:
  // Flushes stderr first so that output buffered before the capture still goes to the old target,
  // then points descriptor 2 at the temporary file; saved_ keeps a duplicate of the original
  // descriptor for the destructor to restore.
  StderrCapture() : file_(std::tmpfile()), saved_(dup(STDERR_FILENO)) {
    std::fflush(stderr);
    dup2(fileno(file_), STDERR_FILENO);
  }
  // Flushes again so that everything written during the capture lands in the file before
  // descriptor 2 is put back; then the saved duplicate and the temporary file are closed.
  ~StderrCapture() {
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    std::fclose(file_);
  }
  // Descriptor 2 and file_ share one open file, so text flushes stderr, rewinds and reads to the
  // end; that leaves the shared offset at the end, so later writes append and text can be called
  // again.
  std::string text() {
    std::fflush(stderr);
    std::string out;
    std::rewind(file_);
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file_)) out.append(buffer, n);
    return out;
  }

 private:
  std::FILE* file_;
  int saved_;
};

// Returns the first field with that name; "<missing>" makes a failed EXPECT_EQ print something
// readable instead of an empty value.
std::string field_value(const log::Event& event, std::string_view name) {
  for (const auto& f : event.fields) {
    if (f.name == name) return f.value;
  }
  return "<missing>";
}

// Keeps only the per-phase summary events, so other messages the sink sees, such as the enabled
// announcement, do not disturb the counts.
std::vector<log::Event> summaries(const log::CaptureSink& capture) {
  std::vector<log::Event> found;
  for (const auto& event : capture.events()) {
    if (event.message == "profiling summary") found.push_back(event);
  }
  return found;
}

// Three records of 1, 2 and 3 ms with 10 bytes each give count 3, total 6.0, average 6/3 = 2.0,
// min 1.0, max 3.0, 30 bytes and 10.0 bytes per record; the fields must come in exactly this
// order, the role as a text field and the count as a numeric one.
TEST(Profiler, SummaryOfThreeSamples) {
  log::CaptureSink capture(log::Level::info);
  auto profiler = Profiler::create("env_client", true);
  for (int ms : {1, 2, 3}) profiler->record("step", milliseconds(ms), 10);
  profiler->report();
  auto events = summaries(capture);
  ASSERT_EQ(events.size(), 1u);
  const auto& event = events[0];
  EXPECT_EQ(event.target, "_tovrel::telemetry");
  std::vector<std::pair<std::string, std::string>> expected = {
      {"process_role", "env_client"}, {"phase", "step"},  {"count", "3"},         {"total_ms", "6.0"},
      {"avg_ms", "2.0"},              {"min_ms", "1.0"},  {"max_ms", "3.0"},      {"total_bytes", "30"},
      {"avg_bytes", "10.0"}};
  ASSERT_EQ(event.fields.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(event.fields[i].name, expected[i].first);
    EXPECT_EQ(event.fields[i].value, expected[i].second) << expected[i].first;
  }
  EXPECT_TRUE(event.fields[0].is_text);
  EXPECT_FALSE(event.fields[2].is_text);
}

// Phases come out sorted by their bytes, so "B.phase" precedes "a.phase" and "b.phase"; five
// report calls, four of them racing on threads, must still produce just one summary per phase.
TEST(Profiler, PhasesReportInByteOrderAndOnlyOnce) {
  log::CaptureSink capture(log::Level::info);
  auto profiler = Profiler::create("model_worker", true);
  profiler->record("b.phase", milliseconds(1), 0);
  profiler->record("a.phase", milliseconds(1), 0);
  profiler->record("B.phase", milliseconds(1), 0);
  std::vector<std::thread> reporters;
  for (int i = 0; i < 4; ++i) reporters.emplace_back([&] { profiler->report(); });
  for (auto& thread : reporters) thread.join();
  profiler->report();
  auto events = summaries(capture);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(field_value(events[0], "phase"), "B.phase");
  EXPECT_EQ(field_value(events[1], "phase"), "a.phase");
  EXPECT_EQ(field_value(events[2], "phase"), "b.phase");
  for (const auto& event : events) EXPECT_EQ(field_value(event, "process_role"), "model_worker");
}

// With the collector disabled, record and PhaseTimer leave no data, and report emits nothing even
// with the sink at trace level and does not mark the collector as reported.
TEST(Profiler, DisabledCollectorRecordsAndReportsNothing) {
  log::CaptureSink capture(log::Level::trace);
  auto profiler = Profiler::create("env_server", false);
  profiler->record("step", milliseconds(1), 1);
  { PhaseTimer timer(profiler, "reset"); }
  profiler->report();
  EXPECT_TRUE(profiler->snapshot().empty());
  EXPECT_TRUE(summaries(capture).empty());
  EXPECT_FALSE(profiler->reported());
}

// Four threads recording 1000 samples each must lose no update: 4000 samples and 4000 bytes, the
// smallest duration 0 ns and the largest 999 ns; min is held as an optional, so it is dereferenced
// here.
TEST(Profiler, ConcurrentRecordsAllCount) {
  auto profiler = Profiler::create("env_client", true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) profiler->record("step", std::chrono::nanoseconds(i), 1);
    });
  }
  for (auto& thread : threads) thread.join();
  const PhaseStats stats = profiler->snapshot().at("step");
  EXPECT_EQ(stats.count, 4000u);
  EXPECT_EQ(stats.total_bytes, 4000u);
  EXPECT_EQ(*stats.min, std::chrono::nanoseconds(0));
  EXPECT_EQ(stats.max, std::chrono::nanoseconds(999));
}

// finish records once and returns the elapsed time; a timer dropped unfinished still records, with
// the bytes set on it; a moved-from timer records nothing, so "moved" counts once.
TEST(PhaseTimer, FinishRecordsOnceAndDropRecordsUnfinished) {
  auto profiler = Profiler::create("env_client", true);
  {
    PhaseTimer timer(profiler, "finished");
    EXPECT_GE(timer.finish(5).count(), 0);
  }
  {
    PhaseTimer timer(profiler, "dropped");
    timer.set_bytes(7);
  }
  {
    PhaseTimer moved_from(profiler, "moved");
    PhaseTimer moved_to(std::move(moved_from));
  }
  auto phases = profiler->snapshot();
  EXPECT_EQ(phases.at("finished").count, 1u);
  EXPECT_EQ(phases.at("finished").total_bytes, 5u);
  EXPECT_EQ(phases.at("dropped").count, 1u);
  EXPECT_EQ(phases.at("dropped").total_bytes, 7u);
  EXPECT_EQ(phases.at("moved").count, 1u);
}

// Exactly seven spellings turn a switch on; mixed case, padding, other words, the empty string, a
// lone 0xFF byte and an unset variable all read as off.
TEST(Switches, OnlySevenWordsSwitchProfilingOn) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"1", true},     {"on", true},     {"ON", true},    {"yes", true},     {"YES", true},
      {"true", true},  {"TRUE", true},   {"On", false},   {"True", false},   {" 1", false},
      {"1 ", false},   {"default", false}, {"", false},   {"0", false},       {"\xff", false}};
  for (const auto& [value, expected] : cases) {
    setenv("TOVREL_TEST_SWITCH", value, 1);
    EXPECT_EQ(env_flag("TOVREL_TEST_SWITCH"), expected) << '"' << value << '"';
  }
  unsetenv("TOVREL_TEST_SWITCH");
  EXPECT_FALSE(env_flag("TOVREL_TEST_SWITCH"));
}

// Either TOVREL_PROFILE or TOVREL_PROFILE_PHASES holding a switch word enables a collector created
// without an explicit flag; both end unset so later tests start disabled.
TEST(Switches, EitherVariableEnablesACollector) {
  unsetenv("TOVREL_PROFILE_PHASES");
  setenv("TOVREL_PROFILE", "staging", 1);  // a command-line profile name is not a switch
  EXPECT_FALSE(Profiler::create("env_client")->enabled());
  setenv("TOVREL_PROFILE", "yes", 1);
  EXPECT_TRUE(Profiler::create("env_client")->enabled());
  unsetenv("TOVREL_PROFILE");
  setenv("TOVREL_PROFILE_PHASES", "1", 1);
  EXPECT_TRUE(Profiler::create("env_client")->enabled());
  unsetenv("TOVREL_PROFILE_PHASES");
}

// Usable filter text passes through unchanged. No value, an unknown level word, an empty target,
// an unknown level after a target or a lone 0xFF byte all fall back to "info". For colour, a
// missing, empty or 0xFF value keeps colour on and "1" turns it off.
TEST(Installation, FilterAndColourDecisions) {
  EXPECT_EQ(filter_from_environment(nullptr), "info");
  EXPECT_EQ(filter_from_environment("warn"), "warn");
  EXPECT_EQ(filter_from_environment("_tovrel::telemetry=debug,warn"), "_tovrel::telemetry=debug,warn");
  EXPECT_EQ(filter_from_environment("loud"), "info");
  EXPECT_EQ(filter_from_environment("=debug"), "info");
  EXPECT_EQ(filter_from_environment("target=loud"), "info");
  EXPECT_EQ(filter_from_environment("\xff"), "info");
  EXPECT_TRUE(ansi_from_environment(nullptr));
  EXPECT_TRUE(ansi_from_environment(""));
  EXPECT_TRUE(ansi_from_environment("\xff"));
  EXPECT_FALSE(ansi_from_environment("1"));
}

TEST(Installation, AnnouncementFollowsSwitchAndFilter) {
  // The level is set to warn, profiling is switched on and colour is turned off, all before
  // install_logging reads them.
  setenv("TOVREL_LOG", "warn", 1);
  setenv("TOVREL_PROFILE", "1", 1);
  setenv("NO_COLOR", "1", 1);
  install_logging();  // once per process: this test binary installs "warn", without colour
  {
    StderrCapture stderr_capture;
    init_process_telemetry("env_client");
    auto profiler = Profiler::create("env_client");
    profiler->record("step", milliseconds(1), 0);
    profiler->report();
    // Under the warn filter neither the announcement nor the summary reaches stderr, yet report
    // still marks the collector as reported.
    EXPECT_EQ(stderr_capture.text(), "");
    EXPECT_TRUE(profiler->reported());
  }
  // Lowering the filter to info lets the announcement through on the next init call.
  log::set_filter("info");
  {
    StderrCapture stderr_capture;
    init_process_telemetry("env_client");
    const std::string text = stderr_capture.text();
    // "2026-06-01T12:00:00.123456Z  INFO Tovrel profiling enabled process_role=\"env_client\"\n"
    ASSERT_EQ(text.size(), 27 + 1 + 5 + 1 + std::string_view("Tovrel profiling enabled process_role=\"env_client\"\n").size())
        << text;
    EXPECT_EQ(text.substr(27), "  INFO Tovrel profiling enabled process_role=\"env_client\"\n");
    EXPECT_EQ(text[4], '-');
    EXPECT_EQ(text[10], 'T');
    EXPECT_EQ(text[19], '.');
    EXPECT_EQ(text[26], 'Z');
    // NO_COLOR was set before install_logging, so no escape byte appears.
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
  }
  {
    log::CaptureSink capture(log::Level::info);
    // Each call announces again, so two calls give two events, each carrying its own role.
    init_process_telemetry("env_client");
    init_process_telemetry("vector_env_client");
    auto events = capture.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message, "Tovrel profiling enabled");
    EXPECT_EQ(field_value(events[1], "process_role"), "vector_env_client");
  }
  // With both profiling variables now unset, init_process_telemetry announces nothing.
  unsetenv("TOVREL_PROFILE");
  {
    log::CaptureSink capture(log::Level::info);
    init_process_telemetry("env_client");
    EXPECT_TRUE(capture.events().empty());
  }
  unsetenv("TOVREL_LOG");
  unsetenv("NO_COLOR");
}

// Span names nest from outer to inner joined by ':', span fields go in braces, text values are
// quoted with inner quotes backslash-escaped, and numbers and booleans print bare; once both spans
// are gone the debug line has no prefix.
TEST(LogLines, SpansLevelsAndColour) {
  log::set_filter("trace");
  {
    StderrCapture stderr_capture;
    {
      log::Span outer("connection", {log::field("lane", 3), log::field("peer", "a\"b")});
      log::Span inner("step");
      log::emit("tovrel::test", log::Level::warn, "slow step", {log::field("ms", 12.5), log::field("ok", true)});
    }
    log::emit("tovrel::test", log::Level::debug, "plain");
    const std::string text = stderr_capture.text();
    // Each line begins with the 27-character timestamp, so the comparisons skip it; second is
    // where the second line starts.
    const auto second = text.find('\n') + 1;
    EXPECT_EQ(text.substr(27, second - 27), "  WARN connection{lane=3 peer=\"a\\\"b\"}:step: slow step ms=12.5 ok=true\n");
    EXPECT_EQ(text.substr(second + 27), " DEBUG plain\n");
  }
  // With colour forced on, the line starts with the dim code, the level is red and the span name
  // bold, each followed by a reset.
  log::set_ansi(log::Ansi::always);
  {
    StderrCapture stderr_capture;
    log::Span span("outer");
    log::emit("tovrel::test", log::Level::error, "failed");
    const std::string text = stderr_capture.text();
    EXPECT_EQ(text.substr(0, 4), "\x1b[2m");
    EXPECT_NE(text.find("\x1b[31mERROR\x1b[0m \x1b[1mouter\x1b[0m: failed\n"), std::string::npos) << text;
  }
  log::set_ansi(log::Ansi::never);
  log::set_filter("info");
}

}  // namespace
}  // namespace tovrel::telemetry
