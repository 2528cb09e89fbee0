/*
 * Reads a whole file through raw POSIX calls so that the errno of the open or of any read reaches
 * the caller as an error chain. A missing file counts as absence for the optional form and as an
 * ENOENT error for the plain form.
 */
#include "base/file_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tovrel {

Chained<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only ENOENT means absent; any other open failure, such as EACCES, stays an error.
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(ErrorChain::os_error(errno));
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried and does not end the file early.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // errno is saved before close, because close may overwrite it.
      const int code = errno;
      ::close(fd);
      return std::unexpected(ErrorChain::os_error(code));
    }
    // A read that returns zero bytes marks the end of the file; the 8192-byte reads are appended
    // until then.
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

Chained<std::string> read_file(const std::filesystem::path& path) {
  auto text = read_file_if_present(path);
  if (!text) return std::unexpected(std::move(text.error()));
  // Turns absence into the same ENOENT error text that a failed open would give.
  if (!*text) return std::unexpected(ErrorChain::os_error(ENOENT));
  return std::move(**text);
}

}  // namespace tovrel
