/*
 * Computes SHA-256 through OpenSSL's EVP interface and renders the digest as lower-case hex,
 * either of an in-memory buffer in one call or of a file streamed through a digest context in 64
 * KiB reads.
 */
#include "sandbox/sha256_digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace tovrel::sandbox {

namespace {

// Each byte becomes two digits, high nibble first: 0xA7 gives "a7", so a 32-byte SHA-256 digest
// gives 64 characters.
std::string lower_hex(const unsigned char* digest, unsigned int length) {
  constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(std::size_t{length} * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex += digits[digest[i] >> 4];
    hex += digits[digest[i] & 0x0F];
  }
  return hex;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return lower_hex(digest, length);
}

std::expected<std::string, ErrorChain> file_sha256(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ErrorChain::os_error(errno));
  // The context is freed by unique_ptr on every return path, error paths included.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    // A read interrupted by a signal is retried, not reported as an error.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // errno is saved before close, which may overwrite it.
      const int error = errno;
      ::close(fd);
      return std::unexpected(ErrorChain::os_error(error));
    }
    if (got == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  return lower_hex(digest, length);
}

}  // namespace tovrel::sandbox
