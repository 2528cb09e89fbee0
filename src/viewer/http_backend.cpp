/*
 * Serves the viewer over HTTP/1.1 on the IPv4 loopback interface from one thread.
 * `start_http_backend` binds the socket, creates a wake-up pipe and spawns a thread running
 * `Server::run`. That poll loop accepts connections, reads each request into a `Connection`,
 * builds the reply through `respond` and `route_viewer_request`, then writes it and closes. Routes
 * read and change the `ViewerShared` given at start through its mutexes and atomics.
 * `HttpBackend::close` writes to the pipe to end the loop and then joins the thread.
 */
#include "viewer/http_backend.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <iterator>
#include <system_error>

#include "base/float_text.hpp"
#include "base/json_text.hpp"
#include "base/log.hpp"

namespace tovrel::viewer {

namespace {

constexpr const char* log_target = "tovrel_viewer::http";
constexpr const char* json_type = "application/json";
constexpr const char* text_type = "text/plain; charset=UTF-8";
// Limits for the request head and body. Together with the 4-byte blank line they also cap how much
// `read_from` buffers.
constexpr std::size_t max_request_head = 16 * 1024;
constexpr std::size_t max_request_body = 64 * 1024;
// A connection gets this long to send its request and take its response. Connections are
// watched together, so an idle one (a browser's speculative preconnect) delays no other.
constexpr auto connection_budget = std::chrono::seconds(5);
// At this many open connections the listener is left out of poll, so new clients wait in the
// kernel's backlog.
constexpr std::size_t max_connections = 64;

// JSON has no NaN or infinity, so those values are written as null.
void append_json_float(std::string& out, double value) {
  out += std::isfinite(value) ? format_shortest_with_point(value) : std::string("null");
}

// An unsigned decimal integer: digits only, one leading "+" allowed, fitting 64 bits.
std::optional<std::uint64_t> parse_index(std::string_view text) {
  // Example: "+12" gives 12, while "+" alone, "" and "1a" give nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // The builtins report wraparound, so a value past 2^64-1 is refused instead of wrapping.
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - '0', &value)) {
      return std::nullopt;
    }
  }
  return value;
}

// Only the first pair named i counts, because the function returns after it whether or not its
// value parses. Example: "a=1&i=2" selects 2 when there are at least 3 sources, and "i=x&i=1"
// changes nothing. An out-of-range index is ignored.
void select_from_query(std::string_view query, ViewerShared& shared) {
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (const std::size_t eq = pair.find('='); eq != std::string_view::npos && pair.substr(0, eq) == "i") {
      const auto index = parse_index(pair.substr(eq + 1));
      if (index && *index < shared.source_count()) shared.selected.store(*index);
      return;
    }
    if (amp == std::string_view::npos) return;
    query.remove_prefix(amp + 1);
  }
}

HttpResponse ok_json() { return HttpResponse{200, json_type, "{\"ok\":true}"}; }

}  // namespace

std::string hud_json(const HudState& hud) {
  std::string out;
  out.reserve(320);
  // Doubled braces are fmt's escape for a literal brace, which opens the JSON object.
  fmt::format_to(std::back_inserter(out), "{{\"chunk_len\":{},\"chunk_pos\":{},\"elapsed_s\":", hud.chunk_len,
                 hud.chunk_pos);
  append_json_float(out, hud.elapsed_s);
  out += ",\"env_ms\":";
  append_json_float(out, hud.env_ms);
  fmt::format_to(std::back_inserter(out), ",\"episode\":{},\"episodes\":{},\"fps\":", hud.episode, hud.episodes);
  append_json_float(out, hud.fps);
  fmt::format_to(std::back_inserter(out), ",\"height\":{},\"model_ms\":", hud.height);
  append_json_float(out, hud.model_ms);
  out += ",\"outcome\":";
  append_json_string(out, hud.outcome);
  out += ",\"reward\":";
  append_json_float(out, hud.reward);
  fmt::format_to(std::back_inserter(out), ",\"seed\":{},\"sps\":", hud.seed);
  append_json_float(out, hud.sps);
  fmt::format_to(std::back_inserter(out), ",\"step\":{},\"width\":{}}}", hud.step, hud.width);
  return out;
}

std::string sources_json(const std::vector<std::string>& sources, std::uint64_t selected) {
  std::string out = fmt::format("{{\"selected\":{},\"sources\":[", selected);
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (i > 0) out += ',';
    append_json_string(out, sources[i]);
  }
  out += "]}";
  return out;
}

