/*
 * Drives VideoWriter end to end. open checks the frame size and creates the file, write_frame
 * hands frames to a separate encoder thread, and finish, or dropping the writer, completes the
 * MP4. The tests read the file back with Mp4File to check samples, key frames and frame rate. They
 * also check that bad frames surface as errors only from finish, that the encoder thread has its
 * name and batch scheduling, and how the bounded FrameQueue between the two sides blocks and
 * closes.
 */
#include "video/video_writer.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support/eventually.hpp"
#include "support/process_threads.hpp"
#include "video/frame_queue.hpp"
#include "video/mp4_box_reader.hpp"
#include "video/scratch_directory.hpp"

namespace tovrel::video {
namespace {

using testing::Mp4File;
using testing::read_file;
using testing::ScratchDirectory;
using tovrel::testing::eventually;
using tovrel::testing::process_threads;

// A moving diagonal gradient: enough structure that every frame differs.
std::vector<std::uint8_t> gradient_frame(std::uint32_t width, std::uint32_t height, std::uint32_t channels, int t) {
  // The size is computed in std::size_t so that width × height × channels cannot overflow 32 bits;
  // values wrap modulo 256, and t shifts each value by 3 per frame so consecutive frames differ.
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * channels);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      for (std::uint32_t c = 0; c < channels; ++c) {
        pixels[(std::size_t{y} * width + x) * channels + c] = static_cast<std::uint8_t>(x * (c + 1) + y * 2 + t * 3);
      }
    }
  }
  return pixels;
}

// Turns a success into "<success>" so a comparison against an expected error message fails
// readably.
std::string error_text(const auto& result) { return result.has_value() ? "<success>" : result.error().to_string(); }

// Sides that are too small or above 65535 are refused first; sides that pass are cropped to even
// before the encoder's own check, which is why a height of 15 is reported as 14. No case may leave
// a file behind.
TEST(VideoWriter, OpenRefusesSizesAndEncoderSettingsWithoutCreatingAFile) {
  const struct {
    std::uint32_t width, height;
    const char* message;
  } cases[] = {
      {1, 480, "frame too small to record: 1x480"},
      {640, 0, "frame too small to record: 640x0"},
      {70000, 480, "frame too large to record: 70000x480 (max 65535 per side)"},
      {640, 65536, "frame too large to record: 640x65536 (max 65535 per side)"},
      {8, 480, "rav1e context: invalid width 8 (expected >= 16, <= 65535)"},
      {640, 15, "rav1e context: invalid height 14 (expected >= 16, <= 65535)"},
  };
  ScratchDirectory dir;
  for (const auto& c : cases) {
    const std::string path = dir.file("refused.mp4");
    auto writer = VideoWriter::open(path, c.width, c.height, 30, 60);
    EXPECT_EQ(error_text(writer), c.message);
    EXPECT_FALSE(std::filesystem::exists(path)) << c.message;
  }
  // A missing directory surfaces as the system error from creating the file.
  auto missing = VideoWriter::open(dir.file("no/such/dir.mp4"), 64, 48, 30, 60);
  EXPECT_EQ(error_text(missing), "No such file or directory (os error 2)");
}

