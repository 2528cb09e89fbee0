/*
 * Turns the tovrel_package text into a PackageInstall: either a pip requirement passed on as
 * written, or a host wheel file that resolve_wheel_path checks and hashes. For "local",
 * find_local_wheel climbs from the current directory to a checkout and reads the wheel directory
 * there. It asks image_python_target for the base image's Python version and libc flavour.
 * match_wheel_file keeps the wheels that fit that target and ranks them, and the best one goes
 * back through resolve_wheel_path. Only files are read; nothing is built or copied.
 */
#include "sandbox/package_install.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "sandbox/decimal_text.hpp"

namespace tovrel::sandbox {

namespace fs = std::filesystem;

namespace {

// A checkout holds the top-level build manifest and the package's project file; this tree
// keeps pyproject.toml at its root beside the package sources in python/tovrel.
constexpr std::string_view checkout_marker = "CMakeLists.txt";
constexpr std::string_view package_marker = "pyproject.toml";
// Relative to the checkout root found by find_local_wheel.
constexpr std::string_view wheel_dir = "python/tovrel/dist";
// Only quoted in the error text when no fitting wheel is found; nothing here runs it.
constexpr std::string_view wheel_build_command = "python3 -m pip wheel --no-deps -w python/tovrel/dist .";

// The characters after the last '.' of the last component; none for ".name" or no '.'.
std::optional<std::string_view> extension_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // Examples: "dir.d/pkg.whl" gives "whl", ".whl" gives none, and "a." gives an empty extension
  // rather than none.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// With keep_dots, every character other than an ASCII letter, digit or '.' separates and
// `separators` is ignored; otherwise only the characters in `separators` do. Empty tokens are
// kept, so "a--b" split on "-" yields "a", "", "b", and empty text yields one empty token.
std::vector<std::string_view> split_any(std::string_view text, std::string_view separators, bool keep_dots) {
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  // i runs one past the end so that the last token is always flushed.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const bool separator = i == text.size() || (keep_dots ? !(is_ascii_alnum(text[i]) || text[i] == '.')
                                                          : separators.find(text[i]) != std::string_view::npos);
    if (separator) {
      tokens.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return tokens;
}

// A run of ASCII digits that fits 32 bits.
std::optional<std::uint32_t> parse_digits(std::string_view digits) {
  // A leading '+' is refused here before the shared decimal parser sees the text; its bound keeps
  // the value within 32 bits, which makes the cast exact.
  if (digits.starts_with('+')) return std::nullopt;
  auto value = parse_unsigned_decimal(digits, UINT32_MAX);
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

}  // namespace

// The order matters. A URL stays a pip requirement even when it ends in .whl, and only text
// without a scheme whose last component ends in .whl is read from disk. Anything else, such as
// "tovrel==1.2", goes to pip unchanged.
std::expected<PackageInstall, ErrorChain> resolve_wheel(std::string_view package, std::string_view base_image) {
  if (package == "local") {
    auto wheel = find_local_wheel(base_image);
    if (!wheel) return std::unexpected(std::move(wheel.error()));
    return PackageInstall(std::move(*wheel));
  }
  if (package.find("://") != std::string_view::npos) return PackageInstall(PipPackage{std::string(package)});
  if (extension_of(package) == "whl") {
    auto wheel = resolve_wheel_path(package);
    if (!wheel) return std::unexpected(std::move(wheel.error()));
    return PackageInstall(std::move(*wheel));
  }
  return PackageInstall(PipPackage{std::string(package)});
}

std::expected<WheelPackage, ErrorChain> resolve_wheel_path(std::string_view path) {
  std::error_code error;
  // canonical fails for a path that does not exist and resolves links, so the checks below and the
  // recorded source path concern the real file.
  const fs::path resolved = fs::canonical(fs::path(path), error);
  if (error) {
    return std::unexpected(
        ErrorChain::os_error(error.value()).context(fmt::format("failed to resolve Tovrel wheel path {}", path)));
  }
  if (!fs::is_regular_file(resolved, error)) {
    return std::unexpected(ErrorChain(fmt::format("Tovrel wheel path must point to a file: {}", resolved.string())));
  }
  // Checked on the resolved name, so a link called x.whl that points to a file with another
  // extension is refused.
  if (extension_of(resolved.string()) != "whl") {
    return std::unexpected(ErrorChain(fmt::format("Tovrel wheel path must end in .whl: {}", resolved.string())));
  }
  const std::string file_name = resolved.filename().string();
  if (!unicode::is_valid_utf8(file_name)) return std::unexpected(ErrorChain("Tovrel wheel path must have a UTF-8 filename"));
  auto digest = file_sha256(resolved);
  if (!digest) {
    return std::unexpected(
        std::move(digest.error()).context(fmt::format("failed to read Tovrel wheel {}", resolved.string())));
  }
  // install_path is wheel_install_dir plus the file name, e.g. "/opt/tovrel/packages/" followed by
  // the wheel's own file name.
  return WheelPackage{resolved, std::string(wheel_install_dir) + file_name, std::move(*digest)};
}

// Reads leading digits, a '.', then more digits, and ignores whatever follows the minor number. So
// "3.12-slim" gives (3, 12), while "3" or "slim" give nothing.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_python_version(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  const auto major = parse_digits(text.substr(0, i));
  if (!major || i >= text.size() || text[i] != '.') return std::nullopt;
  const std::size_t minor_start = ++i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  const auto minor = parse_digits(text.substr(minor_start, i - minor_start));
  if (!minor) return std::nullopt;
  return std::pair(*major, *minor);
}

// The tag of a python or pypy repository is tried first: "python:3.12-slim" splits at the last ':'
// into repository python and tag 3.12-slim, giving 3.12. Otherwise each token of the whole
// reference is tried with a "python" or "py" prefix removed. Tokens are cut at characters other
// than letters, digits and '.', so "org/py3.11-base:latest" yields "py3.11" and gives 3.11.
std::expected<PythonTarget, ErrorChain> image_python_target(std::string_view image) {
  const std::size_t colon = image.rfind(':');
  const std::string_view name = colon == std::string_view::npos ? image : image.substr(0, colon);
  const std::string_view tag = colon == std::string_view::npos ? std::string_view() : image.substr(colon + 1);
  const std::string_view last = name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
  std::optional<std::pair<std::uint32_t, std::uint32_t>> version;
  if ((last == "python" || last == "pypy") && !tag.empty()) version = parse_python_version(tag);
  if (!version) {
    for (std::string_view token : split_any(image, {}, true)) {
      if (token.starts_with("python")) version = parse_python_version(token.substr(6));
      // A token starting with "python" that fails is retried with only "py" removed, which fails
      // as well since the rest then begins with "thon". A token such as "py3.11" is caught only by
      // this second form.
      if (!version && token.starts_with("py")) version = parse_python_version(token.substr(2));
      if (version) break;
    }
  }
  if (!version) {
    return std::unexpected(ErrorChain(fmt::format(
        "could not determine the Python version of base image '{}' for tovrel_package='local'; use an official "
        "python:X.Y image or pass an explicit wheel path",
        image)));
  }
  PythonTarget target{version->first, version->second, false};
  // Dots also cut here. So any token exactly "musl" or "alpine" anywhere in the reference, as in
  // "python:3.12-alpine", marks a musl target.
  for (std::string_view token : split_any(image, "-/.:_", false)) target.musl = target.musl || token == "musl" || token == "alpine";
  return target;
}

// The tags are taken as the last three dash-separated parts whatever comes between name and tags.
// So "tovrel-0.1.0-cp312-cp312-manylinux_2_17_x86_64.whl" gives python and abi tag cp312 and a
// manylinux platform tag.
std::optional<WheelCandidate> match_wheel_file(const fs::path& path, const PythonTarget& target) {
  const std::string name = path.filename().string();
  if (!unicode::is_valid_utf8(name) || !name.ends_with(".whl")) return std::nullopt;
  const std::string_view stem = std::string_view(name).substr(0, name.size() - 4);
  const std::vector<std::string_view> parts = split_any(stem, "-", false);
  if (parts.size() < 5 || parts[0] != "tovrel") return std::nullopt;
  const std::string_view python_tag = parts[parts.size() - 3];
  const std::string_view abi_tag = parts[parts.size() - 2];
  const std::string_view platform_tag = parts.back();
  // At least two digits must follow "cp" or "pp", so "cp3" is refused.
  if (!(python_tag.starts_with("cp") || python_tag.starts_with("pp")) || python_tag.size() < 4) return std::nullopt;
  const std::string_view digits = python_tag.substr(2);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  // Only the first digit is the major version and the rest is the minor, so cp312 means 3.12 and
  // cp39 means 3.9.
  const std::uint32_t major = static_cast<std::uint32_t>(digits[0] - '0');
  const auto minor = parse_digits(digits.substr(1));
  if (!minor) return std::nullopt;

  WheelCandidate candidate{name, 0, 0, path};
  if (abi_tag == "abi3") {
    // An abi3 wheel tagged cp38 fits any target from 3.8 up and ranks ahead. Any other ABI tag
    // must equal the python tag and match the target's version exactly.
    if (std::pair(target.major, target.minor) < std::pair(major, *minor)) return std::nullopt;
    candidate.python_rank = 0;
  } else {
    if (abi_tag != python_tag || major != target.major || *minor != target.minor) return std::nullopt;
    candidate.python_rank = 1;
  }
  // Only platform tags naming x86_64 are considered.
  if (platform_tag.find("x86_64") == std::string_view::npos) return std::nullopt;
  // A musl target accepts only musllinux wheels and leaves platform_rank at 0. A glibc target
  // prefers manylinux (rank 0) over linux_ (rank 1) and refuses everything else, including
  // musllinux.
  if (target.musl) {
    if (!platform_tag.starts_with("musllinux")) return std::nullopt;
  } else if (platform_tag.starts_with("manylinux")) {
    candidate.platform_rank = 0;
  } else if (platform_tag.starts_with("linux_")) {
    candidate.platform_rank = 1;
  } else {
    return std::nullopt;
  }
  return candidate;
}

std::expected<WheelPackage, ErrorChain> find_local_wheel(std::string_view base_image) {
  std::error_code error;
  fs::path directory = fs::current_path(error);
  if (error) return std::unexpected(ErrorChain::os_error(error.value()).context("failed to inspect current directory"));
  std::optional<fs::path> checkout;
  // Walks upward from the current directory and takes the first directory holding both marker
  // files. The root is its own parent, which ends the climb.
  for (fs::path candidate = directory;; candidate = candidate.parent_path()) {
    if (fs::is_regular_file(candidate / checkout_marker, error) && fs::is_regular_file(candidate / package_marker, error)) {
      checkout = candidate;
      break;
    }
    if (candidate == candidate.parent_path()) break;
  }
  if (!checkout) {
    return std::unexpected(ErrorChain(
        "tovrel_package='local' must be run from inside a Tovrel checkout or use an explicit wheel path"));
  }
  const fs::path wheels = *checkout / wheel_dir;
  // The image's target is worked out only after a checkout is found, so outside a checkout the
  // checkout error is the one reported.
  auto target = image_python_target(base_image);
  if (!target) return std::unexpected(std::move(target.error()));

  fs::directory_iterator entries(wheels, error);
  if (error) {
    return std::unexpected(ErrorChain::os_error(error.value())
                               .context(fmt::format("failed to read Tovrel wheel directory {}", wheels.string())));
  }
  std::vector<WheelCandidate> candidates;
  // increment with an error code does not throw; on a failure the scan stops and keeps the wheels
  // already collected.
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) break;
    const fs::path& path = entries->path();
    if (extension_of(path.string()) != "whl") continue;
    if (auto candidate = match_wheel_file(path, *target)) candidates.push_back(std::move(*candidate));
  }
  if (candidates.empty()) {
    return std::unexpected(ErrorChain(fmt::format(
        "tovrel_package='local' could not find a compatible Linux Tovrel wheel in {}; build one on a Linux host with "
        "`{}` or pass an explicit wheel path",
        wheels.string(), wheel_build_command)));
  }
  // The lowest tuple wins: platform rank first, then python rank, then file name. A manylinux
  // cp312 wheel therefore beats a linux_ abi3 one, and the choice never depends on directory
  // order.
  const auto best = std::min_element(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return std::tie(a.platform_rank, a.python_rank, a.file_name) < std::tie(b.platform_rank, b.python_rank, b.file_name);
  });
  // The chosen file goes through the same checks and hashing as an explicit wheel path.
  return resolve_wheel_path(best->path.string());
}

}  // namespace tovrel::sandbox
