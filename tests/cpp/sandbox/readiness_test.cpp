/*
 * Tests the wait for a sandbox container's endpoint to answer, and the helpers that report
 * container logs and choose leftover sandboxes to remove. The readiness tests run wait_until_ready
 * on a two-thread event loop against one of three targets: a loopback listener that accepts but
 * never replies, a port with nothing listening, or a scripted gRPC service whose handshake reply
 * can change between calls. SilentListener keeps every accepted socket, so a test can count how
 * many attempts connected and confirm that the waiting side closed each one after the wait
 * returned. The log and reaper tests are plain table checks of logs_section, parse_sandbox_row and
 * should_reap.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "env_client/env_client_fixture.hpp"
#include "runtime/async/event_loop.hpp"
#include "sandbox/orphan_reaper.hpp"
#include "sandbox/readiness.hpp"
#include "support/eventually.hpp"

namespace tovrel::sandbox {
namespace {

using namespace std::chrono_literals;
using tovrel::testing::eventually;

// A TCP listener that accepts connections and never says a word, remembering each one.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The value-initialised address leaves sin_port at zero, so bind takes a free port that the
    // kernel chooses.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 16);
    // getsockname reads back the port the kernel picked, which is the only way the tests learn
    // where to connect.
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // The accept loop polls with a 50 ms timeout, so it sees stop_ within that time instead of
    // blocking in accept forever.
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, 50) <= 0) continue;
        const int accepted = ::accept(fd_, nullptr, nullptr);
        if (accepted < 0) continue;
        // accepted_ is also read by open_connections and accepted on the test thread, hence the
        // lock.
        std::lock_guard lock(mutex_);
        accepted_.push_back(accepted);
      }
    });
  }
  // The thread is joined before any descriptor is closed, so it can no longer accept on fd_ or
  // append to accepted_ while they are being closed.
  ~SilentListener() {
    stop_ = true;
    thread_.join();
    for (int fd : accepted_) ::close(fd);
    ::close(fd_);
  }
  int port() const { return port_; }
  // Connections whose peer has not closed yet (reads drain whatever it sent).
  std::size_t open_connections() {
    std::lock_guard lock(mutex_);
    std::size_t open = 0;
    for (int fd : accepted_) {
      char buffer[4096];
      ssize_t got;
      // recv returns 0 only once the peer has closed and every byte it sent is consumed, so
      // pending data must be read first or it would hide the close; a negative return, such as
      // EAGAIN with nothing pending, leaves the socket counted as open.
      while ((got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
      }
      if (got < 0) ++open;  // would block: still connected
    }
    return open;
  }
  std::size_t accepted() {
    std::lock_guard lock(mutex_);
    return accepted_.size();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the accept thread reads it while the destructor writes it.
  std::atomic<bool> stop_ = false;
  std::mutex mutex_;
  std::vector<int> accepted_;
  std::thread thread_;
};

TEST(ReadinessTest, ASilentServerFailsAtTheDeadlineAndLeavesNoConnection) {
  async::EventLoop loop({"readiness-test", 2});
  SilentListener listener;
  const auto begun = std::chrono::steady_clock::now();
  auto ready = wait_until_ready(loop.executor(), "tcp://127.0.0.1:" + std::to_string(listener.port()),
                                "tovrel-no-such-container", ReadinessTimings{1000ms, 500ms, 300ms});
  const auto took = std::chrono::steady_clock::now() - begun;
  ASSERT_FALSE(ready.has_value());
  // The first timing, 1000 ms, is the deadline that this message names and that bounds took from
  // below.
  EXPECT_EQ(ready.error().full_text(), "sandbox container did not respond within 1 seconds");
  EXPECT_GE(took, 1000ms);
  EXPECT_LT(took, 20s);  // a hang, not a speed check
  // At least one attempt must have connected, or the check that all connections closed would pass
  // with nothing to check.
  EXPECT_GE(listener.accepted(), 1u);
  // Every connection an attempt opened is closed once the wait has returned.
  EXPECT_TRUE(eventually([&] { return listener.open_connections() == 0; }));
}

TEST(ReadinessTest, EachAttemptClosesItsConnectionSoonAfterItEnds) {
  // Full-length attempts: their connections once stayed open long after each attempt ended,
  // piling up one per attempt until well after the start had failed.
  async::EventLoop loop({"readiness-test", 2});
  SilentListener listener;
  std::atomic<bool> waiting = true;
  std::size_t most_open = 0;
  // The watcher samples the open count every 100 ms throughout the wait; most_open is read only
  // after join, which orders the watcher's writes before the checks.
  std::thread watcher([&] {
    while (waiting) {
      most_open = std::max(most_open, listener.open_connections());
      std::this_thread::sleep_for(100ms);
    }
  });
  auto ready = wait_until_ready(loop.executor(), "tcp://127.0.0.1:" + std::to_string(listener.port()),
                                "tovrel-no-such-container", ReadinessTimings{7000ms, 2000ms, 300ms});
  waiting = false;
  watcher.join();
  ASSERT_FALSE(ready.has_value());
  // Three or more connections were made, so if each one stayed open the sampled maximum would rise
  // above two.
  EXPECT_GE(listener.accepted(), 3u);
  // The running attempt's connection, and at most the one before it in its last second.
  EXPECT_LE(most_open, 2u);
  EXPECT_TRUE(eventually([&] { return listener.open_connections() == 0; }));
}

TEST(ReadinessTest, NothingListeningEndsWithTheLastConnectionError) {
  async::EventLoop loop({"readiness-test", 2});
  int port = 0;
  {
    // The listener is destroyed at the end of this block, which closes its socket, so nothing
    // listens on the port when the wait starts.
    SilentListener closed;
    port = closed.port();
  }
  auto ready = wait_until_ready(loop.executor(), "tcp://127.0.0.1:" + std::to_string(port), "tovrel-no-such-container",
                                ReadinessTimings{800ms, 500ms, 100ms});
  ASSERT_FALSE(ready.has_value());
  // The failure must carry a connection error rather than the timeout wording; the full text is
  // printed if it does not.
  EXPECT_EQ(ready.error().full_text().find("did not respond"), std::string::npos) << ready.error().full_text();
}

TEST(ReadinessTest, AnsweredHandshakesEndTheWaitAtOnceAndARefusalFailsIt) {
  using grpc_layer::testing::ScriptedService;
  using grpc_layer::testing::ServedScript;
  async::EventLoop loop({"readiness-test", 2});
  // ServedScript gets a shared_ptr to the same service, so changing handshake_reply below changes
  // what the next handshake returns.
  auto script = std::make_shared<ScriptedService>();
  script->handshake_reply = grpc_layer::testing::acceptable_handshake_reply();
  ServedScript served(script);
  const std::string address = served.text();
  EXPECT_TRUE(wait_until_ready(loop.executor(), address, "tovrel-no-such-container").has_value());
  // A successful wait makes exactly one handshake and ends as soon as it is answered.
  EXPECT_EQ(script->handshakes, 1);

  // Marking the reply as incompatible turns the same service into one that refuses, and its
  // error_message appears in the failure text.
  script->handshake_reply.base->compatible = false;
  script->handshake_reply.base->error_message = "no thanks";
  const auto begun = std::chrono::steady_clock::now();
  auto refused = wait_until_ready(loop.executor(), address, "tovrel-no-such-container");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().full_text(), "protocol error: handshake failed: no thanks");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 20s);  // a hang, not a speed check
  // The refusal ends the wait after a single further handshake instead of retrying until the
  // deadline.
  EXPECT_EQ(script->handshakes, 2);
}

// Builds a CommandOutput from the given stdout and stderr; a nonzero dropped count also marks
// stdout as having lost non-blank bytes, meaning only a tail was kept.
CommandOutput logs(std::string out, std::string err, std::uint64_t dropped = 0) {
  CommandOutput output;
  output.stdout_output.bytes = std::move(out);
  output.stdout_output.dropped = dropped;
  output.stdout_output.dropped_non_blank = dropped > 0;
  output.stderr_output.bytes = std::move(err);
  return output;
}

TEST(ReadinessTest, LogSectionsShowTheTailFromACharacterBoundary) {
  // Output that is empty or whitespace only is shown as <empty>; otherwise stdout and stderr are
  // joined by a newline with no trimming.
  EXPECT_EQ(logs_section(logs("", "")), "container logs: <empty>");
  EXPECT_EQ(logs_section(logs(" \n", "\t")), "container logs: <empty>");
  EXPECT_EQ(logs_section(logs("out\n", "err\n")), "container logs:\nout\n\nerr\n");
  EXPECT_EQ(logs_section(logs("", "err")), "container logs:\nerr");
  const std::string tail(65536, 'a');
  // 100000 bytes in all, of which the last 65536 are the 'a' run, so the tail kept is exactly that
  // run.
  EXPECT_EQ(logs_section(logs(std::string(100000 - 65536, 'b') + tail, "")),
            "container logs:\n[truncated to last 65536 bytes]\n" + tail);
  // A cut inside "é" (two bytes) starts the tail at the next character.
  const std::string cut = "\xc3\xa9" + std::string(65535, 'c');
  // With the leading 'x' the input is 65538 bytes, so the last 65536 begin at the second byte of
  // the two-byte character; that byte is skipped, leaving 65535 'c'.
  EXPECT_EQ(logs_section(logs("x" + cut, "")), "container logs:\n[truncated to last 65536 bytes]\n" + std::string(65535, 'c'));
  // Only a tail was captured: still cut and marked, even when what is left is short.
  EXPECT_EQ(logs_section(logs(std::string(65540, 'd'), "", 5000)),
            "container logs:\n[truncated to last 65536 bytes]\n" + std::string(65536, 'd'));
}

TEST(OrphanReaperTest, ParsesListingRowsAndKeepsWhatMayStillBeOwned) {
  // Fields are split on '|' and trimmed, and any fields past the fourth are ignored.
  EXPECT_EQ(parse_sandbox_row(" abc | 12 | pid:[1] | running | extra"),
            (SandboxRow{"abc", 12, "pid:[1]", "running"}));
  // A leading '+' still parses as a pid, a non-numeric pid or an empty namespace becomes nullopt,
  // and a row with fewer than four fields or an empty id is rejected.
  EXPECT_EQ(parse_sandbox_row("abc|+7|exited"), (SandboxRow{"abc", 7, std::nullopt, "exited"}));
  EXPECT_EQ(parse_sandbox_row("abc|x||created"), (SandboxRow{"abc", std::nullopt, std::nullopt, "created"}));
  EXPECT_EQ(parse_sandbox_row("abc|12"), std::nullopt);
  EXPECT_EQ(parse_sandbox_row("|12|ns|running"), std::nullopt);

  // The context pairs this process's pid with a namespace text that rows are compared against.
  const ReapContext here{static_cast<std::uint32_t>(::getpid()), "pid:[9]"};
  const std::uint32_t dead = 0x7ffffff0;  // beyond pid_max: never a live process
  // These rows are kept: one owned by this process, one owned by a live process (pid 1), one in
  // another namespace and one with no namespace. A dead owner in the same namespace is reaped.
  // With no pid, a "created" row is reaped while a "Running" row is kept.
  const std::pair<SandboxRow, bool> cases[] = {
      {{"a", here.current_pid, "pid:[other]", "running"}, false},
      {{"b", dead, "pid:[9]", "running"}, true},
      {{"c", 1, "pid:[9]", "running"}, false},  // alive
      {{"d", dead, "pid:[8]", "exited"}, false},
      {{"e", dead, std::nullopt, "exited"}, false},
      {{"f", std::nullopt, std::nullopt, "Running"}, false},
      {{"g", std::nullopt, std::nullopt, "created"}, true},
  };
  // The row id is printed on failure to name the case.
  for (const auto& [row, reap] : cases) EXPECT_EQ(should_reap(row, here), reap) << row.id;
}

}  // namespace
}  // namespace tovrel::sandbox
