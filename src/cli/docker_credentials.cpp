/*
 * Handles this tool's side of Docker's credential-helper setup: reducing a registry URL to a host
 * key, locating and editing Docker's config.json, checking PATH for the helper program and
 * formatting the helper's JSON replies. configure_docker_credential_helper resolves symlinks
 * first, parses any existing document, merges credHelpers[host] and writes back through
 * replace_file_atomically with the file's former permission bits. The list reply reads only the
 * profile store's configuration, never credentials.
 */
#include "cli/docker_credentials.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <system_error>

#include "base/file_text.hpp"
#include "base/json.hpp"
#include "base/unicode.hpp"
#include "cli/platform_url.hpp"

namespace tovrel::cli {
namespace fs = std::filesystem;

namespace {

// The file a chain of symbolic links ends at, which need not exist yet.
Chained<fs::path> resolve_symlinks(fs::path path) {
  // Follows at most 40 links, then fails with ELOOP; a missing final target is returned as is, so
  // a new file can be created there. Relative link targets resolve against the link's own
  // directory.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    if (error && error != std::errc::no_such_file_or_directory) return std::unexpected(ErrorChain::os_error(error.value()));
    if (!fs::is_symlink(status)) return path;
    const fs::path next = fs::read_symlink(path, error);
    if (error) return std::unexpected(ErrorChain::os_error(error.value()));
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return std::unexpected(ErrorChain::os_error(ELOOP));
}

}  // namespace

std::string registry_host_from_url(std::string_view url) {
  std::string_view text = unicode::trim_white_space(url);
  if (starts_with_ignoring_case(text, "https://")) {
    text.remove_prefix(8);
  } else if (starts_with_ignoring_case(text, "http://")) {
    text.remove_prefix(7);
  }
  // Cuts at the first path, query or fragment delimiter; a port after ':' stays part of the host.
  text = text.substr(0, text.find_first_of("/?#"));
  std::string out(text);
  for (char& c : out) {
    // Only ASCII capitals are lowered; other bytes are left unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

Chained<fs::path> docker_config_path() {
  // A set but empty DOCKER_CONFIG yields the relative path "config.json".
  if (const char* dir = std::getenv("DOCKER_CONFIG"); dir != nullptr) return fs::path(dir) / "config.json";
  auto home = home_directory();
  if (!home) return std::unexpected(ErrorChain("cannot locate the home directory"));
  return *home / ".docker" / "config.json";
}

Chained<void> configure_docker_credential_helper(const fs::path& path, const std::string& host) {
  const std::string shown = path.string();
  // A symlinked config.json (dotfile managers) is updated where it points, not replaced.
  std::error_code error;
  auto target = resolve_symlinks(path);
  if (!target) return std::unexpected(std::move(target.error()).context("reading docker config " + shown));

  json::JsonValue document = json::JsonObject{};
  // A new file gets 0600; an existing one keeps its permission bits from stat, or 0600 when stat
  // fails.
  mode_t mode = 0600;
  auto existing = read_file_if_present(*target);
  if (!existing) return std::unexpected(std::move(existing.error()).context("reading docker config " + shown));
  if (*existing) {
    auto parsed = json::parse_json_value(**existing);
    if (!parsed) return std::unexpected(ErrorChain(parsed.error().to_string()).context("parsing docker config " + shown));
    document = std::move(*parsed);
    struct stat info {};
    if (::stat(target->c_str(), &info) == 0) mode = info.st_mode & 07777;
  }

  const auto* object = document.as_object();
  if (object == nullptr) return std::unexpected(ErrorChain("docker config " + shown + " is not a JSON object"));
  // Copies the top-level members, so every member other than credHelpers is carried over
  // unchanged.
  json::JsonObject members = *object;
  json::JsonObject helpers;
  // An existing credHelpers must be an object; its other hosts are kept and only this host's entry
  // is set or replaced.
  if (auto found = members.find("credHelpers"); found != members.end()) {
    const auto* existing = found->second.as_object();
    if (existing == nullptr) {
      return std::unexpected(ErrorChain("credHelpers in docker config " + shown + " is not a JSON object"));
    }
    helpers = *existing;
  }
  helpers[host] = json::JsonValue("tovrel");
  members["credHelpers"] = json::JsonValue(std::move(helpers));

  // The directory created is that of the resolved target, not of the link.
  if (const fs::path parent = target->parent_path(); !parent.empty()) {
    fs::create_directories(parent, error);
    if (error) {
      return std::unexpected(
          ErrorChain::os_error(error.value()).context("creating docker config directory " + parent.string()));
    }
  }
  const std::string text = json::write_pretty(json::JsonValue(std::move(members))) + "\n";
  return with_context(replace_file_atomically(*target, text, mode), "writing docker config " + shown);
}

bool credential_helper_on_path() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest(path);
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    // An empty PATH entry means the current directory: "/usr/bin::/bin" checks "." second.
    const fs::path dir = entry.empty() ? fs::path(".") : fs::path(entry);
    for (const char* suffix : {"", ".exe"}) {
      std::error_code error;
      if (fs::is_regular_file(dir / (std::string(kCredentialHelperProgram) + suffix), error)) return true;
    }
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

std::string helper_username(const std::optional<Identity>& identity) {
  if (identity && !identity->user_id.empty()) return identity->user_id;
  return "tovrel";
}

// Built by hand rather than from a JsonObject so the keys keep this order; append_string_literal
// does the quoting and escaping.
std::string helper_credential_json(std::string_view server_url, std::string_view username, std::string_view secret) {
  std::string out = "{\"ServerURL\":";
  json::append_string_literal(out, server_url);
  out += ",\"Username\":";
  json::append_string_literal(out, username);
  out += ",\"Secret\":";
  json::append_string_literal(out, secret);
  out += '}';
  return out;
}

Chained<int> write_helper_list_response(const ProfileStore& store, ByteWriter& out) {
  json::JsonObject hosts;
  for (const auto& [name, profile] : store.config.profiles) {
    // Profiles without a registry host are skipped; when two profiles share a host, the one
    // visited last supplies the user name.
    if (profile.registry_host) hosts[*profile.registry_host] = json::JsonValue(helper_username(profile.identity));
  }
  if (auto written = out.write(json::write_compact(json::JsonValue(std::move(hosts))) + "\n"); !written) {
    return std::unexpected(written.error());
  }
  return 0;
}

}  // namespace tovrel::cli
