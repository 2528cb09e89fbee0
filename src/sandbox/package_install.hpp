// Where the image's copy of tovrel comes from (`PackageInstall`): a requirement for the
// package index, or a wheel file of the host recorded by real path, place in the image and
// SHA-256 (so the image digest follows the wheel's bytes). "local" picks the best fitting
// wheel from the dist directory of the checkout the user works in. Reads files only.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error_chain.hpp"
#include "sandbox/sha256_digest.hpp"

namespace tovrel::sandbox {

struct PipPackage {
  std::string spec;
  friend bool operator==(const PipPackage&, const PipPackage&) = default;
};

struct WheelPackage {
  std::filesystem::path source_path;  // absolute, links resolved
  std::string install_path;           // "/opt/tovrel/packages/<file name>"
  std::string sha256;                 // 64 lower-case hex digits
  friend bool operator==(const WheelPackage&, const WheelPackage&) = default;
};

using PackageInstall = std::variant<PipPackage, WheelPackage>;

struct PythonTarget {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  bool musl = false;
  friend bool operator==(const PythonTarget&, const PythonTarget&) = default;
};

struct WheelCandidate {
  std::string file_name;
  int platform_rank = 0;  // 0 manylinux/musllinux, 1 linux_
  int python_rank = 0;    // 0 abi3, 1 exactly the target's version
  std::filesystem::path path;
};

inline constexpr std::string_view wheel_install_dir = "/opt/tovrel/packages/";

// The package text has passed the single-line check (trimmed, non-empty, one line).
std::expected<PackageInstall, ErrorChain> resolve_wheel(std::string_view package, std::string_view base_image);
std::expected<WheelPackage, ErrorChain> resolve_wheel_path(std::string_view path);
std::expected<WheelPackage, ErrorChain> find_local_wheel(std::string_view base_image);
std::expected<PythonTarget, ErrorChain> image_python_target(std::string_view base_image);
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_python_version(std::string_view text);
std::optional<WheelCandidate> match_wheel_file(const std::filesystem::path& path, const PythonTarget& target);

}  // namespace tovrel::sandbox
