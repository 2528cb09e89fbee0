// The one way the sandbox runs `docker`, `git` and `sysctl`: a child process found on PATH,
// separate arguments and no shell, standard input the null device, both output pipes
// drained together until the child exits. Blocks the calling thread; no time-out. Also the
// texts every caller builds from a finished run.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error_chain.hpp"

namespace tovrel::sandbox {

struct ExitStatus {
  bool signaled = false;
  int value = 0;  // the exit code, or the signal number when `signaled`
  bool core_dumped = false;

  bool success() const { return !signaled && value == 0; }
  // "exit status: 1", or "signal: 9 (SIGKILL)" with " (core dumped)" when it was.
  std::string text() const;
};

// One captured output stream. With a tail limit only the last bytes are kept; what was
// dropped is counted, and whether it held anything but white space is remembered.
struct CapturedOutput {
  std::string bytes;
  std::uint64_t dropped = 0;
  bool dropped_non_blank = false;
};

struct CommandOutput {
  ExitStatus status;
  CapturedOutput stdout_output;
  CapturedOutput stderr_output;

  const std::string& out() const { return stdout_output.bytes; }
  const std::string& err() const { return stderr_output.bytes; }
};

// Asked about every 100 ms during a long step; false stops it (Ctrl-C from Python).
using KeepGoing = std::function<bool()>;

struct RunOptions {
  std::vector<std::pair<std::string, std::string>> env_additions;  // set over the inherited environment
  std::optional<std::filesystem::path> working_dir;
  std::optional<std::size_t> keep_tail;  // keep at most this many trailing bytes of each stream
  // When set, the child runs in a process group of its own, which is killed as a whole (the
  // docker CLI and the plugins it starts) once this answers false; the run then fails with
  // the error "interrupted".
  KeepGoing keep_going;
};

// A failure to start the child is its operating-system error (ENOENT when the program is
// not on PATH).
std::expected<CommandOutput, ErrorChain> run_command(std::string_view program, const std::vector<std::string>& args,
                                                     const RunOptions& options = {});

// UTF-8 with each invalid sequence replaced by U+FFFD, not trimmed.
std::string decode_lossy(std::string_view bytes);
// decode_lossy, then trimmed of Unicode white space.
std::string output_text(std::string_view bytes);
// Docker's wording for an object that does not exist.
bool is_missing_object(std::string_view stderr_bytes);
// "stdout:\n<out>" and "stderr:\n<err>" (each only when not blank) joined by "\n", or the
// status text when both are blank.
std::string output_description(const CommandOutput& output);
// Lines split at "\n", one "\r" before it dropped.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace tovrel::sandbox
