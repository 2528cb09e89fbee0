#include "video/mp4_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tovrel::video {
namespace {

constexpr std::size_t kBufferBytes = 8192;
constexpr std::uint64_t kMediaOffset = 48;  // ftyp (32) + mdat header with largesize (16)
constexpr std::uint64_t kLargesizeOffset = 40;
// The moov and every box around the sample table carry 32-bit sizes; with every sample a key
// sample the moov is 618 + 8N bytes.
constexpr std::size_t kMaxSamples = (0xFFFF'FFFFull - 618) / 8;

// Big-endian box bytes built in memory: each box is opened with a zero size, which `close`
// fills in once its end is known.
class BoxBuilder {
 public:
  void u8(std::uint8_t v) { bytes_.push_back(v); }
  void u16(std::uint16_t v) { put(v, 2); }
  void u32(std::uint32_t v) { put(v, 4); }
  void u64(std::uint64_t v) { put(v, 8); }
  void zeros(std::size_t n) { bytes_.insert(bytes_.end(), n, 0); }
  void fourcc(const char (&code)[5]) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(code[i]));
  }
  void raw(std::span<const std::uint8_t> data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }

  std::size_t open(const char (&type)[5]) {
    std::size_t start = bytes_.size();
    u32(0);
    fourcc(type);
    return start;
  }
  std::size_t open_full(const char (&type)[5], std::uint8_t version, std::uint32_t flags) {
    std::size_t start = open(type);
    u8(version);
    put(flags, 3);
    return start;
  }
  void close(std::size_t start) {
    auto size = static_cast<std::uint32_t>(bytes_.size() - start);
    for (int i = 0; i < 4; ++i) bytes_[start + i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
  }

  void unity_matrix() {
    for (std::uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) u32(v);
  }

  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  void put(std::uint64_t v, int width) {
    for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) bytes_.push_back(static_cast<std::uint8_t>(v >> shift));
  }

  std::vector<std::uint8_t> bytes_;
};

std::vector<std::uint8_t> file_header() {
  BoxBuilder b;
  std::size_t ftyp = b.open("ftyp");
  b.fourcc("isom");
  b.u32(0x00000200);
  b.fourcc("isom");
  b.fourcc("iso2");
  b.fourcc("av01");
  b.fourcc("mp41");
  b.close(ftyp);
  b.u32(1);  // the size is the 64-bit largesize that follows
  b.fourcc("mdat");
  b.u64(0);  // patched at finish
  return b.take();
}

// The 1-based numbers of the key samples, ascending.
std::vector<std::uint32_t> key_sample_numbers(std::span<const SampleRecord> samples) {
  std::vector<std::uint32_t> numbers;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (samples[i].is_key) numbers.push_back(static_cast<std::uint32_t>(i + 1));
  }
  return numbers;
}

}  // namespace

std::expected<Mp4Writer, VideoError> Mp4Writer::create(const std::string& path) {
  // open() would stop at the NUL and write to another file than the one asked for.
  if (path.find('\0') != std::string::npos) return std::unexpected(VideoError::message("video path contains a NUL byte"));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(VideoError::os(errno));
  Mp4Writer writer(fd, path);
  auto header = file_header();
  if (auto written = writer.write(header); !written) return std::unexpected(written.error());
  return writer;
}

Mp4Writer::Mp4Writer(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
  buffer_.reserve(kBufferBytes);
}

