// `FrameQueue`: the bounded hand-over of frames from the recording's owner to its encoder
// thread (one sender, one receiver). A full queue blocks the sender; that is the recorder's
// only back-pressure. Either side may close it: the sender when the recording ends (the
// receiver still drains what is queued), the receiver when its thread ends (a blocked or
// later send then fails and gets its frame back).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace tovrel::video {

struct FrameMessage {
  std::vector<std::uint8_t> pixels;  // HWC, 8 bits per channel
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t channels;
};

class FrameQueue {
 public:
  static constexpr std::size_t kCapacity = 3;

  // False when the receiver has gone; the frame is dropped.
  bool send(FrameMessage&& frame) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return receiver_closed_ || frames_.size() < kCapacity; });
    if (receiver_closed_) return false;
    frames_.push_back(std::move(frame));
    not_empty_.notify_one();
    return true;
  }

  // The next frame; none once the sender has closed and the queue is empty.
  std::optional<FrameMessage> receive() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return sender_closed_ || !frames_.empty(); });
    if (frames_.empty()) return std::nullopt;
    FrameMessage frame = std::move(frames_.front());
    frames_.pop_front();
    not_full_.notify_one();
    return frame;
  }

  void close_sender() {
    std::lock_guard lock(mutex_);
    sender_closed_ = true;
    not_empty_.notify_all();
  }

  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_closed_ = true;
    frames_.clear();
    not_full_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<FrameMessage> frames_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

}  // namespace tovrel::video
