// The state the viewer shares with its backends' threads (key thread, HTTP thread): the
// latest encoded frame, the HUD record, the source labels and selection, and the quit and
// skip requests. Held by shared_ptr; every lock is held only for a copy or a replacement.
// Lock order where two are held: sources, then HUD.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovrel::viewer {

// The HUD record; zero, the empty outcome and seed -1 are its "not applicable" values.
struct HudState {
  std::string outcome;
  std::int64_t step = 0;
  double reward = 0.0;
  double fps = 0.0;  // the viewer's own draw rate, never the caller's
  double model_ms = 0.0;
  double env_ms = 0.0;
  double sps = 0.0;
  double elapsed_s = 0.0;
  std::int64_t episode = 0;
  std::int64_t episodes = 0;
  std::int64_t seed = -1;
  std::int64_t chunk_pos = 0;
  std::int64_t chunk_len = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

enum class ImageFormat { Jpeg, Png };

const char* content_type(ImageFormat format);

struct ViewerShared {
  explicit ViewerShared(ImageFormat format) : content_type(viewer::content_type(format)) {}

  const char* const content_type;

  std::mutex frame_mutex;
  std::vector<std::uint8_t> frame;  // the latest frame encoded for HTTP; empty until one

  std::mutex hud_mutex;
  HudState hud;

  std::mutex sources_mutex;
  std::vector<std::string> sources;

  // May exceed the last index for a moment (set_sources stores it after the list): readers
  // check it against the list.
  std::atomic<std::uint64_t> selected{0};
  std::atomic<bool> quit{false};
  std::atomic<bool> skip{false};

  HudState hud_copy() {
    std::lock_guard lock(hud_mutex);
    return hud;
  }
  std::vector<std::string> sources_copy() {
    std::lock_guard lock(sources_mutex);
    return sources;
  }
  std::size_t source_count() {
    std::lock_guard lock(sources_mutex);
    return sources.size();
  }
};

}  // namespace tovrel::viewer