// The query is split off before matching, so "/frame?t=5" still reaches the frame route; only
// /select reads the query.
HttpResponse route_viewer_request(std::string_view url, ViewerShared& shared) {
  const std::size_t question = url.find('?');
  const std::string_view path = url.substr(0, question);
  const std::optional<std::string_view> query =
      question == std::string_view::npos ? std::nullopt : std::optional(url.substr(question + 1));
  if (path == "/") return HttpResponse{200, "text/html; charset=utf-8", std::string(viewer_page_html())};
  if (path == "/frame") {
    // The bytes are copied while `frame_mutex` is held, so a writer replacing the frame cannot
    // change them mid-copy; the response owns its copy afterwards.
    std::lock_guard lock(shared.frame_mutex);
    return HttpResponse{200, shared.content_type, std::string(shared.frame.begin(), shared.frame.end())};
  }
  if (path == "/sources.json") {
    std::vector<std::string> sources = shared.sources_copy();
    return HttpResponse{200, json_type, sources_json(sources, shared.selected.load())};
  }
  if (path == "/select") {
    if (query) select_from_query(*query, shared);
    return ok_json();
  }
  if (path == "/hud.json") return HttpResponse{200, json_type, hud_json(shared.hud_copy())};
  if (path == "/skip") {
    shared.skip.store(true);
    return ok_json();
  }
  return HttpResponse{404, text_type, "not found"};
}

// Compares the whole lowercased value. So "LocalHost:8080" matches for port 8080, a bare
// "localhost" matches only when the port is 80, and any other spelling, such as a trailing dot,
// fails.
bool is_loopback_host_header(std::string_view host, std::uint16_t port) {
  std::string lowered(host);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (lowered == fmt::format("{}:{}", name, port)) return true;
    if (port == 80 && lowered == name) return true;
  }
  return false;
}

// ---- The server ----

struct HttpBackend::Server {
  // Each descriptor stays -1 until opened, so a Server from a failed start closes only what it
  // got.
  int listener = -1;
  int wake_read = -1;
  int wake_write = -1;
  std::uint16_t port = 0;
  std::shared_ptr<ViewerShared> shared;
  // Fulfilled by the thread after `run` returns; `close` waits on it to tell a stopped thread from
  // a stuck one.
  std::promise<void> finished;

  ~Server() {
    for (int fd : {listener, wake_read, wake_write}) {
      if (fd >= 0) ::close(fd);
    }
  }

  void run();
};

namespace {

// Covers the statuses this file produces; any other gets a generic phrase.
const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    default: return "Error";
  }
}

// `bad` marks any malformed line. Parsing continues past it, so later fields may still be filled,
// but `respond` answers 400 before looking at them.
struct RequestHead {
  std::string method;
  std::string target;
  std::optional<std::string> host;
  std::size_t content_length = 0;
  bool bad = false;
};

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Expects the head without its closing blank line. The request line splits at its first and last
// spaces, so "GET / HTTP/1.1" gives method GET and target "/". "GET a b HTTP/1.1" gives target "a
// b" and is refused, as is an empty target from two adjacent spaces.
RequestHead parse_head(std::string_view head) {
  RequestHead request;
  std::size_t line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const std::size_t first = line.find(' ');
  const std::size_t last = line.rfind(' ');
  if (first == std::string_view::npos || last == first || !line.substr(last + 1).starts_with("HTTP/1.")) {
    request.bad = true;
    return request;
  }
  request.method = std::string(line.substr(0, first));
  request.target = std::string(line.substr(first + 1, last - first - 1));
  if (request.target.empty() || request.target.find(' ') != std::string::npos) request.bad = true;
  // Each pass starts right after the previous CRLF. The last header has no CRLF after it, because
  // the blank line was cut off, so it runs to the end of `head`.
  while (line_end != std::string_view::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string_view header = head.substr(start, line_end == std::string_view::npos ? head.npos : line_end - start);
    if (header.empty()) continue;
    const std::size_t colon = header.find(':');
    if (colon == std::string_view::npos) {
      request.bad = true;
      continue;
    }
    const std::string_view name = header.substr(0, colon);
    const std::string_view value = trim(header.substr(colon + 1));
    if (equals_ignoring_case(name, "host")) {
      if (request.host) request.bad = true;  // two Host headers: refused
      request.host = std::string(value);
    } else if (equals_ignoring_case(name, "content-length")) {
      const auto length = parse_index(value);
      // `parse_index` accepts a leading "+", which this check refuses for Content-Length. An empty
      // value already fails `parse_index`, so `front()` is never reached on it.
      if (!length || (value.front() == '+')) {
        request.bad = true;
      } else {
        // Where `size_t` is narrower than 64 bits the value saturates; anything that large exceeds
        // `max_request_body` and gets 413.
        request.content_length = static_cast<std::size_t>(std::min<std::uint64_t>(*length, SIZE_MAX));
      }
    }
  }
  return request;
}

}  // namespace

