// `VideoWriter`: records raw frames as AV1 video in an MP4 file. The caller's thread only
// queues frames (at most three wait; a full queue blocks write_frame); the encoder thread
// "tovrel-av1-encode" converts them to YUV 4:2:0, encodes them with rav1e and streams the
// packets to the file. Frame errors are found by the encoder thread and reported by finish.
// Dropping an unfinished writer closes the queue and joins the thread, which completes the
// file from the frames it was given. The encoder thread never touches Python. One owner
// thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "video/video_error.hpp"

namespace tovrel::video {

class FrameQueue;
struct EncoderOutcome;

struct RecordingSummary {
  std::uint32_t frame_count;  // one per encoded packet
  std::uint32_t width;        // the requested sides rounded down to even
  std::uint32_t height;

  friend bool operator==(const RecordingSummary&, const RecordingSummary&) = default;
};

class VideoWriter {
 public:
  // Validates the size, configures the encoder, creates the file and starts the encoder
  // thread. No file is created when the size or the encoder configuration is refused.
  static std::expected<VideoWriter, VideoError> open(const std::string& path, std::uint32_t width,
                                                     std::uint32_t height, std::uint32_t fps, std::uint8_t quality);

  VideoWriter(VideoWriter&& other) noexcept;
  VideoWriter& operator=(VideoWriter&&) = delete;
  VideoWriter(const VideoWriter&) = delete;
  ~VideoWriter();

  // Queues one HWC frame (1, 3 or 4 channels of 8 bits) of the recording's size, waiting
  // while three frames are queued.
  std::expected<void, VideoError> write_frame(std::vector<std::uint8_t>&& pixels, std::uint32_t width,
                                              std::uint32_t height, std::uint32_t channels);

  // Closes the queue, waits for the encoder thread to complete the file and returns what it
  // recorded, or the recording's first error. Any later call fails.
  std::expected<RecordingSummary, VideoError> finish();

 private:
  VideoWriter(std::shared_ptr<FrameQueue> queue, std::shared_ptr<EncoderOutcome> outcome, std::thread thread);

  std::expected<RecordingSummary, VideoError> join();

  std::shared_ptr<FrameQueue> queue_;  // null once the sender has closed
  std::shared_ptr<EncoderOutcome> outcome_;
  std::thread thread_;
};

}  // namespace tovrel::video
