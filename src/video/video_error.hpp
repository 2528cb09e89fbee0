// The one error of the video recorder: an operating-system error (file, seek, thread) kept
// with its number, or a message of the recorder's own. A plain value.
#pragma once

#include <string>

namespace tovrel::video {

class VideoError {
 public:
  static VideoError os(int error_number) { return VideoError(error_number, {}); }
  static VideoError message(std::string text) { return VideoError(0, std::move(text)); }

  bool is_os_error() const { return error_number_ != 0; }
  int error_number() const { return error_number_; }

  // "<strerror> (os error N)" for an operating-system error, else the message.
  std::string to_string() const;

  friend bool operator==(const VideoError&, const VideoError&) = default;

 private:
  VideoError(int error_number, std::string text) : error_number_(error_number), text_(std::move(text)) {}

  int error_number_;
  std::string text_;
};

}  // namespace tovrel::video
