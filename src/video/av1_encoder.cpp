/*
 * Wraps the rav1e C interface. create fills a configuration with the settings and fixed encoding
 * choices, then turns it into a context. send_frame copies I420 planes into a rav1e frame, flush
 * marks the end of input, and poll maps each receive status onto a PollKind. Every rav1e object is
 * held by a unique_ptr whose deleter calls the matching unref, so early returns release it.
 */
#include "video/av1_encoder.hpp"

#include <fmt/format.h>

namespace tovrel::video {
namespace {

struct ConfigDeleter {
  void operator()(RaConfig* config) const { rav1e_config_unref(config); }
};
struct FrameDeleter {
  void operator()(RaFrame* frame) const { rav1e_frame_unref(frame); }
};
struct DataDeleter {
  void operator()(RaData* data) const { rav1e_data_unref(data); }
};

// The C interface only says that a context could not be made; these are the limits it
// checks on what we set, in its own words, so the caller learns which one was hit.
std::string describe_refused(const EncoderSettings& settings) {
  // The first side outside 16–65535 is named with its value, and any other refusal falls back to a
  // generic message.
  for (auto [name, side] : {std::pair{"width", settings.width}, std::pair{"height", settings.height}}) {
    if (side < 16 || side > 65535) return fmt::format("invalid {} {} (expected >= 16, <= 65535)", name, side);
  }
  return "invalid configuration";
}

}  // namespace

// Gives percent = 100 − quality, with 0 treated like 1 and anything above 100 like 100. Quality 75
// gives 25 · 255 / 100 = 63 after integer division, 100 gives 0, and 0 gives 252.
std::uint8_t quantizer_for_quality(std::uint8_t quality) {
  const unsigned percent = quality == 0 ? 99u : quality > 100 ? 0u : 100u - quality;
  return static_cast<std::uint8_t>(percent * 255 / 100);
}

void Av1Encoder::ContextDeleter::operator()(RaContext* context) const { rav1e_context_unref(context); }
void Av1Encoder::PacketDeleter::operator()(RaPacket* packet) const { rav1e_packet_unref(packet); }

Av1Encoder::~Av1Encoder() = default;

std::expected<Av1Encoder, VideoError> Av1Encoder::create(const EncoderSettings& settings) {
  std::unique_ptr<RaConfig, ConfigDeleter> config(rav1e_config_default());
  // Every refusal is prefixed "rav1e context: " through VideoError::message.
  auto refused = [&](std::string what) {
    return std::unexpected(VideoError::message(fmt::format("{} context: {}", kEncoderName, what)));
  };
  if (!config) return refused("out of memory");
  // Everything not set here keeps rav1e's default, thread use included: 8-bit samples, no
  // colour description or timing info in the bitstream, constant quantizer, automatic tiles.
  const std::pair<const char*, int> integers[] = {
      {"width", static_cast<int>(settings.width)},
      {"height", static_cast<int>(settings.height)},
      {"speed", 10},
      {"min_key_frame_interval", 0},
      {"key_frame_interval", 150},
      {"quantizer", settings.quantizer},
  };
  for (auto [key, value] : integers) {
    // A negative return means the key or value was refused, and the message names both.
    if (rav1e_config_parse_int(config.get(), key, value) < 0) return refused(fmt::format("invalid {} {}", key, value));
  }
  // No frame reordering: every packet is one shown frame, in order.
  if (rav1e_config_parse(config.get(), "low_latency", "true") < 0) return refused("invalid low_latency true");
  // One tick of the time base is one frame, so fps must be at least 1, as EncoderSettings
  // requires.
  rav1e_config_set_time_base(config.get(), RaRational{1, settings.fps});
  if (rav1e_config_set_pixel_format(config.get(), 8, RA_CHROMA_SAMPLING_CS420, RA_CHROMA_SAMPLE_POSITION_UNKNOWN,
                                    RA_PIXEL_RANGE_LIMITED) < 0) {
    return refused("invalid pixel format");
  }
  RaContext* context = rav1e_context_new(config.get());
  // A null context has no reason attached, so the settings are checked again here to name the
  // limit that was hit.
  if (context == nullptr) return refused(describe_refused(settings));
  return Av1Encoder(context);
}

std::expected<void, std::string> Av1Encoder::send_frame(const I420Planes& planes) {
  // A fresh frame is made for each call and unreferenced on every return.
  std::unique_ptr<RaFrame, FrameDeleter> frame(rav1e_frame_new(context_.get()));
  if (!frame) return std::unexpected(std::string("frame allocation failed"));
  const auto chroma_width = static_cast<std::ptrdiff_t>(planes.chroma_width());
  // The stride passed equals the plane width with one byte per sample, so each plane must be
  // tightly packed.
  rav1e_frame_fill_plane(frame.get(), 0, planes.y().data(), planes.y().size(), planes.luma_width(), 1);
  rav1e_frame_fill_plane(frame.get(), 1, planes.u().data(), planes.u().size(), chroma_width, 1);
  rav1e_frame_fill_plane(frame.get(), 2, planes.v().data(), planes.v().size(), chroma_width, 1);
  RaEncoderStatus status = rav1e_send_frame(context_.get(), frame.get());
  if (status != RA_ENCODER_STATUS_SUCCESS) return std::unexpected(std::string(rav1e_status_to_str(status)));
  return {};
}

// A null frame is rav1e's end-of-stream signal, and its returned status is ignored.
void Av1Encoder::flush() { (void)rav1e_send_frame(context_.get(), nullptr); }

Av1Encoder::Poll Av1Encoder::poll() {
  RaPacket* raw = nullptr;
  RaEncoderStatus status = rav1e_receive_packet(context_.get(), &raw);
  // The packet is owned at once, so it is released even when the status is not success.
  Packet packet(raw);
  const char* name = rav1e_status_to_str(status);
  switch (status) {
    case RA_ENCODER_STATUS_SUCCESS:
      if (packet) return {PollKind::Packet, std::move(packet), name};
      // A success status without a packet is treated as a failure.
      return {PollKind::Failure, nullptr, name};
    case RA_ENCODER_STATUS_NEED_MORE_DATA: return {PollKind::NeedMoreData, nullptr, name};
    case RA_ENCODER_STATUS_ENCODED: return {PollKind::Encoded, nullptr, name};
    case RA_ENCODER_STATUS_LIMIT_REACHED: return {PollKind::LimitReached, nullptr, name};
    default: return {PollKind::Failure, nullptr, name};
  }
}

// The packet must be non-null, and the span is valid only while the packet lives.
std::span<const std::uint8_t> Av1Encoder::packet_bytes(const Packet& packet) { return {packet->data, packet->len}; }

bool Av1Encoder::is_key_frame(const Packet& packet) { return packet->frame_type == RA_FRAME_TYPE_KEY; }

std::vector<std::uint8_t> Av1Encoder::codec_configuration() const {
  std::unique_ptr<RaData, DataDeleter> data(rav1e_container_sequence_header(context_.get()));
  // An empty vector when rav1e returns no sequence header.
  if (!data) return {};
  return {data->data, data->data + data->len};
}

}  // namespace tovrel::video
