// SHA-256 digests as 64 lower-case hexadecimal digits: of the build manifest (build_spec.cpp,
// the image tag's digest) and of a local wheel file (package_install.cpp). Pure except for
// the file read; any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error_chain.hpp"

namespace tovrel::sandbox {

std::string sha256_hex(std::string_view bytes);
// The file read in pieces; an open or read failure is its operating-system error.
std::expected<std::string, ErrorChain> file_sha256(const std::filesystem::path& path);

}  // namespace tovrel::sandbox
