/*
 * Turns a requested sandbox source and start options into a BuildSpec. For each setting, an
 * explicit option wins over an environment variable, which wins over a built-in default, and every
 * free-text value is trimmed and refused when empty or multi-line. resolve_build_spec runs the
 * checks in a fixed order and applies the Hugging Face trust and pin policy before any revision
 * lookup. It then writes the resolved source, base image, package and both lists into a compact
 * JSON manifest, and the SHA-256 of that manifest becomes the digest. sandbox_image_tag cuts that
 * digest to name the image, so anything written into the manifest feeds the tag.
 */
#include "sandbox/build_spec.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "grpc/protocol/workflow_edition.hpp"
#include "sandbox/hf_source_fetch.hpp"

namespace tovrel::sandbox {

namespace {

// A variable that is unset or not UTF-8 counts as unset.
std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !unicode::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Also true for an empty string; it lets a whitespace-only option or variable fall back to a
// default instead of reaching check_single_line.
bool is_blank(std::string_view text) { return unicode::trim_white_space(text).empty(); }

// Writes the manifest's source object with a fixed key order, so equal sources give identical text
// and one digest; anything that is not a gym source is read as hf.
void append_source_json(std::string& out, const ResolvedSandboxSource& source) {
  if (const GymSource* gym = source.gym()) {
    out += R"({"kind":"gym","env_id":)";
    append_json_string(out, gym->env_id);
    out += '}';
    return;
  }
  const ResolvedHfSource& hf = *source.hf();
  out += R"({"kind":"hf","repo":)";
  append_json_string(out, hf.repo);
  out += R"(,"resolved_revision":)";
  append_json_string(out, hf.resolved_revision);
  out += R"(,"suite":)";
  // An absent suite or task is written as JSON null; the void casts give both branches of the
  // conditional the same type.
  hf.suite ? append_json_string(out, *hf.suite) : void(out += "null");
  out += R"(,"task":)";
  hf.task ? append_json_string(out, *hf.task) : void(out += "null");
  out += '}';
}

// Items keep their given order, so reordering packages or imports changes the manifest and the
// digest; an empty list gives [].
void append_string_array(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, items[i]);
  }
  out += ']';
}

}  // namespace

// Rewrites the first prerelease form found, once: for 0.1.0-rc.10 the "-rc." match becomes "rc",
// giving tovrel==0.1.0rc10; a version with none of the three forms is used unchanged.
std::string default_package_spec() {
  std::string version(grpc_layer::package_version);
  for (const auto& [long_form, short_form] : {std::pair{"-alpha.", "a"}, {"-beta.", "b"}, {"-rc.", "rc"}}) {
    const std::size_t at = version.find(long_form);
    if (at != std::string::npos) {
      version.replace(at, std::string_view(long_form).size(), short_form);
      break;
    }
  }
  return "tovrel==" + version;
}

// Surrounding Unicode white space is removed and interior spaces and tabs are kept; only "\n" or
// "\r" inside the trimmed text is refused. name only labels the error, as in "base_image must not
// be empty".
std::expected<std::string, std::string> check_single_line(std::string_view name, std::string_view value) {
  const std::string_view trimmed = unicode::trim_white_space(value);
  if (trimmed.empty()) return std::unexpected(fmt::format("{} must not be empty", name));
  if (trimmed.find_first_of("\n\r") != std::string_view::npos) {
    return std::unexpected(fmt::format("{} must not contain newlines", name));
  }
  return std::string(trimmed);
}

