/*
 * Starts a program with posix_spawnp, with standard input from /dev/null and standard output and
 * error on two close-on-exec pipes. It reads both pipes with poll until each reaches end of file,
 * then waits for the child. append_captured trims the captured bytes while reading and
 * finish_captured trims them at the end, so together they keep at most keep_tail trailing bytes
 * per stream. When keep_going is set the child gets its own process group, poll wakes every 100 ms
 * to ask keep_going, and a false answer kills the whole group. The other functions turn captured
 * bytes into text for messages and parsing.
 */
#include "sandbox/command_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/unicode.hpp"

// The calling process's environment, which child_environment copies for the child.
extern char** environ;

namespace tovrel::sandbox {

namespace {

// Owns one descriptor and closes it on reset or destruction, with -1 meaning none; the move
// operations leave copying deleted, so each pipe end is closed once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Frees the file actions on every return path of run_command.
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

// The child starts with no blocked signals and SIGPIPE at its default, whatever the caller
// (an interpreter ignores SIGPIPE) had.
struct SpawnAttributes {
  posix_spawnattr_t attributes;
  // Setting process group 0 makes the child lead a new group whose id is its own pid, which is
  // what kill(-pid) in run_command reaches.
  explicit SpawnAttributes(bool own_group) {
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group) {
      posix_spawnattr_setpgroup(&attributes, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attributes, flags);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

// Checks ASCII white space only, unlike the Unicode trimming used elsewhere; an empty view counts
// as blank.
bool is_blank(std::string_view bytes) {
  for (char c : bytes) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

// Cuts only once the buffer exceeds twice keep_tail, and then back to keep_tail: with keep_tail
// 1000 the bytes grow to 2001, then 1001 are dropped and 1000 remain. Once the non-blank flag is
// set, later cuts skip the scan.
void append_captured(CapturedOutput& output, std::string_view chunk, std::optional<std::size_t> keep_tail) {
  output.bytes.append(chunk);
  if (!keep_tail || output.bytes.size() <= *keep_tail * 2) return;
  // Trim in batches so a long stream is not shifted on every read.
  const std::size_t drop = output.bytes.size() - *keep_tail;
  const std::string_view dropped(output.bytes.data(), drop);
  if (!output.dropped_non_blank && !is_blank(dropped)) output.dropped_non_blank = true;
  output.dropped += drop;
  output.bytes.erase(0, drop);
}

// append_captured may leave up to twice keep_tail, so this final cut brings each stream to exactly
// keep_tail and records the dropped prefix the same way.
void finish_captured(CapturedOutput& output, std::optional<std::size_t> keep_tail) {
  if (keep_tail && output.bytes.size() > *keep_tail) {
    const std::size_t drop = output.bytes.size() - *keep_tail;
    if (!output.dropped_non_blank && !is_blank(std::string_view(output.bytes.data(), drop))) {
      output.dropped_non_blank = true;
    }
    output.dropped += drop;
    output.bytes.erase(0, drop);
  }
}

// Copies every inherited entry except those whose name appears in env_additions, then appends the
// additions, so an addition replaces a variable instead of duplicating it. An entry without '='
// uses its whole text as the name.
std::vector<std::string> child_environment(const RunOptions& options) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [added, value] : options.env_additions) replaced = replaced || added == name;
    if (!replaced) entries.emplace_back(text);
  }
  for (const auto& [name, value] : options.env_additions) entries.push_back(name + "=" + value);
  return entries;
}

}  // namespace

// sigabbrev_np gives the name without the "SIG" prefix, or null for an unknown number, hence the
// added prefix and the UNKNOWN fallback.
std::string ExitStatus::text() const {
  if (!signaled) return "exit status: " + std::to_string(value);
  const char* abbreviation = sigabbrev_np(value);
  std::string text = "signal: " + std::to_string(value) + " (SIG" + (abbreviation ? abbreviation : "UNKNOWN") + ")";
  if (core_dumped) text += " (core dumped)";
  return text;
}

std::expected<CommandOutput, ErrorChain> run_command(std::string_view program, const std::vector<std::string>& args,
                                                     const RunOptions& options) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec leaves the child only the copies dup2 places on 1 and 2; an extra write end left
  // in the child would hold end of file back.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(ErrorChain::os_error(errno));
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  // If this fails, the first pipe's Fd objects close it on return.
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(ErrorChain::os_error(errno));
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  FileActions actions;
  posix_spawn_file_actions_addopen(&actions.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions.actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions.actions, err_write.get(), 2);
  // The directory change applies only in the child; the caller's working directory is unchanged.
  if (options.working_dir) posix_spawn_file_actions_addchdir_np(&actions.actions, options.working_dir->c_str());

