/*
 * Checks the bytes Mp4Writer puts on disk by recording packets with the record helper and walking
 * the result with Mp4File. The expected layout is ftyp, then an mdat with a 64-bit size and the
 * samples back to back from offset 48, then a moov written by finish. Other tests pin how the
 * sample tables grow, what an unfinished writer leaves behind and the error when the file cannot
 * be created.
 */
#include "video/mp4_writer.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "video/mp4_box_reader.hpp"
#include "video/scratch_directory.hpp"

namespace tovrel::video {
namespace {

using testing::Mp4File;
using testing::read_file;
using testing::ScratchDirectory;

// Four configuration bytes handed to finish; the layout test expects them unchanged at the start
// of the av1C body.
const std::vector<std::uint8_t> kAv1C = {0x81, 0x1F, 0x0C, 0x00};

// Each packet is filled with its 1-based position (1, 2, 3, ...) so a test can tell where every
// sample landed; finish gets the configuration, the frame size and the frame rate.
Mp4File record(const std::string& path, const std::vector<std::pair<std::size_t, bool>>& packets,
               std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
  auto writer = Mp4Writer::create(path);
  EXPECT_TRUE(writer.has_value());
  std::uint8_t fill = 0;
  for (auto [size, key] : packets) {
    std::vector<std::uint8_t> packet(size, ++fill);
    EXPECT_TRUE(writer->append_sample(packet, key).has_value());
  }
  EXPECT_TRUE(writer->finish(kAv1C, width, height, fps).has_value());
  return Mp4File(read_file(path));
}

TEST(Mp4Writer, OneKeyPacketGivesTheExactLayout) {
  ScratchDirectory dir;
  Mp4File file = record(dir.file("one.mp4"), {{1000, true}}, 641, 481, 30);
  const auto& bytes = file.bytes();
  // 32 bytes of ftyp, a 16-byte mdat header, the 1000-byte sample and a 626-byte moov.
  ASSERT_EQ(bytes.size(), 48u + 1000 + 626);

  // The mdat's 32-bit size holds 1, which means its real size follows as a 64-bit largesize at
  // offset 40.
  const std::string header("\0\0\0\x20" "ftyp" "isom" "\0\0\2\0" "isomiso2av01mp41" "\0\0\0\1" "mdat", 40);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 40), header);
  // 16 header bytes plus the 1000-byte sample.
  EXPECT_EQ(file.u(40, 8), 1016u);
  EXPECT_EQ(bytes[48], 1);
  EXPECT_EQ(bytes[48 + 999], 1);

  // Every box where the layout puts it, with its size.
  const std::pair<const char*, std::uint64_t> sizes[] = {
      {"moov", 626}, {"moov/mvhd", 108}, {"moov/trak", 510}, {"moov/trak/tkhd", 92}, {"moov/trak/mdia", 410},
      {"moov/trak/mdia/mdhd", 32}, {"moov/trak/mdia/hdlr", 45}, {"moov/trak/mdia/minf", 325},
      {"moov/trak/mdia/minf/vmhd", 20}, {"moov/trak/mdia/minf/dinf", 36}, {"moov/trak/mdia/minf/dinf/dref", 28},
      {"moov/trak/mdia/minf/dinf/dref/url ", 12}, {"moov/trak/mdia/minf/stbl", 261},
      {"moov/trak/mdia/minf/stbl/stsd", 133}, {"moov/trak/mdia/minf/stbl/stsd/av01", 117},
      {"moov/trak/mdia/minf/stbl/stsd/av01/av1C", 12}, {"moov/trak/mdia/minf/stbl/stsd/av01/colr", 19},
      {"moov/trak/mdia/minf/stbl/stts", 24}, {"moov/trak/mdia/minf/stbl/stsc", 28},
      {"moov/trak/mdia/minf/stbl/stsz", 24}, {"moov/trak/mdia/minf/stbl/co64", 24},
      {"moov/trak/mdia/minf/stbl/stss", 20}};
  for (auto [path, size] : sizes) {
    auto box = file.find(path);
    ASSERT_TRUE(box.has_value()) << path;
    EXPECT_EQ(box->size, size) << path;
  }
  // The moov follows the media: 48 + 1000 = 1048.
  EXPECT_EQ(file.find("moov")->offset, 1048u);

