// Helpers of the CLI tests: a scoped environment (HOME in a fresh temp directory, no session
// bus so credentials go to the file) and the loopback platform stand-in as a child process.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tovrel::cli::testing {

class ScopedEnv {
 public:
  ScopedEnv& set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
    return *this;
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh HOME with no XDG overrides and no D-Bus session bus.
class TempHome {
 public:
  TempHome() {
    char pattern[] = "/tmp/tovrel-cli-test-XXXXXX";
    path_ = ::mkdtemp(pattern);
    env_.set("HOME", path_.string())
        .set("XDG_CONFIG_HOME", std::nullopt)
        .set("XDG_DATA_HOME", std::nullopt)
        .set("XDG_RUNTIME_DIR", path_.string())
        .set("DBUS_SESSION_BUS_ADDRESS", std::nullopt)
        .set("DISPLAY", std::nullopt)
        .set("TOVREL_PROFILE", std::nullopt)
        .set("TOVREL_PLATFORM_URL", std::nullopt);
  }
  ~TempHome() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  ScopedEnv& env() { return env_; }
  std::filesystem::path config() const { return path_ / ".config/tovrel/config.toml"; }
  std::filesystem::path credentials() const { return path_ / ".local/share/tovrel/credentials.json"; }

 private:
  std::filesystem::path path_;
  ScopedEnv env_;
};

}  // namespace tovrel::cli::testing

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace tovrel::cli::testing {

// tests/python/cli_standin.py as a child process on a free loopback port; it ends when its
// standard input closes.
class StandInProcess {
 public:
  StandInProcess() {
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::close(to_child[1]);
      ::close(from_child[0]);
      ::execlp("python3", "python3", TOVREL_CLI_STANDIN, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    stdin_ = to_child[1];
    FILE* out = ::fdopen(from_child[0], "r");
    if (std::fscanf(out, "%d", &port_) != 1) throw std::runtime_error("the platform stand-in did not start");
    std::fclose(out);
  }
  ~StandInProcess() {
    ::close(stdin_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace tovrel::cli::testing
