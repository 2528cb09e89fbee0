// Hugging Face sources through the `git` program only: pinning a requested revision to one
// commit (`git ls-remote`, a tag winning over a branch of the same name) and putting the
// pinned tree, without its .git, into a build context. git never prompts: a repository that
// asks for credentials fails at once. Blocking; no time-out.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error_chain.hpp"
#include "sandbox/sandbox_source.hpp"

namespace tovrel::sandbox {

inline constexpr std::string_view hf_site = "https://huggingface.co";

std::string hf_repository_address(std::string_view repo);

// Exactly 40 hexadecimal digits, either case.
bool is_full_commit_sha(std::string_view revision);

std::expected<std::string, ErrorChain> resolve_hf_revision(const HfSource& source);
std::expected<void, ErrorChain> fetch_hf_source(const HfSource& source, std::string_view commit,
                                                const std::filesystem::path& destination);
// No commit, one commit, or a failure (a line without a tab, a commit id that is not 40 or
// 64 hex digits, several matching lines).
std::expected<std::optional<std::string>, ErrorChain> parse_ls_remote(std::string_view output, std::string_view pattern);

}  // namespace tovrel::sandbox
