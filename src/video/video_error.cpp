#include "video/video_error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace tovrel::video {

std::string VideoError::to_string() const {
  if (!is_os_error()) return text_;
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(error_number_, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, error_number_);
}

}  // namespace tovrel::video
