#include "video/video_writer.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <new>
#include <optional>
#include <system_error>

#include "video/encoder_state.hpp"

namespace tovrel::video {

// What the encoder thread hands back; written by that thread before it ends, read after the
// join.
struct EncoderOutcome {
  std::optional<std::expected<RecordingSummary, VideoError>> result;
};

namespace {

VideoError already_finished() { return VideoError::message("video writer already finished"); }

void run_encoder_thread(EncoderState& state, FrameQueue& queue, EncoderOutcome& outcome) {
  // Thread names hold 15 bytes: "tovrel-av1-encode" shows as "tovrel-av1-enco".
  pthread_setname_np(pthread_self(), "tovrel-av1-enco");
  // Encoding is batch work: without this, waking the thread (a queued frame) lets it preempt
  // the evaluation thread that queued the frame for a whole time slice. Threads the encoder
  // starts inherit the policy. Failing to set it only costs that latency.
  sched_param batch{};
  (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);
  try {
    outcome.result = state.run(queue);
  } catch (...) {
    // Only an allocation failure can throw in here; the recording ends like a crash of
    // the thread, and its owner is told so instead of the process ending.
    outcome.result.reset();
  }
  queue.close_receiver();
}

}  // namespace

std::expected<VideoWriter, VideoError> VideoWriter::open(const std::string& path, std::uint32_t width,
                                                         std::uint32_t height, std::uint32_t fps,
                                                         std::uint8_t quality) {
  if (width < 2 || height < 2) {
    return std::unexpected(VideoError::message(fmt::format("frame too small to record: {}x{}", width, height)));
  }
  if (width >= 65536 || height >= 65536) {
    return std::unexpected(
        VideoError::message(fmt::format("frame too large to record: {}x{} (max 65535 per side)", width, height)));
  }
  if (fps == 0) fps = 1;
  auto encoder = Av1Encoder::create({width & ~1u, height & ~1u, fps, quantizer_for_quality(quality)});
  if (!encoder) return std::unexpected(std::move(encoder.error()));
  auto file = Mp4Writer::create(path);
  if (!file) return std::unexpected(std::move(file.error()));
  try {
    auto state = std::make_shared<EncoderState>(std::move(*encoder), std::move(*file), width, height, fps);
    auto queue = std::make_shared<FrameQueue>();
    auto outcome = std::make_shared<EncoderOutcome>();
    // The thread owns the encoder state; the queue and the outcome it shares with us.
    std::thread thread([state = std::move(state), queue, outcome]() mutable {
      run_encoder_thread(*state, *queue, *outcome);
      state.reset();  // closes the file before the owner can see the outcome
    });
    return VideoWriter(std::move(queue), std::move(outcome), std::move(thread));
  } catch (const std::system_error& error) {
    return std::unexpected(VideoError::os(error.code().value() != 0 ? error.code().value() : EAGAIN));
  } catch (const std::bad_alloc&) {
    return std::unexpected(VideoError::os(ENOMEM));
  }
}

VideoWriter::VideoWriter(std::shared_ptr<FrameQueue> queue, std::shared_ptr<EncoderOutcome> outcome,
                         std::thread thread)
    : queue_(std::move(queue)), outcome_(std::move(outcome)), thread_(std::move(thread)) {}

VideoWriter::VideoWriter(VideoWriter&& other) noexcept = default;

VideoWriter::~VideoWriter() {
  if (queue_) queue_->close_sender();
  if (thread_.joinable()) thread_.join();
}

std::expected<void, VideoError> VideoWriter::write_frame(std::vector<std::uint8_t>&& pixels, std::uint32_t width,
                                                         std::uint32_t height, std::uint32_t channels) {
  if (!queue_) return std::unexpected(already_finished());
  if (queue_->send(FrameMessage{std::move(pixels), width, height, channels})) return {};
  // The encoder thread has ended before the recording did: it can only have crashed, as it
  // keeps taking frames after an error.
  queue_->close_sender();
  queue_.reset();
  auto joined = join();
  if (!joined) return std::unexpected(std::move(joined.error()));
  return std::unexpected(VideoError::message("encoder thread exited unexpectedly"));
}

std::expected<RecordingSummary, VideoError> VideoWriter::finish() {
  if (queue_) {
    queue_->close_sender();
    queue_.reset();
  }
  return join();
}

std::expected<RecordingSummary, VideoError> VideoWriter::join() {
  if (!thread_.joinable()) return std::unexpected(already_finished());
  thread_.join();
  std::optional<std::expected<RecordingSummary, VideoError>> result = std::move(outcome_->result);
  outcome_.reset();
  if (!result) return std::unexpected(VideoError::message("encoder thread panicked"));
  return std::move(*result);
}

}  // namespace tovrel::video
