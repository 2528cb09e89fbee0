/*
 * Starts xdg-open on one URL through posix_spawnp, passing the URL as a single argv entry, and
 * leaves waiting for the child to a detached thread so the caller returns once the spawn succeeds.
 */
#include "cli/browser.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "cli/platform_url.hpp"

extern char** environ;

namespace tovrel::cli {

bool open_in_browser(std::string_view url) {
  if (!may_carry_credentials(url)) return false;
  const std::string argument(url);
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  // The child's stdin, stdout and stderr all go to /dev/null, keeping launcher output out of the
  // tool's own.
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  char program[] = "xdg-open";
  char* argv[] = {program, const_cast<char*>(argument.c_str()), nullptr};
  pid_t pid = -1;
  const int failed = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return false;
  // Reaped off the caller's path, so a long-lived host process (Python) keeps no zombie.
  std::thread([pid] {
    int status = 0;
    // A waitpid interrupted by a signal is retried.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace tovrel::cli