namespace {

// One accepted connection: reading its request, then writing its response, then closed.
struct Connection {
  // While `output` is empty the connection is reading, and once it is set it is writing; `run`
  // picks POLLIN or POLLOUT from that.
  int fd = -1;
  // Set at accept time; `run` drops the connection once it passes, whatever stage it is in.
  std::chrono::steady_clock::time_point deadline;
  std::string input;
  std::size_t head_end = std::string::npos;
  std::size_t body_needed = 0;
  std::string output;  // the response once it is known
  std::size_t sent = 0;
  bool eof = false;  // the client has finished sending
  bool done = false;
};

// The response once the request (and its body, read so that closing the socket does not
// reset the connection before the client has read the reply) is in; nothing while more is due.
std::optional<std::string> respond(Connection& connection, std::uint16_t port, ViewerShared& shared) {
  // The search happens only until the blank line is found; after that `head_end` is cached for
  // later reads.
  if (connection.head_end == std::string::npos) {
    connection.head_end = connection.input.find("\r\n\r\n");
    if (connection.head_end == std::string::npos) {
      // A head longer than `max_request_head` without a blank line is dropped with no reply.
      if (connection.input.size() > max_request_head) connection.done = true;
      return std::nullopt;
    }
  }
  const RequestHead request = parse_head(std::string_view(connection.input).substr(0, connection.head_end));
  HttpResponse response;
  // Checks run in this order, so a malformed request gets 400 even with a bad Host. The 400, 403
  // and 413 replies go out without waiting for the body.
  if (request.bad) {
    response = HttpResponse{400, text_type, "bad request"};
  } else if (!request.host || !is_loopback_host_header(*request.host, port)) {
    response = HttpResponse{403, text_type, "forbidden: unexpected Host header"};
  } else if (request.content_length > max_request_body) {
    response = HttpResponse{413, text_type, "request body too large"};
  } else if (connection.input.size() - connection.head_end - 4 < request.content_length) {
    return std::nullopt;
  } else {
    response = route_viewer_request(request.target, shared);
  }
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n",
      response.status, reason_phrase(response.status), response.content_type, response.body.size());
  // HEAD keeps the Content-Length of the full body but sends no body bytes.
  if (request.method != "HEAD") out += response.body;
  return out;
}

// The socket is non-blocking, so this drains whatever is buffered and returns on EAGAIN, leaving
// poll to report more.
void read_from(Connection& connection) {
  char buffer[4096];
  while (!connection.done) {
    const ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      connection.input.append(buffer, static_cast<std::size_t>(n));
      // Bounds memory, since no acceptable request exceeds the largest head, plus the largest
      // body, plus the blank line.
      if (connection.input.size() > max_request_head + max_request_body + 4) connection.done = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // End of stream is not a failure here, because the request may already be complete; `run`
    // tries `respond` before acting on `eof`.
    if (n == 0) {
      connection.eof = true;
    } else {
      connection.done = true;
    }
    return;
  }
}

void write_to(Connection& connection) {
  while (connection.sent < connection.output.size()) {
    // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE; the send fails instead and the
    // connection is marked done.
    const ssize_t n = ::send(connection.fd, connection.output.data() + connection.sent,
                             connection.output.size() - connection.sent, MSG_NOSIGNAL);
    if (n > 0) {
      connection.sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else {
      connection.done = true;  // the browser went away
      return;
    }
  }
  ::shutdown(connection.fd, SHUT_WR);
  connection.done = true;
}

}  // namespace

