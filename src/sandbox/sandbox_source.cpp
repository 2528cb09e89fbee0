#include "sandbox/sandbox_source.hpp"

#include <fmt/format.h>

#include "base/unicode.hpp"

namespace tovrel::sandbox {

namespace {

// Invalid UTF-8 sequences are stepped over by the length decode_utf8 reports and never count as
// white space.
bool contains_white_space(std::string_view text) {
  for (std::size_t position = 0; position < text.size();) {
    const unicode::DecodedCodePoint decoded = unicode::decode_utf8(text, position);
    if (decoded.valid && unicode::is_white_space(decoded.code_point)) return true;
    position += decoded.length;
  }
  return false;
}

bool is_hf_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

void append_selector(std::string& out, const std::optional<std::string>& suite, const std::optional<std::string>& task) {
  if (suite) {
    out += ':';
    out += *suite;
  }
  if (task) {
    out += '/';
    out += *task;
  }
}

// Repo "org/repo" with suite "math" and task "algebra" gives "org-repo-math-algebra"; the revision
// never enters the slug.
std::string hf_slug(std::string_view repo, const std::optional<std::string>& suite,
                    const std::optional<std::string>& task) {
  std::string text(repo);
  for (char& c : text) {
    if (c == '/') c = '-';
  }
  if (suite) text += "-" + *suite;
  if (task) text += "-" + *task;
  return slugify(text);
}

// The part after "hf://".
std::expected<HfSource, std::string> parse_hf(std::string_view rest) {
  rest = unicode::trim_white_space(rest);
  if (rest.empty()) return std::unexpected(std::string("hugging face source must include org/repo"));

  HfSource source;
  std::string_view head = rest;
  // The last ':' is used, so the selector part itself never contains one.
  const std::size_t colon = rest.rfind(':');
  // A ':' first or last selects nothing; it stays in the head and fails the name check there.
  if (colon != std::string_view::npos && colon != 0 && colon + 1 < rest.size()) {
    const std::string_view selector = rest.substr(colon + 1);
    head = rest.substr(0, colon);
    const std::size_t slash = selector.find('/');
    if (slash == std::string_view::npos) {
      auto suite = check_name_part("suite", selector);
      if (!suite) return std::unexpected(std::move(suite.error()));
      source.suite = std::string(*suite);
    } else {
      const std::string_view suite_text = selector.substr(0, slash);
      const std::string_view task_text = selector.substr(slash + 1);
      // The selector needs exactly one '/' with text on both sides, so ":math/" and ":math/a/b"
      // fail.
      if (suite_text.empty() || task_text.empty() || task_text.find('/') != std::string_view::npos)
        return std::unexpected(std::string("hugging face selector must look like :suite or :suite/task"));
      // check_name_part returns the value trimmed, so suite and task are stored without
      // surrounding white space.
      auto suite = check_name_part("suite", suite_text);
      if (!suite) return std::unexpected(std::move(suite.error()));
      auto task = check_name_part("task", task_text);
      if (!task) return std::unexpected(std::move(task.error()));
      source.suite = std::string(*suite);
      source.task = std::string(*task);
    }
  }

  const std::size_t at = head.rfind('@');
  if (at != std::string_view::npos) {
    if (at == 0 || at + 1 == head.size())
      return std::unexpected(std::string("hugging face revision must look like @revision"));
    auto revision = check_name_part("revision", head.substr(at + 1));
    if (!revision) return std::unexpected(std::move(revision.error()));
    source.revision = std::string(*revision);
    head = head.substr(0, at);
  }

  const std::size_t slash = head.find('/');
  // Exactly one '/', neither first nor last: "org/repo" passes, while "repo", "/repo" and
  // "org/repo/x" fail.
  const bool two_parts = slash != std::string_view::npos && slash != 0 && slash + 1 < head.size() &&
                         head.find('/', slash + 1) == std::string_view::npos;
  if (!two_parts)
    return std::unexpected(std::string("hugging face sources must look like hf://org/repo[@revision][:suite[/task]]"));
  if (auto owner = check_hf_name("owner", head.substr(0, slash)); !owner) return std::unexpected(std::move(owner.error()));
  if (auto name = check_hf_name("repo", head.substr(slash + 1)); !name) return std::unexpected(std::move(name.error()));
  // The repo is kept whole as "owner/repo".
  source.repo = std::string(head);
  return source;
}

}  // namespace

// Returns the trimmed value. The leading '-' test runs after trimming, so " -x" fails too.
std::expected<std::string_view, std::string> check_name_part(std::string_view name, std::string_view value) {
  const std::string_view trimmed = unicode::trim_white_space(value);
  if (trimmed.empty()) return std::unexpected(fmt::format("{} must not be empty", name));
  if (contains_white_space(trimmed)) return std::unexpected(fmt::format("{} must not contain whitespace", name));
  if (trimmed.front() == '-') return std::unexpected(fmt::format("{} must not start with '-'", name));
  return trimmed;
}

std::expected<void, std::string> check_hf_name(std::string_view name, std::string_view value) {
  // This runs first because the checks below read front() and back(), and a value that is
  // non-empty after trimming is non-empty as given.
  if (auto part = check_name_part(name, value); !part) return std::unexpected(std::move(part.error()));
  // The rules below look at the value as given, so white space around it fails them.
  const auto edge = [](char c) { return c == '-' || c == '.'; };
  if (edge(value.front()) || edge(value.back()))
    return std::unexpected(fmt::format("hugging face {} must not start or end with '-' or '.'", name));
  if (value.find("--") != std::string_view::npos || value.find("..") != std::string_view::npos)
    return std::unexpected(fmt::format("hugging face {} must not contain '--' or '..'", name));
  for (char c : value) {
    if (!is_hf_name_character(c))
      return std::unexpected(
          fmt::format("hugging face {} may only contain ASCII letters, digits, '-', '_', and '.'", name));
  }
  return {};
}

std::expected<SandboxSource, SandboxError> SandboxSource::parse(std::string_view text) {
  const std::string_view trimmed = unicode::trim_white_space(text);
  if (trimmed.empty()) return std::unexpected(SandboxError::source_error("sandbox source must not be empty"));
  if (trimmed.starts_with("gym://")) {
    const std::string_view env_id = unicode::trim_white_space(trimmed.substr(6));
    if (env_id.empty())
      return std::unexpected(SandboxError::source_error("gym source must include an environment id"));
    return SandboxSource(GymSource{std::string(env_id)});
  }
  if (trimmed.starts_with("hf://")) {
    auto source = parse_hf(trimmed.substr(5));
    if (!source) return std::unexpected(SandboxError::source_error(std::move(source.error())));
    return SandboxSource(std::move(*source));
  }
  if (trimmed.find("://") != std::string_view::npos)
    return std::unexpected(SandboxError::source_error(fmt::format("unsupported sandbox source '{}'", trimmed)));
  return SandboxSource(GymSource{std::string(trimmed)});
}

std::string SandboxSource::to_string() const {
  if (const GymSource* source = gym()) return "gym://" + source->env_id;
  const HfSource& source = std::get<HfSource>(value_);
  std::string text = "hf://" + source.repo;
  if (source.revision) {
    text += '@';
    text += *source.revision;
  }
  append_selector(text, source.suite, source.task);
  return text;
}

std::string ResolvedSandboxSource::to_string() const {
  if (const GymSource* source = gym()) return "gym://" + source->env_id;
  const ResolvedHfSource& source = std::get<ResolvedHfSource>(value_);
  // A resolved Hugging Face source always prints its resolved revision.
  std::string text = "hf://" + source.repo + "@" + source.resolved_revision;
  append_selector(text, source.suite, source.task);
  return text;
}

// For example, "Org/My_Repo v2!" gives "org-my-repo-v2", and text with no ASCII letters or digits
// gives "env".
std::string slugify(std::string_view text) {
  std::string slug;
  slug.reserve(text.size());
  // Bytes suffice: every byte of a non-ASCII character is a separator, and runs collapse.
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug += c;
    } else if (c >= 'A' && c <= 'Z') {
      slug += static_cast<char>(c - 'A' + 'a');
    } else if (!slug.empty() && slug.back() != '-') {
      slug += '-';  // a leading separator is never written, so only the end needs trimming
    }
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return slug.empty() ? std::string("env") : slug;
}

// Sources that differ only in revision share a slug, since the revision is never passed on.
std::string source_slug(const SandboxSource& source) {
  if (const GymSource* gym = source.gym()) return slugify(gym->env_id);
  const HfSource& hf = *source.hf();
  return hf_slug(hf.repo, hf.suite, hf.task);
}

std::string source_slug(const ResolvedSandboxSource& source) {
  if (const GymSource* gym = source.gym()) return slugify(gym->env_id);
  const ResolvedHfSource& hf = *source.hf();
  return hf_slug(hf.repo, hf.suite, hf.task);
}

}  // namespace tovrel::sandbox