  const std::string program_text(program);
  std::vector<char*> argv;
  // argv[0] is the program text as given; the const casts only satisfy the posix_spawn signature.
  argv.push_back(const_cast<char*>(program_text.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // environment must outlive the spawn call, since envp points into its strings.
  std::vector<std::string> environment = child_environment(options);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  // A new group is made only when keep_going is set; the kill(-pid) below relies on it.
  SpawnAttributes attributes(static_cast<bool>(options.keep_going));
  const int spawned =
      posix_spawnp(&pid, program_text.c_str(), &actions.actions, &attributes.attributes, argv.data(), envp.data());
  // posix_spawnp returns its error number rather than setting errno; the Fd objects close all four
  // pipe ends on this return.
  if (spawned != 0) return std::unexpected(ErrorChain::os_error(spawned));
  // The parent must drop its write ends, or reading would never see end of file after the child
  // exits.
  out_write.reset();
  err_write.reset();

  CommandOutput output;
  char buffer[65536];
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  CapturedOutput* targets[2] = {&output.stdout_output, &output.stderr_output};
  int open_streams = 2;
  bool interrupted = false;
  bool reaped = false;
  int wait_status = 0;
  while (open_streams > 0) {
    if (options.keep_going && !interrupted && !options.keep_going()) {
      interrupted = true;
      ::kill(-pid, SIGKILL);  // the pipes close once the whole group is gone
    }
    // With keep_going the 100 ms time-out brings the loop back to ask the callback again; without
    // it, poll blocks until a pipe has data or closes.
    const int ready = ::poll(fds, 2, options.keep_going ? 100 : -1);
    if (ready == 0) {
      // A process that left the group could hold the pipes open for ever: once the child
      // itself is gone, an interrupted run stops reading.
      if (interrupted && ::waitpid(pid, &wait_status, WNOHANG) == pid) {
        reaped = true;
        break;
      }
      continue;
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;  // cannot happen with valid descriptors; the wait below still reaps the child
    }
    for (int i = 0; i < 2; ++i) {
      // A finished stream gets fd -1, which poll ignores; at end of file poll reports it ready and
      // read returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        append_captured(*targets[i], std::string_view(buffer, static_cast<std::size_t>(got)), options.keep_tail);
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  // Retries the blocking wait only while a signal interrupts it.
  while (!reaped && ::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(wait_status)) {
    output.status = {true, WTERMSIG(wait_status), static_cast<bool>(WCOREDUMP(wait_status))};
  } else {
    output.status = {false, WEXITSTATUS(wait_status), false};
  }
  // An interrupted run returns only the error, without the captured output or status.
  if (interrupted) return std::unexpected(ErrorChain("interrupted"));
  finish_captured(output.stdout_output, options.keep_tail);
  finish_captured(output.stderr_output, options.keep_tail);
  return output;
}

// Each valid code point is copied byte for byte, and each invalid sequence becomes one replacement
// character, advancing by the length decode_utf8 reports.
std::string decode_lossy(std::string_view bytes) {
  if (unicode::is_valid_utf8(bytes)) return std::string(bytes);
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t position = 0; position < bytes.size();) {
    const unicode::DecodedCodePoint decoded = unicode::decode_utf8(bytes, position);
    if (decoded.valid) {
      text.append(bytes.substr(position, decoded.length));
    } else {
      unicode::append_utf8(text, unicode::replacement_character);
    }
    position += decoded.length;
  }
  return text;
}

std::string output_text(std::string_view bytes) {
  const std::string decoded = decode_lossy(bytes);
  return std::string(unicode::trim_white_space(decoded));
}

// inspect_container_state and remove_container use this to treat a container that no longer exists
// as absent rather than as a failure.
bool is_missing_object(std::string_view stderr_bytes) {
  const std::string decoded = decode_lossy(stderr_bytes);
  return decoded.find("No such container") != std::string::npos ||
         decoded.find("No such object") != std::string::npos;
}

// For stdout "a" and blank stderr the result is "stdout:\na"; when both trim to empty it falls
// back to the status text, such as "exit status: 1".
std::string output_description(const CommandOutput& output) {
  std::string description;
  const std::string out = output_text(output.out());
  const std::string err = output_text(output.err());
  if (!out.empty()) description = "stdout:\n" + out;
  if (!err.empty()) {
    if (!description.empty()) description += '\n';
    description += "stderr:\n" + err;
  }
  if (description.empty()) description = output.status.text();
  return description;
}

// The views point into text, which must outlive the result. "a\r\nb\n" gives "a" and "b", with no
// empty last line, while a final "x\r" without a newline keeps its "\r".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r' && end != std::string_view::npos) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace tovrel::sandbox