TEST(VideoWriter, RecordsOddSizedFramesOfEveryChannelCountAsAnEvenSizedVideo) {
  ScratchDirectory dir;
  const std::string path = dir.file("odd.mp4");
  // An fps of 0 is accepted and written as 1 in the movie header.
  auto writer = VideoWriter::open(path, 65, 49, 0, 60);
  ASSERT_TRUE(writer.has_value()) << error_text(writer);
  // The channel count rotates through 3, 1 and 4 per frame, so one recording mixes all three
  // layouts.
  const std::uint32_t channel_counts[] = {3, 1, 4};
  for (int t = 0; t < 12; ++t) {
    std::uint32_t channels = channel_counts[t % 3];
    auto frame = gradient_frame(65, 49, channels, t);
    frame.push_back(0);  // a longer buffer is accepted
    ASSERT_TRUE(writer->write_frame(std::move(frame), 65, 49, channels).has_value());
  }
  auto summary = writer->finish();
  ASSERT_TRUE(summary.has_value()) << error_text(summary);
  // 12 frames at 65×49 are recorded as a 64×48 video.
  EXPECT_EQ(*summary, (RecordingSummary{12, 64, 48}));

  Mp4File file(read_file(path));
  auto top = file.top_level();
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[2].type, "moov");
  EXPECT_EQ(file.u(file.find("moov/trak/mdia/minf/stbl/stsd/av01/av1C")->body_offset, 4), 0x811F0C00u);
  EXPECT_EQ(file.u(file.find("moov/mvhd")->body_offset + 12, 4), 1u);  // fps 0 records at 1
  auto stsz = *file.find("moov/trak/mdia/minf/stbl/stsz");
  ASSERT_EQ(file.u(stsz.body_offset + 8, 4), 12u);
  std::uint64_t media = 0;
  for (int i = 0; i < 12; ++i) media += file.u(stsz.body_offset + 12 + 4 * i, 4);
  EXPECT_EQ(top[1].size, 16 + media);
  auto stss = *file.find("moov/trak/mdia/minf/stbl/stss");
  ASSERT_GE(file.u(stss.body_offset + 4, 4), 1u);
  // Which later frames are keys depends on the encoder, so only the first entry is pinned.
  EXPECT_EQ(file.u(stss.body_offset + 8, 4), 1u);  // the first frame is a key frame

  // After finish, every further call reports the writer as finished.
  EXPECT_EQ(error_text(writer->finish()), "video writer already finished");
  EXPECT_EQ(error_text(writer->write_frame(gradient_frame(65, 49, 3, 0), 65, 49, 3)), "video writer already finished");
}

// write_frame accepts malformed frames and the error surfaces only from finish; the file then
// keeps its header with an mdat size of 0 and no moov.
TEST(VideoWriter, FrameErrorsAreReportedAtFinishAndLeaveTheFileWithoutAMovie) {
  const struct {
    std::uint32_t width, height, channels;
    std::ptrdiff_t missing_bytes;
    const char* message;
  } cases[] = {
      {320, 240, 3, 0, "frame size changed mid-recording: expected 64x48, got 320x240"},
      {64, 48, 3, 1, "frame is not a 1/3/4-channel HWC image: expected 9216 bytes for 64x48 with 3 channels, got 9215"},
      {64, 48, 4, 4 * 64 * 48 - 3 * 64 * 48,
       "frame is not a 1/3/4-channel HWC image: expected 12288 bytes for 64x48 with 4 channels, got 9216"},
      {64, 48, 2, 0, "frame is not a 1/3/4-channel HWC image"},
      {64, 48, 0, 0, "frame is not a 1/3/4-channel HWC image"},
  };
  ScratchDirectory dir;
  for (const auto& c : cases) {
    const std::string path = dir.file("broken.mp4");
    auto writer = VideoWriter::open(path, 64, 48, 30, 60);
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE(writer->write_frame(gradient_frame(64, 48, 3, 0), 64, 48, 3).has_value());
    // std::max keeps gradient_frame from building an empty buffer when a case asks for 0 channels.
    auto bad = gradient_frame(c.width, c.height, std::max(c.channels, 1u), 1);
    // missing_bytes shortens the buffer: 64×48×3 = 9216 minus 1 gives 9215; for 4 channels,
    // removing 12288 − 9216 = 3072 bytes leaves 9216.
    bad.resize(bad.size() - c.missing_bytes);
    // The caller's side checks nothing: the frame is queued, and so are the ones after it.
    ASSERT_TRUE(writer->write_frame(std::move(bad), c.width, c.height, c.channels).has_value());
    ASSERT_TRUE(writer->write_frame(gradient_frame(64, 48, 3, 2), 64, 48, 3).has_value());
    EXPECT_EQ(error_text(writer->finish()), c.message);
    // The header and an mdat that was never sized; no movie after it.
    Mp4File file(read_file(path));
    ASSERT_GE(file.bytes().size(), 48u);
    EXPECT_EQ(file.u(40, 8), 0u);
    const std::string bytes(file.bytes().begin(), file.bytes().end());
    EXPECT_EQ(bytes.find("moov"), std::string::npos) << c.message;
  }
}