// Each turn closes finished or expired connections, polls the rest with the listener and wake
// pipe, serves ready sockets, then accepts. It ends on a wake byte or a poll failure.
void HttpBackend::Server::run() {
  TOVREL_INFO(log_target, fmt::format("viewer: serving on http://127.0.0.1:{}/", port));
  std::vector<Connection> connections;
  std::vector<pollfd> fds;
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    // Closing first means the poll set built below holds only live connections.
    std::erase_if(connections, [&](Connection& c) {
      if (!c.done && now < c.deadline) return false;
      ::close(c.fd);
      return true;
    });
    // Slot 0 is the wake pipe and slot 1 the listener; poll ignores a negative fd, which pauses
    // accepting at `max_connections`. Connection i sits at slot i + 2.
    fds.assign({{wake_read, POLLIN, 0}, {connections.size() < max_connections ? listener : -1, POLLIN, 0}});
    auto next_deadline = now + std::chrono::hours(1);
    for (const Connection& c : connections) {
      fds.push_back({c.fd, static_cast<short>(c.output.empty() ? POLLIN : POLLOUT), 0});
      next_deadline = std::min(next_deadline, c.deadline);
    }
    // Rounding up avoids waking a millisecond before a deadline and spinning.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_deadline - now).count();
    // With no connections poll waits indefinitely, so the one-hour start value only matters as a
    // minimum seed; otherwise it wakes by the earliest deadline.
    const int ready = ::poll(fds.data(), fds.size(), connections.empty() ? -1 : static_cast<int>(wait));
    if (ready < 0 && errno == EINTR) continue;
    // A poll failure other than EINTR, or a byte on the wake pipe, ends the loop.
    if (ready < 0 || (fds[0].revents & POLLIN)) break;
    // Requests are answered one at a time, in the order their sockets are listed.
    for (std::size_t i = 0; i < connections.size(); ++i) {
      Connection& c = connections[i];
      const short events = fds[i + 2].revents;
      if (events == 0) continue;
      if (c.output.empty()) {
        read_from(c);
        if (c.done) continue;
        if (auto response = respond(c, port, *shared)) {
          c.output = std::move(*response);
          write_to(c);
        } else if (c.eof) {
          c.done = true;  // closed before its request was complete
        }
      } else {
        write_to(c);
      }
    }
    // Accepted connections are appended after the ready ones are served, so they have no poll slot
    // this turn and are first watched next time.
    if (fds[1].revents & POLLIN) {
      while (connections.size() < max_connections) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        // Only the descriptor and deadline are given; every other field takes its default.
        connections.push_back(Connection{fd, std::chrono::steady_clock::now() + connection_budget});
      }
    }
  }
  // Connections still open when the loop ends are closed without a reply.
  for (const Connection& c : connections) ::close(c.fd);
}

HttpBackend::HttpBackend(std::shared_ptr<Server> server) : server_(std::move(server)) {}

HttpBackend::~HttpBackend() { close(); }

std::uint16_t HttpBackend::port() const noexcept { return server_->port; }

// Returns at once if the thread was never started or was already joined or detached. This also
// keeps `get_future`, allowed only once, from running twice.
void HttpBackend::close() {
  if (!thread_.joinable()) return;
  const char byte = 1;
  // The pipe is non-blocking, so this write cannot hang; its result is ignored because a full pipe
  // already wakes the loop.
  [[maybe_unused]] const ssize_t ignored = ::write(server_->wake_write, &byte, 1);
  auto finished = server_->finished.get_future();
  if (finished.wait_for(std::chrono::seconds(2)) == std::future_status::ready) {
    thread_.join();
  } else {
    TOVREL_WARN(log_target, "viewer: the HTTP thread did not stop within 2 s; leaving it detached");
    // The thread's lambda holds its own reference to the Server, so a detached thread keeps its
    // descriptors and promise alive.
    thread_.detach();
  }
}

// If any step fails before the thread starts, the local Server is released and its destructor
// closes every descriptor opened so far.
std::expected<std::unique_ptr<HttpBackend>, HttpStartError> start_http_backend(std::uint16_t port,
                                                                               std::shared_ptr<ViewerShared> shared) {
  auto server = std::make_shared<HttpBackend::Server>();
  server->shared = std::move(shared);
  auto os_error = [](int error) {
    return std::unexpected(HttpStartError{false, fmt::format("{} (os error {})", std::system_category().message(error), error)});
  };
  server->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (server->listener < 0) return os_error(errno);
  const int one = 1;
  ::setsockopt(server->listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(server->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return os_error(errno);
  if (::listen(server->listener, 64) != 0) return os_error(errno);
  socklen_t length = sizeof address;
  // Reads back the bound address so `port()` reports the kernel's choice when 0 was requested.
  if (::getsockname(server->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) return os_error(errno);
  server->port = ntohs(address.sin_port);
  int wake[2];
  // Non-blocking so that `close` can write to it without blocking.
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return os_error(errno);
  server->wake_read = wake[0];
  server->wake_write = wake[1];
  auto backend = std::make_unique<HttpBackend>(server);
  try {
    backend->thread_ = std::thread([server] {
      server->run();
      server->finished.set_value();
    });
    // Named from here so the name is in place when open returns (Linux keeps 15 bytes).
    ::pthread_setname_np(backend->thread_.native_handle(), "tovrel-viewer-h");
  } catch (const std::system_error&) {
    // `spawn_failed` is set only here, separating this failure from the socket failures above.
    return std::unexpected(HttpStartError{true, "spawn tovrel-viewer http thread"});
  }
  return backend;
}

}  // namespace tovrel::viewer
