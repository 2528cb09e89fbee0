// `EncoderState`: everything the encoder thread owns for one recording (the rav1e context,
// the MP4 file, the reused I420 planes) and the loop that thread runs. Touched only by the
// encoder thread once the recording has started.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "video/av1_encoder.hpp"
#include "video/frame_queue.hpp"
#include "video/i420_planes.hpp"
#include "video/mp4_writer.hpp"
#include "video/video_error.hpp"
#include "video/video_writer.hpp"

namespace tovrel::video {

class EncoderState {
 public:
  EncoderState(Av1Encoder encoder, Mp4Writer file, std::uint32_t width, std::uint32_t height, std::uint32_t fps);

  // Takes frames until the queue is closed and empty, then completes the file, or removes it
  // when no frame was recorded (a header alone is no video). After the first error further
  // frames are taken and dropped unencoded, the file is left without a movie header and the
  // error is the result.
  std::expected<RecordingSummary, VideoError> run(FrameQueue& queue);

 private:
  std::expected<void, VideoError> encode_frame(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                               std::uint32_t height, std::uint32_t channels);
  std::expected<void, VideoError> drain_packets(bool flushing);
  std::expected<RecordingSummary, VideoError> finalize();

  Av1Encoder encoder_;
  Mp4Writer file_;
  std::uint32_t width_;  // as requested, not rounded
  std::uint32_t height_;
  std::uint32_t fps_;
  I420Planes planes_;
};

}  // namespace tovrel::video
