// The page's routes as pure dispatch, and the server on a real loopback socket: exact
// responses with Connection: close, the Host check, request bodies, a taken port, and the
// thread joined on close.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "support/eventually.hpp"
#include "support/process_threads.hpp"
#include "viewer/http_client.hpp"
#include "viewer/viewer.hpp"

namespace tovrel::viewer {
namespace {

using tovrel::testing::eventually;
using tovrel::testing::threads_named;

// Keys come out in alphabetical order. Doubles always carry a decimal point (0.0), seed defaults
// to -1, and outcome is an empty string.
TEST(HudJson, FreshRecordIsExact) {
  EXPECT_EQ(hud_json(HudState{}),
            R"({"chunk_len":0,"chunk_pos":0,"elapsed_s":0.0,"env_ms":0.0,"episode":0,"episodes":0,"fps":0.0,)"
            R"("height":0,"model_ms":0.0,"outcome":"","reward":0.0,"seed":-1,"sps":0.0,"step":0,"width":0})");
}

TEST(HudJson, FloatsRoundTripAndNonFiniteIsNull) {
  HudState hud;
  hud.reward = 0.1 + 0.2;
  hud.sps = std::numeric_limits<double>::infinity();
  hud.fps = std::nan("");
  hud.elapsed_s = 300;
  hud.outcome = "say \"hi\"\n\x01";
  hud.step = -5;
  hud.width = 4294967295u;
  const std::string json = hud_json(hud);
  EXPECT_NE(json.find(R"("reward":0.30000000000000004)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("sps":null)"), std::string::npos);
  EXPECT_NE(json.find(R"("fps":null)"), std::string::npos);
  EXPECT_NE(json.find(R"("elapsed_s":300.0)"), std::string::npos);
  EXPECT_NE(json.find(R"("outcome":"say \"hi\"\n\u0001")"), std::string::npos);
  EXPECT_NE(json.find(R"("step":-5)"), std::string::npos);
  EXPECT_NE(json.find(R"("width":4294967295})"), std::string::npos);
}

// Routing looks at the path alone. Matching is case-sensitive, with no trailing slash and no
// percent decoding, and any query string is ignored for /frame and /. The /frame body is whatever
// bytes shared.frame holds, empty before any frame, typed by the ImageFormat given to
// ViewerShared.
TEST(RouteViewerRequest, AnswersEveryRoute) {
  ViewerShared shared(ImageFormat::Png);
  auto check = [&](std::string_view url, int status, std::string_view type, std::string_view body) {
    const HttpResponse response = route_viewer_request(url, shared);
    EXPECT_EQ(response.status, status) << url;
    EXPECT_EQ(response.content_type, type) << url;
    EXPECT_EQ(response.body, body) << url;
  };
  check("/frame", 200, "image/png", "");
  check("/frame?t=123", 200, "image/png", "");
  shared.frame = {1, 2, 3};
  check("/frame?t=1", 200, "image/png", std::string("\x01\x02\x03"));
  check("/FRAME", 404, "text/plain; charset=UTF-8", "not found");
  check("/frame/", 404, "text/plain; charset=UTF-8", "not found");
  check("/%66rame", 404, "text/plain; charset=UTF-8", "not found");
  check("/sources.json", 200, "application/json", R"({"selected":0,"sources":[]})");
  // Source names are JSON-escaped, so the quote and the backslash each gain a backslash.
  shared.sources = {"a\"b", "c\\"};
  check("/sources.json", 200, "application/json", R"({"selected":0,"sources":["a\"b","c\\"]})");
  check("/skip", 200, "application/json", R"({"ok":true})");
  check("/skip", 200, "application/json", R"({"ok":true})");
  // Two skips set a single flag, so exchange(false) sees true once and the repeated requests
  // collapse into one skip.
  EXPECT_TRUE(shared.skip.exchange(false));
  const HttpResponse page = route_viewer_request("/", shared);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>tovrel viewer</title>"), std::string::npos);
  // The page body must not contain the text innerHTML anywhere.
  EXPECT_EQ(page.body.find("innerHTML"), std::string::npos);
  EXPECT_EQ(route_viewer_request("/?x", shared).body, page.body);
}

// Two sources make only 0 and 1 valid. Only a parameter named exactly i is read, and the first
// accepted one wins (i=1&i=0 gives 1). Values that are out of range, negative, empty, non-numeric,
// above 2^64 or contain a second '=' leave selected at 0. A leading '+' or '0' is accepted. A bare
// i with no '=' is passed over, so i&i=1 gives 1. Every case still answers ok.
TEST(RouteViewerRequest, SelectTakesTheFirstIndexThatFits) {
  struct Case {
    const char* url;
    std::uint64_t selected;
  };
  const Case cases[] = {
      {"/select?i=1", 1},   {"/select?i=2", 0},   {"/select?i=-1", 0},  {"/select?i=", 0},
      {"/select?i=x", 0},   {"/select?x=0&i=1", 1}, {"/select?i=1&i=0", 1}, {"/select?i=+1", 1},
      {"/select", 0},       {"/select?i", 0},     {"/select?i&i=1", 1}, {"/select?I=1", 0},
      {"/select?i=18446744073709551616", 0},      {"/select?i=1=2", 0}, {"/select?i=01", 1},
  };
  for (const Case& c : cases) {
    // A fresh ViewerShared per case means each one starts from selected 0.
    ViewerShared shared(ImageFormat::Jpeg);
    shared.sources = {"a", "b"};
    const HttpResponse response = route_viewer_request(c.url, shared);
    EXPECT_EQ(response.body, R"({"ok":true})") << c.url;
    EXPECT_EQ(shared.selected.load(), c.selected) << c.url;
  }
}

// The port must match the server's port, and may be left out only when it is 80. Name matching
// ignores case, IPv6 loopback needs brackets, and a loopback name used as a prefix of another
// domain is refused.
TEST(LoopbackHostHeader, AcceptsOnlyLoopbackNamesWithThePort) {
  EXPECT_TRUE(is_loopback_host_header("127.0.0.1:8080", 8080));
  EXPECT_TRUE(is_loopback_host_header("localhost:8080", 8080));
  EXPECT_TRUE(is_loopback_host_header("LocalHost:8080", 8080));
  EXPECT_TRUE(is_loopback_host_header("[::1]:8080", 8080));
  EXPECT_TRUE(is_loopback_host_header("localhost", 80));
  EXPECT_FALSE(is_loopback_host_header("localhost", 8080));
  EXPECT_FALSE(is_loopback_host_header("127.0.0.1:8081", 8080));
  EXPECT_FALSE(is_loopback_host_header("evil.example:8080", 8080));
  EXPECT_FALSE(is_loopback_host_header("localhost.evil.example:8080", 8080));
  EXPECT_FALSE(is_loopback_host_header("", 8080));
}

TEST(HttpServer, AnswersExactlyAndClosesEveryConnection) {
  // Port 0 lets the system pick a free port, which http_port() reports back.
  auto viewer = Viewer::open({HttpRequest{0}}, 30, ImageFormat::Png, 75);
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(viewer->http_port());
  const std::uint16_t port = *viewer->http_port();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  EXPECT_GE(threads_named("tovrel-viewer-h"), 1);  // named by open itself

  // 184 is the byte length of the fresh hud_json text. The headers come in this fixed order,
  // always ending with Connection: close, even though get asks for keep-alive.
  EXPECT_EQ(get(port, "/hud.json", host),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 184\r\n"
            "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n" +
                hud_json(HudState{}));
  EXPECT_EQ(get(port, "/FRAME", "localhost:" + std::to_string(port)),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Length: 9\r\n"
            "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\nnot found");
  viewer->set_sources({"a", "b"}, 0);
  // The three Host spellings used across these requests (IPv4, localhost and bracketed IPv6) are
  // all accepted.
  EXPECT_TRUE(get(port, "/select?x=0&i=1", "[::1]:" + std::to_string(port)).ends_with("\r\n\r\n{\"ok\":true}"));
  EXPECT_TRUE(get(port, "/sources.json", host).ends_with("\r\n\r\n{\"selected\":1,\"sources\":[\"a\",\"b\"]}"));

  // A page on another site reaching the port through DNS rebinding names its own host.
  const std::string foreign = get(port, "/skip", "attacker.example:" + std::to_string(port));
  // A foreign Host gets 403, and a request with no Host header is not served either. take_skip
  // then shows that neither request set the skip flag.
  EXPECT_TRUE(foreign.starts_with("HTTP/1.1 403 Forbidden\r\n")) << foreign;
  EXPECT_FALSE(send_request(port, "GET /skip HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200"));
  EXPECT_FALSE(viewer->take_skip());

  // POST with a body acts as GET; a HEAD gets the headers alone.
  const std::string post = send_request(port, "POST /skip HTTP/1.1\r\nHost: " + host +
                                              "\r\nContent-Length: 5\r\n\r\nhello");
  // The Content-Length body is consumed and the route runs as for GET. take_skip returns the flag
  // and clears it, so the second call is false.
  EXPECT_TRUE(post.ends_with("\r\n\r\n{\"ok\":true}")) << post;
  EXPECT_TRUE(viewer->take_skip());
  EXPECT_FALSE(viewer->take_skip());
  // A HEAD reply stops right after the blank line that ends the headers.
  EXPECT_TRUE(send_request(port, "HEAD /sources.json HTTP/1.1\r\nHost: " + host + "\r\n\r\n").ends_with("close\r\n\r\n"));
  // A request line that does not parse gets 400.
  EXPECT_TRUE(send_request(port, "garbage\r\n\r\n").starts_with("HTTP/1.1 400 Bad Request\r\n"));

  // A client that connects and says nothing (a browser's preconnect) delays no other one,
  // and close still returns at once.
  const int idle = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::send(idle, "GET /sk", 7, 0), 7);  // and one that stops halfway
  // The served request must still be answered while the idle connection is held open.
  const auto served = std::chrono::steady_clock::now();
  EXPECT_TRUE(get(port, "/skip", host).ends_with("{\"ok\":true}"));
  EXPECT_LT(std::chrono::steady_clock::now() - served, std::chrono::seconds(10));  // a hang, not a speed check
  // A request whose sender half-closes right after it is still answered.
  const std::string half_closed =
      send_request(port, "GET /hud.json HTTP/1.1\r\nHost: " + host + "\r\n\r\n", /*half_close=*/true);
  EXPECT_TRUE(half_closed.ends_with(hud_json(HudState{}))) << half_closed;
  const auto before = std::chrono::steady_clock::now();
  // close() must return promptly even with the idle connection still open.
  viewer->close();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));  // a hang, not a speed check
  // Joined, though its task can stay listed for a moment after the join returns.
  EXPECT_TRUE(eventually([] { return threads_named("tovrel-viewer-h") == 0; }));
  ::close(idle);
  // Once closed, nothing listens on the port, and send_request reports its own "connect failed"
  // text.
  EXPECT_EQ(send_request(port, "GET / HTTP/1.1\r\n\r\n"), "connect failed");
}

TEST(HttpServer, ATakenPortBecomesAWarningWithTheSystemText) {
  // Binding port 0 on loopback gets a free port, and listening on it keeps that port taken while
  // the viewer tries to bind it.
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
  const std::uint16_t port = ntohs(address.sin_port);
  auto viewer = Viewer::open({HttpRequest{port}}, 30, ImageFormat::Jpeg, 75);
  ASSERT_TRUE(viewer);
  // The bind failure does not fail open. It becomes the only warning, with the system's error text
  // and its number.
  EXPECT_EQ(viewer->warnings(),
            std::vector<std::string>{"HTTP backend failed to bind port " + std::to_string(port) +
                                     ": Address already in use (os error 98)"});
  EXPECT_FALSE(viewer->http_port());
  viewer->feed_frame(std::vector<std::uint8_t>(12, 1), 2, 2, 3);  // works with no backend
  ::close(taken);
}

}  // namespace
}  // namespace tovrel::viewer
