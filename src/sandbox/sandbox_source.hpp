// Where a sandbox's environment comes from: a Gymnasium id or a Hugging Face repository
// (with optional revision, suite and task), as the user wrote it (`SandboxSource`) and as it
// was pinned for the build (`ResolvedSandboxSource`), with their text forms and the slug
// that image and container names are built from. Plain values; pure functions; any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "sandbox/sandbox_error.hpp"

namespace tovrel::sandbox {

struct GymSource {
  std::string env_id;
  friend bool operator==(const GymSource&, const GymSource&) = default;
};

struct HfSource {
  std::string repo;  // owner, '/', name
  std::optional<std::string> revision;
  std::optional<std::string> suite;
  std::optional<std::string> task;  // only together with a suite
  friend bool operator==(const HfSource&, const HfSource&) = default;
};

struct ResolvedHfSource {
  std::string repo;
  std::string resolved_revision;  // the full commit id the build fetched
  std::optional<std::string> suite;
  std::optional<std::string> task;
  friend bool operator==(const ResolvedHfSource&, const ResolvedHfSource&) = default;
};

class SandboxSource {
 public:
  SandboxSource(GymSource source) : value_(std::move(source)) {}
  SandboxSource(HfSource source) : value_(std::move(source)) {}

  // Reads a user's source text: "gym://<id>", a bare id, or
  // "hf://owner/name[@revision][:suite[/task]]". Fails with kind InvalidSource.
  static std::expected<SandboxSource, SandboxError> parse(std::string_view text);

  const GymSource* gym() const { return std::get_if<GymSource>(&value_); }
  const HfSource* hf() const { return std::get_if<HfSource>(&value_); }

  // "gym://<env_id>" (also for a bare id), or "hf://<repo>[@revision][:suite][/task]".
  std::string to_string() const;

  friend bool operator==(const SandboxSource&, const SandboxSource&) = default;

 private:
  std::variant<GymSource, HfSource> value_;
};

class ResolvedSandboxSource {
 public:
  ResolvedSandboxSource(GymSource source) : value_(std::move(source)) {}
  ResolvedSandboxSource(ResolvedHfSource source) : value_(std::move(source)) {}

  const GymSource* gym() const { return std::get_if<GymSource>(&value_); }
  const ResolvedHfSource* hf() const { return std::get_if<ResolvedHfSource>(&value_); }

  // "gym://<env_id>", or "hf://<repo>@<resolved_revision>[:suite][/task]": the revision is
  // always written, so the text names the exact commit that was built.
  std::string to_string() const;

  friend bool operator==(const ResolvedSandboxSource&, const ResolvedSandboxSource&) = default;

 private:
  std::variant<GymSource, ResolvedHfSource> value_;
};

// Lower-case ASCII letters and digits kept, every other run of characters one '-', no '-'
// at either end; "env" when nothing is left.
std::string slugify(std::string_view text);

// The slug of the env id, or of repo (its '/' as '-'), suite and task joined by '-'. The
// revision takes no part, so every revision of a source shares one slug.
std::string source_slug(const SandboxSource& source);
std::string source_slug(const ResolvedSandboxSource& source);

// Validators of one part of a source; `name` is the word the messages show ("revision",
// "suite", "task", "owner", "repo"). They fail with the bare message; callers wrap it.
// check_name_part: the trimmed value, non-empty, without inner white space, not starting with '-'.
std::expected<std::string_view, std::string> check_name_part(std::string_view name, std::string_view value);
// check_hf_name: check_name_part, then the Hugging Face rules on the value as given.
std::expected<void, std::string> check_hf_name(std::string_view name, std::string_view value);

}  // namespace tovrel::sandbox