  // Reads a big-endian value at a byte offset inside a box's body; the body begins right after the
  // box header, so for full boxes these offsets count the version and flags.
  auto field = [&](const char* path, std::size_t at, int width) {
    return file.u(file.find(path)->body_offset + at, width);
  };
  // The timescale equals the frame rate and each sample lasts one tick, so one sample gives a
  // duration of 1.
  EXPECT_EQ(field("moov/mvhd", 12, 4), 30u);  // timescale
  EXPECT_EQ(field("moov/mvhd", 16, 4), 1u);   // duration
  EXPECT_EQ(field("moov/mvhd", 104 - 8, 4), 2u);  // next_track_ID
  EXPECT_EQ(field("moov/trak/tkhd", 20, 4), 1u);  // duration
  // The 641×481 input is written as 640×480 in 16.16 form: 0x0280 = 640 and 0x01E0 = 480, each
  // shifted left 16 bits.
  EXPECT_EQ(field("moov/trak/tkhd", 76, 4), 0x02800000u);
  EXPECT_EQ(field("moov/trak/tkhd", 80, 4), 0x01E00000u);
  EXPECT_EQ(field("moov/trak/mdia/mdhd", 12, 4), 30u);
  EXPECT_EQ(field("moov/trak/mdia/mdhd", 16, 4), 1u);
  EXPECT_EQ(field("moov/trak/mdia/mdhd", 20, 2), 0x55C4u);
  // The sample entry carries the same cropped sides as plain 16-bit values.
  EXPECT_EQ(field("moov/trak/mdia/minf/stbl/stsd/av01", 24, 2), 640u);
  EXPECT_EQ(field("moov/trak/mdia/minf/stbl/stsd/av01", 26, 2), 480u);
  EXPECT_EQ(field("moov/trak/mdia/minf/stbl/stsd/av01/av1C", 0, 4), 0x811F0C00u);
  EXPECT_EQ(field("moov/trak/mdia/minf/stbl/stsd/av01/colr", 0, 4), 0x6E636C78u);  // "nclx"
  EXPECT_EQ(field("moov/trak/mdia/minf/stbl/stsd/av01/colr", 4, 6), 0x000600060006u);
  // A single stts entry: one sample with a delta of 1 tick.
  EXPECT_EQ(field("moov/trak/mdia/minf/stbl/stts", 4, 4), 1u);
  EXPECT_EQ(field("moov/trak/mdia/minf/stbl/stts", 8, 8), 0x0000000100000001u);
  EXPECT_EQ(field("moov/trak/mdia/minf/stbl/stsc", 4, 8), 0x0000000100000001u);  // one entry: first chunk 1
  EXPECT_EQ(field("moov/trak/mdia/minf/stbl/stsc", 12, 8), 0x0000000100000001u);  // 1 sample, description 1
  EXPECT_EQ(field("moov/trak/mdia/minf/stbl/stsz", 8, 4), 1u);
  EXPECT_EQ(field("moov/trak/mdia/minf/stbl/stsz", 12, 4), 1000u);
  // The single chunk starts at the first sample, right after the 48 header bytes.
  EXPECT_EQ(field("moov/trak/mdia/minf/stbl/co64", 8, 8), 48u);
  EXPECT_EQ(field("moov/trak/mdia/minf/stbl/stss", 4, 8), 0x0000000100000001u);
}

