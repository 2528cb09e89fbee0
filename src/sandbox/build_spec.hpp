// A sandbox start's options turned into one immutable `BuildSpec`: defaults and environment
// variables applied, every option checked, the Hugging Face trust and pin policy applied,
// the revision pinned, the package resolved, and a SHA-256 digest over the manifest of all
// that determines the image's content. Equal manifests share one image tag. Runs only
// `git ls-remote` and reads a wheel; blocking.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/json_value.hpp"
#include "sandbox/package_install.hpp"
#include "sandbox/sandbox_error.hpp"
#include "sandbox/sandbox_source.hpp"
#include "sandbox/sha256_digest.hpp"
#include "sandbox/vectorization_mode.hpp"

namespace tovrel::sandbox {

inline constexpr std::string_view default_base_image = "python:3.11-slim";

struct SandboxStartOptions {
  std::optional<std::string> base_image;
  std::optional<std::string> tovrel_package;
  std::vector<std::string> packages;
  std::vector<std::string> imports;
  JsonObject kwargs;
  std::uint64_t num_envs = 1;
  VectorizationMode vectorization_mode = VectorizationMode::Sync;
  bool trust_remote_code = false;
  bool allow_unpinned_hf = false;
  std::optional<std::string> build_memory;
};

struct BuildSpec {
  std::string base_image;
  std::vector<std::string> packages;
  std::vector<std::string> imports;
  std::string digest;  // 64 lower-case hex digits
  SandboxSource requested_source;
  ResolvedSandboxSource resolved_source;
  PackageInstall package;
  std::optional<std::string> build_memory;
  JsonObject kwargs;
  std::uint64_t num_envs = 1;
  VectorizationMode vectorization_mode = VectorizationMode::Sync;
};

std::expected<BuildSpec, SandboxError> resolve_build_spec(const SandboxSource& source, const SandboxStartOptions& options);

std::string resolve_base_image(const SandboxStartOptions& options);
std::optional<std::string> resolve_build_memory(const SandboxStartOptions& options);
// "tovrel==<version>", the version in the package index's spelling ("0.1.0rc10").
std::string default_package_spec();
std::expected<std::string, std::string> check_single_line(std::string_view name, std::string_view value);

// The compact manifest text; fails only for a wheel path that is not UTF-8.
std::expected<std::string, std::string> build_manifest(const ResolvedSandboxSource& source, std::string_view base_image,
                                                       const PackageInstall& package,
                                                       const std::vector<std::string>& packages,
                                                       const std::vector<std::string>& imports);
// "tovrel-sandbox-<slug>:<first 12 digest characters>".
std::string sandbox_image_tag(const BuildSpec& spec);

}  // namespace tovrel::sandbox
