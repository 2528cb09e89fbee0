// `Av1Encoder`: the AV1 encoder (rav1e) as the recorder uses it: one context configured for
// fast, low-latency constant-quantizer encoding of 8-bit 4:2:0 frames, fed I420 planes and
// polled for packets. Owned and used by one thread; rav1e may run its own workers inside.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <rav1e/rav1e.h>

#include "video/i420_planes.hpp"
#include "video/video_error.hpp"

namespace tovrel::video {

inline constexpr const char* kEncoderName = "rav1e";

// The encoder's 0–255 quantizer for a 0–100 quality: 100 − quality in percent of 255 (0
// counts as 1, above 100 as 100).
std::uint8_t quantizer_for_quality(std::uint8_t quality);

struct EncoderSettings {
  std::uint32_t width;   // even
  std::uint32_t height;  // even
  std::uint32_t fps;     // at least 1
  std::uint8_t quantizer;
};

class Av1Encoder {
 public:
  // A refused configuration reads "rav1e context: <what was refused>".
  static std::expected<Av1Encoder, VideoError> create(const EncoderSettings& settings);

  Av1Encoder(Av1Encoder&&) noexcept = default;
  Av1Encoder& operator=(Av1Encoder&&) noexcept = default;
  ~Av1Encoder();

  // Submits one frame of the configured size; a refusal gives the status name.
  std::expected<void, std::string> send_frame(const I420Planes& planes);
  // Signals the end of the stream: polling then delivers the rest and ends in LimitReached.
  void flush();

  struct PacketDeleter {
    void operator()(RaPacket* packet) const;
  };
  using Packet = std::unique_ptr<RaPacket, PacketDeleter>;

  enum class PollKind { Packet, NeedMoreData, Encoded, LimitReached, Failure };
  struct Poll {
    PollKind kind;
    Packet packet;       // set for PollKind::Packet
    const char* status;  // the status name, for every kind but Packet
  };
  Poll poll();

  static std::span<const std::uint8_t> packet_bytes(const Packet& packet);
  static bool is_key_frame(const Packet& packet);

  // The 4-byte AV1CodecConfigurationRecord of the configured sequence (the av1C payload).
  std::vector<std::uint8_t> codec_configuration() const;

 private:
  struct ContextDeleter {
    void operator()(RaContext* context) const;
  };
  explicit Av1Encoder(RaContext* context) : context_(context) {}

  std::unique_ptr<RaContext, ContextDeleter> context_;
};

}  // namespace tovrel::video