// Key numbers are the 1-based positions of the key packets; a recording without any key packet
// still gets an stss, just with no entries.
TEST(Mp4Writer, SampleTableListsEverySizeAndOnlyTheKeySamples) {
  struct Case {
    std::vector<std::pair<std::size_t, bool>> packets;
    std::vector<std::uint32_t> key_numbers;
  };
  const Case cases[] = {
      {{{10, true}, {3, false}, {7, false}}, {1}},
      {{{10, true}, {3, false}, {9000, true}, {1, false}, {20000, true}}, {1, 3, 5}},
      {{{5, false}, {6, false}}, {}},
  };
  ScratchDirectory dir;
  for (const Case& c : cases) {
    Mp4File file = record(dir.file("table.mp4"), c.packets, 64, 48, 25);
    const std::uint64_t n = c.packets.size(), k = c.key_numbers.size();
    std::uint64_t media = 0;
    for (auto [size, key] : c.packets) media += size;
    auto top = file.top_level();
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(top[1].type, "mdat");
    EXPECT_EQ(top[1].size, 16 + media);
    EXPECT_EQ(top[2].type, "moov");
    EXPECT_EQ(top[2].offset, 48 + media);
    // 618 bytes of fixed moov content plus one 4-byte stsz entry per sample and one 4-byte stss
    // entry per key sample; one sample that is a key gives the 626 of the layout test.
    EXPECT_EQ(top[2].size, 618 + 4 * n + 4 * k);
    EXPECT_EQ(file.bytes().size(), 48 + media + 618 + 4 * n + 4 * k);

    auto stsz = *file.find("moov/trak/mdia/minf/stbl/stsz");
    ASSERT_EQ(file.u(stsz.body_offset + 8, 4), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(file.u(stsz.body_offset + 12 + 4 * i, 4), c.packets[i].first);
    auto stss = *file.find("moov/trak/mdia/minf/stbl/stss");
    ASSERT_EQ(file.u(stss.body_offset + 4, 4), k);
    for (std::size_t i = 0; i < k; ++i) EXPECT_EQ(file.u(stss.body_offset + 8 + 4 * i, 4), c.key_numbers[i]);
    // Both the movie duration and the stts sample count equal the number of samples, since each
    // sample is one tick.
    EXPECT_EQ(file.u(file.find("moov/mvhd")->body_offset + 16, 4), n);
    EXPECT_EQ(file.u(file.find("moov/trak/mdia/minf/stbl/stts")->body_offset + 8, 4), n);
    // The samples sit back to back from offset 48 in the order they were appended.
    std::size_t at = 48;
    std::uint8_t fill = 0;
    for (auto [size, key] : c.packets) {
      ++fill;
      EXPECT_EQ(file.bytes()[at], fill);
      EXPECT_EQ(file.bytes()[at + size - 1], fill);
      at += size;
    }
  }
}

// Without finish, the mdat's largesize stays 0 and no moov follows, but the header and every
// appended sample reach the disk once the writer is dropped.
TEST(Mp4Writer, AnUnfinishedFileKeepsItsHeaderAndMediaButNoMovie) {
  ScratchDirectory dir;
  const std::string path = dir.file("unfinished.mp4");
  {
    auto writer = Mp4Writer::create(path);
    ASSERT_TRUE(writer.has_value());
    // Small packets stay in the 8 KiB buffer; a large one pushes the buffer out.
    ASSERT_TRUE(writer->append_sample(std::vector<std::uint8_t>(100, 7), true).has_value());
    // Even the 48 header bytes are still held in the buffer after the first small sample.
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    ASSERT_TRUE(writer->append_sample(std::vector<std::uint8_t>(10000, 9), false).has_value());
    auto on_disk = read_file(path);
    // The 10000-byte sample pushes out the buffered header and first sample along with itself.
    ASSERT_EQ(on_disk.size(), 48u + 100 + 10000);
    EXPECT_EQ(testing::big_endian(on_disk, 40, 8), 0u);
    ASSERT_TRUE(writer->append_sample(std::vector<std::uint8_t>(5, 3), false).has_value());
  }
  auto bytes = read_file(path);
  // Dropping the writer flushes the last 5 buffered bytes without adding a moov.
  ASSERT_EQ(bytes.size(), 48u + 100 + 10000 + 5);
  EXPECT_EQ(testing::big_endian(bytes, 40, 8), 0u);
  EXPECT_EQ(bytes.back(), 3);
}

// The error carries the system's message and its number, 2 for a missing path.
TEST(Mp4Writer, CreateInAMissingDirectoryGivesTheSystemError) {
  ScratchDirectory dir;
  auto writer = Mp4Writer::create(dir.file("missing/out.mp4"));
  ASSERT_FALSE(writer.has_value());
  EXPECT_TRUE(writer.error().is_os_error());
  EXPECT_EQ(writer.error().to_string(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tovrel::video
