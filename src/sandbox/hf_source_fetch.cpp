/*
 * Pins a Hugging Face repository revision to one commit and puts that commit's tree on disk, using
 * only the `git` program. resolve_hf_revision asks the private ls_remote helper for HEAD, or for a
 * tag and then a branch of the given name; a full 40-digit hex revision is returned as it stands
 * with no network call. ls_remote relies on parse_ls_remote to accept no ref or exactly one.
 * fetch_hf_source then clears the destination, clones with LFS smudging off, checks out the pinned
 * commit, requires a root env.py and deletes .git. Every git run starts from git_options, so git
 * never waits on a terminal prompt.
 */
#include "sandbox/hf_source_fetch.hpp"

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "sandbox/command_runner.hpp"

namespace tovrel::sandbox {

namespace fs = std::filesystem;

namespace {

// Either letter case counts, and an empty text passes, so callers check the length before calling
// this.
bool is_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

RunOptions git_options() {
  // Without this git asks for a user name on the terminal, with no one to answer.
  return RunOptions{{{"GIT_TERMINAL_PROMPT", "0"}}, std::nullopt, std::nullopt};
}

// The "--" makes git read the following words as the repository and the pattern, never as options.
// A failure to start git and a non-zero exit produce different messages.
std::expected<std::optional<std::string>, ErrorChain> ls_remote(const std::string& address, std::string_view pattern) {
  auto output = run_command("git", {"ls-remote", "--", address, std::string(pattern)}, git_options());
  if (!output) {
    return std::unexpected(std::move(output.error()).context(fmt::format("failed to query {}; is git installed?", address)));
  }
  if (!output->status.success()) {
    return std::unexpected(ErrorChain(fmt::format("git ls-remote failed for {}: {}", address, output_text(output->err()))));
  }
  return parse_ls_remote(output->out(), pattern);
}

}  // namespace

std::string hf_repository_address(std::string_view repo) { return fmt::format("{}/{}", hf_site, repo); }

bool is_full_commit_sha(std::string_view revision) { return revision.size() == 40 && is_hex(revision); }

std::expected<std::optional<std::string>, ErrorChain> parse_ls_remote(std::string_view output, std::string_view pattern) {
  // Each non-blank line must read "<id>\t<ref>" with a 40- or 64-digit hex id; any other line
  // fails the whole parse instead of being skipped.
  const std::string decoded = decode_lossy(output);
  std::optional<std::string> found;
  for (std::string_view line : split_lines(decoded)) {
    line = unicode::trim_white_space(line);
    if (line.empty()) continue;
    const std::size_t tab = line.find('\t');
    const std::string_view commit = tab == std::string_view::npos ? std::string_view() : line.substr(0, tab);
    // The id goes on to `git checkout`: only a full SHA-1 or SHA-256 name may.
    if (tab == std::string_view::npos || !((commit.size() == 40 || commit.size() == 64) && is_hex(commit))) {
      return std::unexpected(ErrorChain(fmt::format("unexpected git ls-remote output: {}", line)));
    }
    // A second accepted line means the pattern matched more than one ref. Picking either would pin
    // an arbitrary commit, so the lookup fails.
    if (found) {
      return std::unexpected(ErrorChain(fmt::format("revision '{}' is ambiguous: it matched multiple refs", pattern)));
    }
    found = std::string(commit);
  }
  // Output with no lines gives nothing, and each caller turns that into its own not-found message.
  return found;
}

std::expected<std::string, ErrorChain> resolve_hf_revision(const HfSource& source) {
  const std::string address = hf_repository_address(source.repo);
  // With no revision the remote's HEAD is pinned. An empty answer is an error here, with no
  // fallback.
  if (!source.revision) {
    auto commit = ls_remote(address, "HEAD");
    if (!commit) return std::unexpected(std::move(commit.error()));
    if (!*commit) return std::unexpected(ErrorChain(fmt::format("unable to resolve HEAD for {}", address)));
    return std::move(**commit);
  }
  const std::string& revision = *source.revision;
  // A 64-digit hex name is not taken directly; it goes through the tag and branch lookup below
  // like any other name.
  if (is_full_commit_sha(revision)) return revision;
  if (revision.starts_with('-')) {
    return std::unexpected(ErrorChain(fmt::format("revision must not start with '-': '{}'", revision)));
  }
  if (revision.find_first_of(" *:?[\\]^~") != std::string::npos) {
    return std::unexpected(ErrorChain(
        fmt::format("revision contains characters that are not allowed in a tag or branch name: '{}'", revision)));
  }
  // Tags are tried first, so a name that is both a tag and a branch resolves to the tag. For
  // example, "v1" queries "refs/tags/v1" and tries "refs/heads/v1" only when that returns nothing.
  // A git failure on either query ends the search at once.
  for (const char* prefix : {"refs/tags/", "refs/heads/"}) {
    auto commit = ls_remote(address, prefix + revision);
    if (!commit) return std::unexpected(std::move(commit.error()));
    if (*commit) return std::move(**commit);
  }
  return std::unexpected(
      ErrorChain(fmt::format("unable to resolve revision '{}' to a tag or branch for {}", revision, address)));
}

std::expected<void, ErrorChain> fetch_hf_source(const HfSource& source, std::string_view commit,
                                                const fs::path& destination) {
  const std::string address = hf_repository_address(source.repo);
  std::error_code error;
  // symlink_status looks at the path itself, so a symlink at the destination is removed rather
  // than followed, and no stale files can mix with the new clone.
  if (fs::symlink_status(destination, error).type() != fs::file_type::not_found) {
    fs::remove_all(destination, error);
    if (error) {
      return std::unexpected(ErrorChain::os_error(error.value())
                                 .context(fmt::format("failed to clear existing HF source directory {}", destination.string())));
    }
  }
  RunOptions clone_options = git_options();
  // Large-file pointers stay as small pointer files instead of being downloaded during the clone.
  clone_options.env_additions.emplace_back("GIT_LFS_SKIP_SMUDGE", "1");
  auto cloned = run_command("git", {"clone", "--quiet", address, destination.string()}, clone_options);
  if (!cloned) {
    return std::unexpected(std::move(cloned.error()).context(fmt::format("failed to clone {}; is git installed?", address)));
  }
  if (!cloned->status.success()) {
    return std::unexpected(ErrorChain(fmt::format("git clone failed for {}: {}", address, output_text(cloned->err()))));
  }
  RunOptions checkout_options = git_options();
  checkout_options.working_dir = destination;
  // The clone leaves the default branch checked out, and this moves the tree to the pinned commit.
  // It fails if that commit is not in what was cloned.
  auto checked_out = run_command("git", {"checkout", "--quiet", std::string(commit)}, checkout_options);
  if (!checked_out) return std::unexpected(std::move(checked_out.error()).context(fmt::format("failed to checkout {}", commit)));
  if (!checked_out->status.success()) {
    return std::unexpected(ErrorChain(fmt::format("git checkout failed for {}: {}", commit, output_text(checked_out->err()))));
  }
  // This is checked after checkout, so the requirement applies to the pinned commit's tree rather
  // than to the default branch.
  if (fs::symlink_status(destination / "env.py", error).type() == fs::file_type::not_found) {
    return std::unexpected(ErrorChain(fmt::format("hf://{} must contain env.py at the repository root", source.repo)));
  }
  // Only the working tree should reach the build context, so the git metadata is deleted.
  const fs::path git_dir = destination / ".git";
  if (fs::symlink_status(git_dir, error).type() != fs::file_type::not_found) {
    fs::remove_all(git_dir, error);
    if (error) {
      return std::unexpected(ErrorChain::os_error(error.value())
                                 .context(fmt::format("failed to remove git metadata from HF source directory {}",
                                                      git_dir.string())));
    }
  }
  return {};
}

}  // namespace tovrel::sandbox
