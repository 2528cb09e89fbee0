/*
 * Drives one recording. run takes frames off the queue, converts each into the reused planes_
 * buffer, sends it to the encoder and appends every ready packet to the MP4 file. When the queue
 * closes, it flushes and drains the encoder and finishes the file. After the first failure, later
 * frames are received but dropped, and the error is returned only once the queue ends.
 */
#include "video/encoder_state.hpp"

#include <fmt/format.h>

#include <optional>

#include "base/checked.hpp"

namespace tovrel::video {
namespace {

// How many empty polls in a row a flushing encoder may answer before it counts as stuck.
constexpr int kMaxEmptyPollsWhileFlushing = 100000;

// what and detail are appended directly after "rav1e", so what starts with a space, as in "
// receive: ".
VideoError encoder_error(std::string_view what, std::string_view detail = {}) {
  return VideoError::message(fmt::format("{}{}{}", kEncoderName, what, detail));
}

}  // namespace

EncoderState::EncoderState(Av1Encoder encoder, Mp4Writer file, std::uint32_t width, std::uint32_t height,
                           std::uint32_t fps)
    : encoder_(std::move(encoder)),
      file_(std::move(file)),
      width_(width),
      height_(height),
      fps_(fps),
      planes_(width, height) {}

std::expected<RecordingSummary, VideoError> EncoderState::run(FrameQueue& queue) {
  std::optional<VideoError> failure;
  while (std::optional<FrameMessage> frame = queue.receive()) {
    // Frames that arrive after a failure are discarded, but receiving continues until the queue
    // reports its end.
    if (failure) continue;
    auto encoded = encode_frame(frame->pixels, frame->width, frame->height, frame->channels);
    if (!encoded) failure = std::move(encoded.error());
  }
  if (failure) return std::unexpected(std::move(*failure));
  return finalize();
}

std::expected<void, VideoError> EncoderState::encode_frame(std::span<const std::uint8_t> pixels,
                                                           std::uint32_t width, std::uint32_t height,
                                                           std::uint32_t channels) {
  // The size is fixed at construction, so every frame must match the first configuration exactly.
  if (width != width_ || height != height_) {
    return std::unexpected(VideoError::message(
        fmt::format("frame size changed mid-recording: expected {}x{}, got {}x{}", width_, height_, width, height)));
  }
  std::optional<std::uint64_t> need;
  // need stays empty for any other channel count, and also when width × height × channels
  // overflows 64 bits. A 640×480×3 frame needs 921600 bytes.
  if (channels == 1 || channels == 3 || channels == 4) {
    need = checked_mul<std::uint64_t>(std::uint64_t{width} * height, channels);
  }
  if (!need) return std::unexpected(VideoError::message("frame is not a 1/3/4-channel HWC image"));
  // A longer buffer is accepted, and bytes past need are ignored.
  if (pixels.size() < *need) {
    // A short buffer is usually a wrong channel count or size passed with the frame: the
    // byte counts show which.
    return std::unexpected(VideoError::message(
        fmt::format("frame is not a 1/3/4-channel HWC image: expected {} bytes for {}x{} with {} channels, got {}",
                    *need, width, height, channels, pixels.size())));
  }
  planes_.fill_from_hwc(pixels.data(), channels);
  if (auto sent = encoder_.send_frame(planes_); !sent) {
    return std::unexpected(encoder_error(" send_frame: ", sent.error()));
  }
  return drain_packets(false);
}

// Packets are written as they arrive and reset the empty-poll count. Without flushing,
// NeedMoreData or Encoded ends the drain so the next frame can be sent. While flushing, polling
// continues until LimitReached, a failure, or 100000 empty polls in a row.
std::expected<void, VideoError> EncoderState::drain_packets(bool flushing) {
  int empty_polls = 0;
  for (;;) {
    Av1Encoder::Poll poll = encoder_.poll();
    switch (poll.kind) {
      case Av1Encoder::PollKind::Packet: {
        auto appended =
            file_.append_sample(Av1Encoder::packet_bytes(poll.packet), Av1Encoder::is_key_frame(poll.packet));
        if (!appended) return appended;
        empty_polls = 0;
        break;
      }
      case Av1Encoder::PollKind::NeedMoreData:
      case Av1Encoder::PollKind::Encoded:
        if (!flushing) return {};
        if (empty_polls == kMaxEmptyPollsWhileFlushing) {
          return std::unexpected(encoder_error(" did not report completion after flush"));
        }
        ++empty_polls;
        break;
      case Av1Encoder::PollKind::LimitReached: return {};
      case Av1Encoder::PollKind::Failure: return std::unexpected(encoder_error(" receive: ", poll.status));
    }
  }
}

std::expected<RecordingSummary, VideoError> EncoderState::finalize() {
  encoder_.flush();
  if (auto drained = drain_packets(true); !drained) return std::unexpected(std::move(drained.error()));
  // If no packet was written, the file is discarded instead of finished.
  if (file_.sample_count() == 0) {
    file_.discard();
    return std::unexpected(VideoError::message("no frames were recorded"));
  }
  if (auto finished = file_.finish(encoder_.codec_configuration(), width_, height_, fps_); !finished) {
    return std::unexpected(std::move(finished.error()));
  }
  // The reported size is rounded down to even, so a width of 641 is reported as 640.
  return RecordingSummary{static_cast<std::uint32_t>(file_.sample_count()), width_ & ~1u, height_ & ~1u};
}

}  // namespace tovrel::video
