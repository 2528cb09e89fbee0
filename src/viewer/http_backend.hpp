// The HTTP backend: a page on the IPv4 loopback interface that polls the latest frame, the
// HUD and the source list, with buttons to pick the source and end the episode. One thread,
// "tovrel-viewer-h", watches every open connection and answers requests one at a time; each
// connection closes after its response, and one that stays silent (a browser's preconnect)
// or stalls delays no other and is dropped after 5 s. Only
// requests whose Host names the loopback host and this port are answered, so another site
// open in the browser cannot reach the routes through DNS rebinding.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "viewer/viewer_shared.hpp"

namespace tovrel::viewer {

struct HttpResponse {
  int status = 200;
  std::string content_type;
  std::string body;
};

// Dispatch on the request URL alone: "/", "/frame", "/sources.json", "/select?i=N",
// "/hud.json", "/skip"; anything else is 404 "not found". Paths compare exactly.
HttpResponse route_viewer_request(std::string_view url, ViewerShared& shared);

// The compact JSON bodies, keys in alphabetical order; floats in their shortest round-trip
// form with a point ("0.0"), null when not finite.
std::string hud_json(const HudState& hud);
std::string sources_json(const std::vector<std::string>& sources, std::uint64_t selected);

// Whether a Host header value names this server: 127.0.0.1, localhost or [::1], with the
// port (which may be left out only when it is 80).
bool is_loopback_host_header(std::string_view host, std::uint16_t port);

// The page served at "/".
std::string_view viewer_page_html();

struct HttpStartError {
  bool spawn_failed = false;  // else binding failed
  std::string text;           // the operating system's text, or the spawn message
};

class HttpBackend {
 public:
  struct Server;

  explicit HttpBackend(std::shared_ptr<Server> server);
  ~HttpBackend();
  HttpBackend(const HttpBackend&) = delete;
  HttpBackend& operator=(const HttpBackend&) = delete;

  // The bound port (the ephemeral one when 0 was asked for).
  std::uint16_t port() const noexcept;
  // Wakes the server thread and joins it; a thread that has not ended after 2 s (it
  // never should: its one wait also watches the wake-up) is detached with a warning.
  void close();

 private:
  friend std::expected<std::unique_ptr<HttpBackend>, HttpStartError> start_http_backend(
      std::uint16_t port, std::shared_ptr<ViewerShared> shared);
  std::shared_ptr<Server> server_;
  std::thread thread_;
};

// Binds 127.0.0.1:port and starts the thread.
std::expected<std::unique_ptr<HttpBackend>, HttpStartError> start_http_backend(std::uint16_t port,
                                                                               std::shared_ptr<ViewerShared> shared);

}  // namespace tovrel::viewer
