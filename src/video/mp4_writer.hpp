// `Mp4Writer`: the MP4 file of one AV1 recording, written as packets arrive. The header and
// an mdat of unknown size go out at create; packets stream into the mdat through one 8 KiB
// buffer; finish appends the moov (sample table, av1C) and patches the mdat size, the file's
// only seek. Until finish the file holds no moov. Owned and used by one thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "video/video_error.hpp"

namespace tovrel::video {

struct SampleRecord {
  std::uint32_t size;  // the packet's byte count, truncated to 32 bits
  bool is_key;
};

class Mp4Writer {
 public:
  static std::expected<Mp4Writer, VideoError> create(const std::string& path);

  Mp4Writer(Mp4Writer&& other) noexcept;
  Mp4Writer& operator=(Mp4Writer&&) = delete;
  Mp4Writer(const Mp4Writer&) = delete;
  // A writer dropped unfinished writes out its buffer (errors ignored) and closes the file.
  ~Mp4Writer();

  // Closes the file and removes it: a recording that ended before its first sample holds
  // only the header, which no player opens. The writer is spent afterwards.
  void discard();

  std::expected<void, VideoError> append_sample(std::span<const std::uint8_t> packet, bool is_key);
  std::size_t sample_count() const { return samples_.size(); }

  // Writes the moov and completes the file; the writer is spent afterwards. The stored
  // size is the requested one rounded down to even.
  std::expected<void, VideoError> finish(std::span<const std::uint8_t> codec_configuration, std::uint32_t width,
                                         std::uint32_t height, std::uint32_t fps);

  // The moov box for a sample table (exposed for the layout tests).
  static std::vector<std::uint8_t> build_moov(std::span<const SampleRecord> samples,
                                              std::span<const std::uint8_t> codec_configuration,
                                              std::uint32_t width, std::uint32_t height, std::uint32_t fps);

 private:
  Mp4Writer(int fd, std::string path);

  std::expected<void, VideoError> write(std::span<const std::uint8_t> bytes);
  std::expected<void, VideoError> flush();
  std::expected<void, VideoError> write_all(std::span<const std::uint8_t> bytes);

  int fd_;
  std::string path_;
  std::vector<std::uint8_t> buffer_;  // capacity 8192, reserved once
  std::vector<SampleRecord> samples_;
  std::uint64_t media_bytes_ = 0;
};

}  // namespace tovrel::video