// open creates the file; finish with no frames is an error and removes the file, and a writer
// dropped without frames removes its file too.
TEST(VideoWriter, NoFramesIsAnErrorAndLeavesNoFile) {
  ScratchDirectory dir;
  const std::string path = dir.file("empty.mp4");
  auto writer = VideoWriter::open(path, 64, 48, 30, 60);
  ASSERT_TRUE(writer.has_value());
  EXPECT_TRUE(std::filesystem::exists(path));  // created at open
  EXPECT_EQ(error_text(writer->finish()), "no frames were recorded");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(error_text(writer->finish()), "video writer already finished");

  // Dropped unfinished without a frame: the encoder thread ends the same way on its own.
  const std::string dropped = dir.file("dropped-empty.mp4");
  {
    auto unused = VideoWriter::open(dropped, 64, 48, 30, 60);
    ASSERT_TRUE(unused.has_value());
  }
  EXPECT_FALSE(std::filesystem::exists(dropped));
}

// Dropping a writer that holds frames completes the file as finish would: a moov listing all five
// samples.
TEST(VideoWriter, ADroppedWriterCompletesItsFile) {
  ScratchDirectory dir;
  const std::string path = dir.file("dropped.mp4");
  {
    auto writer = VideoWriter::open(path, 64, 48, 30, 60);
    ASSERT_TRUE(writer.has_value());
    for (int t = 0; t < 5; ++t) ASSERT_TRUE(writer->write_frame(gradient_frame(64, 48, 3, t), 64, 48, 3).has_value());
  }
  Mp4File file(read_file(path));
  auto moov = file.find("moov");
  ASSERT_TRUE(moov.has_value());
  EXPECT_EQ(file.u(file.find("moov/trak/mdia/minf/stbl/stsz")->body_offset + 8, 4), 5u);
}

// The expected name has 15 characters, the most a Linux thread name holds; eventually retries
// while the thread is still starting.
TEST(VideoWriter, EncodesOnAThreadOfItsOwnName) {
  ScratchDirectory dir;
  auto writer = VideoWriter::open(dir.file("named.mp4"), 64, 48, 30, 60);
  ASSERT_TRUE(writer.has_value());
  // The encoder thread names itself and then asks for batch scheduling as it starts, after
  // open has returned. Batch scheduling: waking the encoder never preempts the thread that
  // queued the frame; threads it starts inherit both, so every one of that name has it.
  EXPECT_TRUE(eventually([] {
    int named = 0;
    for (const auto& thread : process_threads()) {
      if (thread.name != "tovrel-av1-enco") continue;
      // Any thread with that name not under SCHED_BATCH fails the check, and at least one must
      // exist.
      if (sched_getscheduler(thread.id) != SCHED_BATCH) return false;
      ++named;
    }
    return named > 0;
  })) << "no thread named tovrel-av1-enco, or one of them not scheduled as batch work";
  ASSERT_TRUE(writer->write_frame(gradient_frame(64, 48, 3, 0), 64, 48, 3).has_value());
  EXPECT_TRUE(writer->finish().has_value());
}

// The queue holds three frames. A fourth send blocks until a receive frees a slot, and a send
// blocked on a full queue returns false once the receiver closes. After the sender closes, the
// receiver still gets what was queued and then an empty result.
TEST(FrameQueue, HoldsThreeFramesAndWakesABlockedSenderWhenTheReceiverGoes) {
  FrameQueue queue;
  std::atomic<int> sent{0};
  std::atomic<bool> last_send_result{true};
  std::thread sender([&] {
    for (int i = 0; i < 5; ++i) {
      bool ok = queue.send(FrameMessage{{static_cast<std::uint8_t>(i)}, 1, 1, 1});
      if (!ok) {
        last_send_result = false;
        return;
      }
      ++sent;
    }
  });
  while (sent < 3) std::this_thread::yield();
  // Gives the fourth send time to block; if the queue held more than three frames, sent would pass
  // 3 here.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sent, 3);  // the fourth waits for room
  auto first = queue.receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->pixels[0], 0);
  while (sent < 4) std::this_thread::yield();
  queue.close_receiver();  // the fifth send, blocked on a full queue, fails
  sender.join();
  // The fifth frame was refused, so it was never counted.
  EXPECT_EQ(sent, 4);
  EXPECT_FALSE(last_send_result);

  FrameQueue drained;
  ASSERT_TRUE(drained.send(FrameMessage{{7}, 1, 1, 1}));
  drained.close_sender();
  auto queued = drained.receive();  // frames queued before the close still arrive
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(queued->pixels[0], 7);
  EXPECT_FALSE(drained.receive().has_value());
}

}  // namespace
}  // namespace tovrel::video