Mp4Writer::Mp4Writer(Mp4Writer&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      buffer_(std::move(other.buffer_)),
      samples_(std::move(other.samples_)),
      media_bytes_(other.media_bytes_) {}

Mp4Writer::~Mp4Writer() {
  if (fd_ < 0) return;
  (void)flush();
  ::close(fd_);
}

void Mp4Writer::discard() {
  if (fd_ < 0) return;
  ::close(std::exchange(fd_, -1));
  buffer_.clear();
  // The error the caller reports is the empty recording; a file that cannot be removed
  // changes nothing about it.
  (void)::unlink(path_.c_str());
}

std::expected<void, VideoError> Mp4Writer::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(VideoError::os(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, VideoError> Mp4Writer::flush() {
  if (buffer_.empty()) return {};
  auto written = write_all(buffer_);
  // Bytes that reached the file leave the buffer either way; on a failed write the rest are
  // dropped, so a later flush does not write them out of order.
  buffer_.clear();
  return written;
}

std::expected<void, VideoError> Mp4Writer::write(std::span<const std::uint8_t> bytes) {
  if (buffer_.size() + bytes.size() > kBufferBytes) {
    if (auto flushed = flush(); !flushed) return flushed;
  }
  // A write as large as the buffer goes straight to the file.
  if (bytes.size() >= kBufferBytes) return write_all(bytes);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

std::expected<void, VideoError> Mp4Writer::append_sample(std::span<const std::uint8_t> packet, bool is_key) {
  if (samples_.size() >= kMaxSamples) {
    return std::unexpected(VideoError::message("recording too long for an MP4 sample table"));
  }
  if (auto written = write(packet); !written) return written;
  media_bytes_ += packet.size();
  samples_.push_back({static_cast<std::uint32_t>(packet.size()), is_key});
  return {};
}

std::vector<std::uint8_t> Mp4Writer::build_moov(std::span<const SampleRecord> samples,
                                                std::span<const std::uint8_t> codec_configuration,
                                                std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
  const std::uint32_t even_width = width & ~1u;
  const std::uint32_t even_height = height & ~1u;
  const auto count = static_cast<std::uint32_t>(samples.size());
  BoxBuilder b;
  std::size_t moov = b.open("moov");

  std::size_t mvhd = b.open_full("mvhd", 0, 0);
  b.u32(0);  // creation_time
  b.u32(0);  // modification_time
  b.u32(fps);
  b.u32(count);
  b.u32(0x00010000);  // rate 1.0
  b.u16(0x0100);      // volume 1.0
  b.zeros(10);
  b.unity_matrix();
  b.zeros(24);
  b.u32(2);  // next_track_ID
  b.close(mvhd);

  std::size_t trak = b.open("trak");
  std::size_t tkhd = b.open_full("tkhd", 0, 0x000007);  // enabled, in movie, in preview
  b.u32(0);
  b.u32(0);
  b.u32(1);  // track_ID
  b.u32(0);
  b.u32(count);
  b.zeros(8);
  b.u16(0);  // layer
  b.u16(0);  // alternate_group
  b.u16(0);  // volume
  b.u16(0);
  b.unity_matrix();
  b.u32(even_width << 16);
  b.u32(even_height << 16);
  b.close(tkhd);

  std::size_t mdia = b.open("mdia");
  std::size_t mdhd = b.open_full("mdhd", 0, 0);
  b.u32(0);
  b.u32(0);
  b.u32(fps);
  b.u32(count);
  b.u16(0x55C4);  // "und"
  b.u16(0);
  b.close(mdhd);

  std::size_t hdlr = b.open_full("hdlr", 0, 0);
  b.u32(0);
  b.fourcc("vide");
  b.zeros(12);
  static constexpr char kHandlerName[] = "VideoHandler";
  b.raw(std::span(reinterpret_cast<const std::uint8_t*>(kHandlerName), sizeof kHandlerName));  // with its zero
  b.close(hdlr);

  std::size_t minf = b.open("minf");
  std::size_t vmhd = b.open_full("vmhd", 0, 0x000001);
  b.u16(0);
  b.zeros(6);
  b.close(vmhd);

  std::size_t dinf = b.open("dinf");
  std::size_t dref = b.open_full("dref", 0, 0);
  b.u32(1);
  b.close(b.open_full("url ", 0, 0x000001));  // media in this file
  b.close(dref);
  b.close(dinf);

  std::size_t stbl = b.open("stbl");
  std::size_t stsd = b.open_full("stsd", 0, 0);
  b.u32(1);
  std::size_t av01 = b.open("av01");
  b.zeros(6);
  b.u16(1);  // data_reference_index
  b.u16(0);
  b.u16(0);
  b.zeros(12);
  b.u16(static_cast<std::uint16_t>(even_width));
  b.u16(static_cast<std::uint16_t>(even_height));
  b.u32(0x00480000);  // 72 dpi
  b.u32(0x00480000);
  b.u32(0);
  b.u16(1);  // frame_count
  b.zeros(32);
  b.u16(0x0018);
  b.u16(0xFFFF);
  std::size_t av1c = b.open("av1C");
  b.raw(codec_configuration);
  b.close(av1c);
  std::size_t colr = b.open("colr");
  b.fourcc("nclx");
  b.u16(6);  // BT.601 primaries, transfer and matrix: what the RGB to YUV conversion uses
  b.u16(6);
  b.u16(6);
  b.u8(0);  // limited range
  b.close(colr);
  b.close(av01);
  b.close(stsd);

  std::size_t stts = b.open_full("stts", 0, 0);
  b.u32(1);
  b.u32(count);
  b.u32(1);
  b.close(stts);

  std::size_t stsc = b.open_full("stsc", 0, 0);
  b.u32(1);
  b.u32(1);
  b.u32(count);
  b.u32(1);
  b.close(stsc);

  std::size_t stsz = b.open_full("stsz", 0, 0);
  b.u32(0);
  b.u32(count);
  for (const SampleRecord& sample : samples) b.u32(sample.size);
  b.close(stsz);

  std::size_t co64 = b.open_full("co64", 0, 0);
  b.u32(1);
  b.u64(kMediaOffset);
  b.close(co64);

  std::size_t stss = b.open_full("stss", 0, 0);
  std::vector<std::uint32_t> keys = key_sample_numbers(samples);
  b.u32(static_cast<std::uint32_t>(keys.size()));
  for (std::uint32_t number : keys) b.u32(number);
  b.close(stss);
  b.close(stbl);
  b.close(minf);
  b.close(mdia);
  b.close(trak);
  b.close(moov);
  return b.take();
}

std::expected<void, VideoError> Mp4Writer::finish(std::span<const std::uint8_t> codec_configuration,
                                                  std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
  std::vector<std::uint8_t> moov = build_moov(samples_, codec_configuration, width, height, fps);
  if (auto written = write(moov); !written) return written;
  if (auto flushed = flush(); !flushed) return flushed;
  std::uint8_t largesize[8];
  const std::uint64_t mdat_size = 16 + media_bytes_;
  for (int i = 0; i < 8; ++i) largesize[i] = static_cast<std::uint8_t>(mdat_size >> (56 - 8 * i));
  if (::lseek(fd_, static_cast<off_t>(kLargesizeOffset), SEEK_SET) < 0) return std::unexpected(VideoError::os(errno));
  if (auto written = write_all(largesize); !written) return written;
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(VideoError::os(errno));
  return {};
}

}  // namespace tovrel::video
