// This process's threads as /proc/self/task lists them, with the names they gave themselves.
// A thread that has just ended can still be listed after a join on it returned (the joiner
// wakes when the thread clears its id, before the kernel removes its task), and one that
// names itself after it starts is not named yet when its spawner returns: a test waiting for
// either polls with `eventually`.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tovrel::testing {

struct ProcessThread {
  pid_t id = 0;
  std::string name;  // at most 15 bytes: Linux cuts longer names
};

inline std::vector<ProcessThread> process_threads() {
  std::vector<ProcessThread> threads;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    ProcessThread thread;
    // A thread gone since the listing was read has no name left to read.
    if (!std::getline(comm, thread.name)) continue;
    thread.id = static_cast<pid_t>(std::stol(task.path().filename().string()));
    threads.push_back(std::move(thread));
  }
  return threads;
}

inline int threads_named(std::string_view name) {
  int count = 0;
  for (const auto& thread : process_threads()) count += thread.name == name ? 1 : 0;
  return count;
}

// For threads numbered after a common name ("loop-0", "loop-1", "loop-reap").
inline int threads_named_starting_with(std::string_view prefix) {
  int count = 0;
  for (const auto& thread : process_threads()) count += thread.name.starts_with(prefix) ? 1 : 0;
  return count;
}

}  // namespace tovrel::testing
