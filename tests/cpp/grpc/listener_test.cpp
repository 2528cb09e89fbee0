// Binding listening sockets: real ports, stale Unix socket files, live servers, files that
// are not sockets, abstract names.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "grpc/bound/bound_listener.hpp"

namespace tovrel::grpc_layer {
namespace {

namespace fs = std::filesystem;

// Gives each test its own directory under the system temp path, named from the process id and the
// test name so that tests and concurrent runs never share socket paths; TearDown removes it with
// all its contents.
class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = fs::temp_directory_path() / ("tovrel-listener-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(directory_);
  }
  void TearDown() override { fs::remove_all(directory_); }
  std::string path(const char* name) const { return (directory_ / name).string(); }

  // A socket file that nobody listens on: bound, then closed without removing the file.
  void leave_stale_socket(const std::string& at) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // snprintf truncates a path longer than sun_path instead of writing past it.
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", at.c_str());
    // bind creates the socket file; closing the descriptor without unlink leaves a socket file
    // that no one listens on.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }

  fs::path directory_;
};

// Port 0 lets the system choose a free port; port() reports the chosen one right after
// bind_listener returns.
TEST_F(ListenerTest, TcpPortZeroIsKnownAtConstruction) {
  auto listener = bind_listener(ListenAddress::tcp("127.0.0.1", 0));
  ASSERT_TRUE(listener) << listener.error().message;
  EXPECT_NE(listener->port(), 0);
  auto bound = listener->bound_address();
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->to_string(), "127.0.0.1:" + std::to_string(listener->port()));

  // The port is taken: a second bind to it fails with the system's text.
  auto again = bind_listener(ListenAddress::tcp("127.0.0.1", listener->port()));
  ASSERT_FALSE(again);
  // The message is the system's text for EADDRINUSE, passed through unchanged.
  EXPECT_EQ(again.error().message, "Address already in use");
}

// localhost may resolve to more than one address; the bracketed IPv6 literal is only checked when
// it binds, since a host may lack IPv6, and its string keeps the brackets.
TEST_F(ListenerTest, HostResolvingToSeveralAddressesBindsTheFirstThatWorks) {
  auto listener = bind_listener(ListenAddress::tcp("localhost", 0));
  ASSERT_TRUE(listener) << listener.error().message;
  EXPECT_NE(listener->port(), 0);
  auto bracketed = bind_listener(ListenAddress::tcp("[::1]", 0));
  if (bracketed) {
    EXPECT_EQ(bracketed->bound_address()->to_string(), "[::1]:" + std::to_string(bracketed->port()));
  }
}

TEST_F(ListenerTest, UnresolvableHostIsRefusedWithTheResolverText) {
  auto listener = bind_listener(ListenAddress::tcp("no-such-host.invalid", 0));
  ASSERT_FALSE(listener);
  // Resolver text differs between systems, so only its presence is checked.
  EXPECT_FALSE(listener.error().message.empty());
}