// A set option is used even when blank, and the environment variable is then not read; a blank
// result means no value at all rather than a default.
std::optional<std::string> resolve_build_memory(const SandboxStartOptions& options) {
  std::optional<std::string> value = options.build_memory ? options.build_memory
                                                          : environment_value("TOVREL_SANDBOX_BUILD_MEMORY");
  if (!value) return std::nullopt;
  const std::string_view trimmed = unicode::trim_white_space(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A blank option goes straight to default_base_image without reading TOVREL_SANDBOX_BASE_IMAGE;
// the result is not trimmed here but through check_single_line in resolve_build_spec.
std::string resolve_base_image(const SandboxStartOptions& options) {
  if (options.base_image) {
    return is_blank(*options.base_image) ? std::string(default_base_image) : *options.base_image;
  }
  if (auto value = environment_value("TOVREL_SANDBOX_BASE_IMAGE"); value && !is_blank(*value)) return *value;
  return std::string(default_base_image);
}

// Keys are always written in the same order, so equal inputs give byte-identical text. kwargs,
// num_envs, vectorization_mode and build_memory are not written, so they never change the digest
// or the tag.
std::expected<std::string, std::string> build_manifest(const ResolvedSandboxSource& source, std::string_view base_image,
                                                       const PackageInstall& package,
                                                       const std::vector<std::string>& packages,
                                                       const std::vector<std::string>& imports) {
  std::string out = R"({"schema_version":1,"source":)";
  append_source_json(out, source);
  out += R"(,"base_image":)";
  append_json_string(out, base_image);
  out += R"(,"tovrel_package":)";
  if (const auto* pip = std::get_if<PipPackage>(&package)) {
    out += R"({"kind":"pip","spec":)";
    append_json_string(out, pip->spec);
  } else {
    const auto& wheel = std::get<WheelPackage>(package);
    const std::string path = wheel.source_path.string();
    // The wheel's local source path is hashed, so the same wheel at another path gives a different
    // digest.
    if (!unicode::is_valid_utf8(path)) return std::unexpected("path contains invalid UTF-8 characters");
    out += R"({"kind":"wheel","source_path":)";
    append_json_string(out, path);
    out += R"(,"install_path":)";
    append_json_string(out, wheel.install_path);
    out += R"(,"sha256":)";
    append_json_string(out, wheel.sha256);
  }
  // Closes the tovrel_package object opened in either branch above.
  out += R"(},"packages":)";
  append_string_array(out, packages);
  out += R"(,"imports":)";
  append_string_array(out, imports);
  out += '}';
  return out;
}

// Keeps 12 of the 64 digest characters, so two specs share a tag when their digests agree in that
// prefix.
std::string sandbox_image_tag(const BuildSpec& spec) {
  return "tovrel-sandbox-" + source_slug(spec.resolved_source) + ":" + spec.digest.substr(0, 12);
}

// Checks run in a fixed order and the first failure is returned: base image, package, packages and
// imports, then source policy and num_envs, so any of these fails before resolve_hf_revision runs.
std::expected<BuildSpec, SandboxError> resolve_build_spec(const SandboxSource& source, const SandboxStartOptions& options) {
  std::optional<std::string> build_memory = resolve_build_memory(options);

  auto base_image = check_single_line("base_image", resolve_base_image(options));
  if (!base_image) return std::unexpected(SandboxError::option_error(std::move(base_image.error())));

  std::string package_text;
  // An explicit option is used even when blank and is then refused by check_single_line; only a
  // blank environment variable falls through to default_package_spec.
  if (options.tovrel_package) {
    package_text = *options.tovrel_package;
  } else if (auto value = environment_value("TOVREL_SANDBOX_TOVREL_PACKAGE"); value && !is_blank(*value)) {
    package_text = *value;
  } else {
    package_text = default_package_spec();
  }
  auto checked_package = check_single_line("tovrel_package", package_text);
  if (!checked_package) return std::unexpected(SandboxError::wheel_error(std::move(checked_package.error())));
  // resolve_wheel receives the trimmed package text and the checked base image; only the short
  // text of its error reaches the caller.
  auto package = resolve_wheel(*checked_package, *base_image);
  if (!package) return std::unexpected(SandboxError::wheel_error(package.error().short_text()));

  std::vector<std::string> packages;
  std::vector<std::string> imports;
  // One loop checks both lists; the first bad item ends the start with an error named after its
  // list, and duplicates are kept as given.
  for (auto [name, from, into] : {std::tuple{"packages", &options.packages, &packages},
                                  std::tuple{"imports", &options.imports, &imports}}) {
    for (const std::string& item : *from) {
      auto checked = check_single_line(name, item);
      if (!checked) return std::unexpected(SandboxError::option_error(std::move(checked.error())));
      into->push_back(std::move(*checked));
    }
  }

  // Shared so both source kinds refuse num_envs of 0; for hf it runs after the trust and pin
  // checks, so a policy refusal is reported first.
  const auto refuse_zero_envs = [&]() -> std::optional<SandboxError> {
    if (options.num_envs == 0) return SandboxError::option_error("num_envs must be at least 1");
    return std::nullopt;
  };
  std::optional<ResolvedSandboxSource> resolved;
  if (const GymSource* gym = source.gym()) {
    if (auto refused = refuse_zero_envs()) return std::unexpected(std::move(*refused));
    resolved.emplace(*gym);
  } else {
    const HfSource& hf = *source.hf();
    // Trust is checked before pinning, so an untrusted and unpinned source reports the trust
    // refusal.
    if (!options.trust_remote_code) {
      return std::unexpected(SandboxError::policy_error(
          "hf:// sandbox sources execute remote code from env.py and requirements.txt; pass trust_remote_code=True "
          "only for sources you trust"));
    }
    // With allow_unpinned_hf any revision, or none, goes on to resolve_hf_revision; without it the
    // revision must exist and pass is_full_commit_sha.
    if (!options.allow_unpinned_hf) {
      if (!hf.revision) {
        return std::unexpected(SandboxError::policy_error(
            "hf:// sandbox sources must pin a full 40-character git SHA by default; pass allow_unpinned_hf=True to "
            "opt into branch/tag resolution"));
      }
      if (!is_full_commit_sha(*hf.revision)) {
        return std::unexpected(SandboxError::policy_error(
            "hf:// sandbox revision must be a full 40-character git SHA by default; pass allow_unpinned_hf=True to "
            "opt into branch/tag resolution"));
      }
    }
    if (auto refused = refuse_zero_envs()) return std::unexpected(std::move(*refused));
    // The resolved revision is what gets stored and hashed, while requested_source keeps what the
    // caller asked for.
    auto revision = resolve_hf_revision(hf);
    if (!revision) return std::unexpected(SandboxError::resolve_error(revision.error().short_text()));
    resolved.emplace(ResolvedHfSource{hf.repo, std::move(*revision), hf.suite, hf.task});
  }

  auto manifest = build_manifest(*resolved, *base_image, *package, packages, imports);
  if (!manifest) return std::unexpected(SandboxError::option_error(std::move(manifest.error())));

  // Both the requested and the resolved source are kept; kwargs, num_envs and vectorization_mode
  // pass through as given, apart from the zero check.
  return BuildSpec{std::move(*base_image),     std::move(packages), std::move(imports),
                   sha256_hex(*manifest),      source,              std::move(*resolved),
                   std::move(*package),        std::move(build_memory), options.kwargs,
                   options.num_envs,           options.vectorization_mode};
}

}  // namespace tovrel::sandbox