// The listener is destroyed at the end of the inner scope, and that removes the socket file it
// bound.
TEST_F(ListenerTest, UnixPathIsBoundAndRemovedWhenTheListenerCloses) {
  const auto at = path("env.sock");
  {
    auto listener = bind_listener(ListenAddress::unix_path(at));
    ASSERT_TRUE(listener) << listener.error().message;
    EXPECT_EQ(listener->bound_address()->to_string(), at);
    // lstat inspects the path itself without following a link, so S_ISSOCK shows that the bound
    // file is a socket.
    struct stat status {};
    ASSERT_EQ(::lstat(at.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
  }
  EXPECT_FALSE(fs::exists(at));
}

// A listener removes only the file it bound: when someone else removed it and a new server bound
// the path while the old socket was still open, the old listener's close leaves the new file.
TEST_F(ListenerTest, AClosingListenerLeavesTheFileOfAServerRestartedOnItsPath) {
  const auto at = path("restarted.sock");
  auto old_server = bind_listener(ListenAddress::unix_path(at));
  ASSERT_TRUE(old_server) << old_server.error().message;
  // The old listener's file is removed while its socket stays open, which frees the path for the
  // new bind.
  ASSERT_EQ(::unlink(at.c_str()), 0);
  auto new_server = bind_listener(ListenAddress::unix_path(at));
  ASSERT_TRUE(new_server) << new_server.error().message;

  old_server->close();
  struct stat status {};
  ASSERT_EQ(::lstat(at.c_str(), &status), 0) << "the new server's socket file was removed";
  // Matching the inode recorded by the new listener shows that the file left behind is the new
  // server's and not a leftover.
  EXPECT_EQ(status.st_ino, new_server->socket_file()->inode);

  new_server->close();
  EXPECT_FALSE(fs::exists(at));
}

// A socket file with no listener is judged stale and replaced, so the bind succeeds.
TEST_F(ListenerTest, StaleSocketFileIsReplaced) {
  const auto at = path("stale.sock");
  leave_stale_socket(at);
  auto listener = bind_listener(ListenAddress::unix_path(at));
  ASSERT_TRUE(listener) << listener.error().message;
}

TEST_F(ListenerTest, LiveServerAtThePathIsRefusedAndKeepsItsSocket) {
  const auto at = path("live.sock");
  auto first = bind_listener(ListenAddress::unix_path(at));
  ASSERT_TRUE(first);
  // The second bind finds a listener answering at the path and refuses without removing that
  // listener's file.
  auto second = bind_listener(ListenAddress::unix_path(at));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "address already in use: a server is already listening on " + at);
  EXPECT_TRUE(fs::exists(at));
  // The first listener still accepts.
  const int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", at.c_str());
  // A connect followed by a successful accept shows that the first listener still serves after the
  // refused bind.
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  EXPECT_TRUE(first->accept());
  ::close(client);
}

// A regular file, a link to a live socket, a link to a stale socket and a directory are each
// refused with a message naming what the path is, and none of them is removed.
TEST_F(ListenerTest, SomethingThatIsNotASocketIsNeverRemoved) {
  const auto file = path("regular");
  std::ofstream(file) << "keep me";
  const auto live = path("target.sock");
  auto target = bind_listener(ListenAddress::unix_path(live));
  ASSERT_TRUE(target);
  const auto link = path("link.sock");
  fs::create_symlink(live, link);
  const auto stale_target = path("stale-target.sock");
  leave_stale_socket(stale_target);
  const auto stale_link = path("stale-link.sock");
  fs::create_symlink(stale_target, stale_link);

  const auto directory = path("directory");
  fs::create_directory(directory);
  const std::pair<std::string, std::string> refusals[] = {
      {file, "a regular file"}, {link, "a symbolic link"}, {stale_link, "a symbolic link"}, {directory, "a directory"}};
  for (const auto& [at, what] : refusals) {
    auto listener = bind_listener(ListenAddress::unix_path(at));
    ASSERT_FALSE(listener) << at;
    EXPECT_EQ(listener.error().message,
              "address already in use: " + at + " is " + what + ", not a socket; remove it or choose another path");
    // symlink_status checks the link itself, so a link whose target is gone still counts as
    // present.
    EXPECT_TRUE(fs::exists(fs::symlink_status(at))) << at;
  }
  // The stale socket behind a link stays too; only a stale socket at the path itself is replaced.
  EXPECT_TRUE(fs::exists(stale_target));
  std::ifstream kept(file);
  std::string content;
  std::getline(kept, content);
  EXPECT_EQ(content, "keep me");
}

TEST_F(ListenerTest, StaleCheckTable) {
  // The check returns true when the path is free to bind: either nothing is there, or a stale
  // socket was found and removed.
  EXPECT_TRUE(check_stale_unix_socket(path("missing.sock")));
  const auto stale = path("stale.sock");
  leave_stale_socket(stale);
  EXPECT_TRUE(check_stale_unix_socket(stale));
  EXPECT_FALSE(fs::exists(stale));
  // A socket in a directory we cannot search cannot be probed.
  if (::geteuid() != 0) {
    const auto locked = directory_ / "locked";
    fs::create_directories(locked);
    const auto inside = (locked / "s.sock").string();
    leave_stale_socket(inside);
    // Without the search bit, lstat on an entry inside the directory fails.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_write);
    auto verdict = check_stale_unix_socket(inside);
    // Permissions are restored before any assertion so that TearDown can remove the directory.
    fs::permissions(locked, fs::perms::owner_all);
    EXPECT_TRUE(verdict) << "lstat fails first, so the path is left to the bind";
  }
}

// An abstract name has no file behind it: the string form starts with "@", socket_file() is empty,
// a second bind conflicts, and close frees the name for a new bind.
TEST_F(ListenerTest, AbstractNamesBindOnceAndLeaveNoFile) {
  const std::string name = "tovrel-test-" + std::to_string(::getpid());
  auto first = bind_listener(ListenAddress::abstract_name(name));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->bound_address()->to_string(), "@" + name);
  EXPECT_FALSE(first->socket_file());
  auto second = bind_listener(ListenAddress::abstract_name(name));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "Address already in use");
  first->close();
  EXPECT_TRUE(bind_listener(ListenAddress::abstract_name(name)));
}

TEST_F(ListenerTest, APathTooLongForTheSocketAddressIsRefused) {
  auto listener = bind_listener(ListenAddress::unix_path("/tmp/" + std::string(200, 'x')));
  ASSERT_FALSE(listener);
  // 205 counts "/tmp/" plus 200 characters; the limit of 107 leaves room in sun_path for the
  // terminating zero.
  EXPECT_EQ(listener.error().message, "socket path too long: 205 bytes, at most 107 fit");
}

TEST_F(ListenerTest, AcceptIsNonBlocking) {
  auto listener = bind_listener(ListenAddress::tcp("127.0.0.1", 0));
  ASSERT_TRUE(listener);
  auto none = listener->accept();
  ASSERT_FALSE(none);
  // With no connection pending, accept returns at once with the try-again error instead of
  // blocking.
  EXPECT_EQ(none.error(), std::errc::resource_unavailable_try_again);
}

}  // namespace
}  // namespace tovrel::grpc_layer
