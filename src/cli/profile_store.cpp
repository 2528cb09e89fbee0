/*
 * Loads, edits and saves the CLI's profile configuration, a TOML file under the XDG config
 * directory, and locates the credentials file under the XDG data directory. load_config reads and
 * validates the file into a Config. open_profile_store pairs that Config with the credentials path
 * in a ProfileStore. The mutating calls change store.config in memory and then rewrite the whole
 * file through save_config. The file is regenerated from the Config by config_toml, so comments
 * and unknown keys in it are not kept. It is written to a synced temporary file that is renamed
 * into place with owner-only permissions.
 */
#include "cli/profile_store.hpp"

#define TOML_HEADER_ONLY 1
// toml++ 3.3 asserts on some malformed input ("[[[") that its release build reports as a
// parse error; a configuration file must never end the process, whatever the build type.
#define TOML_ASSERT(expr) static_cast<void>(0)
// With exceptions off, toml::parse returns a parse_result holding either a table or an error,
// which parse_config tests instead of catching.
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/file_text.hpp"
#include "base/unicode.hpp"
#include "cli/hosted_endpoints.hpp"
#include "cli/platform_url.hpp"

namespace tovrel::cli {
namespace fs = std::filesystem;

namespace {


// The variable counts only when it holds an absolute path. An unset, empty or relative value falls
// back to the home directory joined with `under_home`. For example, with XDG_CONFIG_HOME unset and
// HOME=/home/u, the base is /home/u/.config.
Chained<fs::path> base_directory(const char* variable, const char* under_home, const char* failure) {
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') return fs::path(value);
  if (auto home = home_directory()) return *home / under_home;
  return std::unexpected(ErrorChain(failure));
}

std::string toml_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += "\\u00";
          out += kHex[(c >> 4) & 0xF];
          out += kHex[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// Names made only of ASCII letters, digits, "_" and "-" are written bare. Anything else, including
// an empty name or one with a dot, is quoted so it stays a single key in the header. For example,
// "work.eu" is written as profiles."work.eu".
std::string toml_key(std::string_view key) {
  const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  return bare ? std::string(key) : toml_string(key);
}

// Describes a node for type errors and echoes string, integer and boolean values. Every type not
// listed falls through to "date or time".
std::string type_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return "string \"" + std::string(*node.value<std::string_view>()) + "\"";
    case toml::node_type::integer: return "integer `" + std::to_string(*node.value<std::int64_t>()) + "`";
    case toml::node_type::floating_point: return "floating point";
    case toml::node_type::boolean: return std::string("boolean `") + (*node.value<bool>() ? "true" : "false") + "`";
    case toml::node_type::table: return "map";
    case toml::node_type::array: return "sequence";
    default: return "date or time";
  }
}

// The position comes from the node's source region, so the message points at the offending value
// in the file.
ErrorChain type_error(const toml::node& node, std::string_view expected) {
  const auto& where = node.source().begin;
  return ErrorChain("invalid type: " + type_name(node) + ", expected " + std::string(expected) + " at line " +
                    std::to_string(where.line) + " column " + std::to_string(where.column));
}

// A missing key is not an error and gives an empty optional; only a present value that is not a
// string fails.
Chained<std::optional<std::string>> string_entry(const toml::table& table, std::string_view key) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return std::optional<std::string>();
  if (!node->is_string()) return std::unexpected(type_error(*node, "a string"));
  return std::optional<std::string>(std::string(*node->value<std::string_view>()));
}

// platform_url and registry_host are optional strings. An identity entry, when present, must be a
// table, and each of its six fields becomes an empty string when absent, so a partial identity
// loads instead of failing.
Chained<Profile> read_profile(const toml::node& node) {
  const toml::table* table = node.as_table();
  if (table == nullptr) return std::unexpected(type_error(node, "struct Profile"));
  Profile out;
  auto platform = string_entry(*table, "platform_url");
  if (!platform) return std::unexpected(platform.error());
  auto registry = string_entry(*table, "registry_host");
  if (!registry) return std::unexpected(registry.error());
  out.platform_url = *platform;
  out.registry_host = *registry;
  if (const toml::node* identity_node = table->get("identity")) {
    const toml::table* identity = identity_node->as_table();
    if (identity == nullptr) return std::unexpected(type_error(*identity_node, "struct Identity"));
    Identity value;
    std::string* fields[] = {&value.user_id,   &value.email,           &value.first_name,
                             &value.last_name, &value.organization_id, &value.organization_name};
    const char* keys[] = {"user_id", "email", "first_name", "last_name", "organization_id", "organization_name"};
    // fields and keys are parallel arrays of six entries, and their orders must match.
    for (int i = 0; i < 6; ++i) {
      auto text = string_entry(*identity, keys[i]);
      if (!text) return std::unexpected(text.error());
      *fields[i] = text->value_or("");
    }
    out.identity = std::move(value);
  }
  return out;
}

// The process id keeps two concurrent processes from sharing a temporary name. For example,
// config.toml becomes config.tmp-1234, and a name without an extension gets ".tmp-1234" appended.
fs::path temporary_path(const fs::path& path) {
  fs::path out = path;
  const std::string suffix = "tmp-" + std::to_string(getpid());
  if (path.has_extension()) return out.replace_extension(suffix);
  return fs::path(path.string() + "." + suffix);
}

}  // namespace

// A non-empty HOME wins. Otherwise the password entry for the real user id is read into a
// 16384-byte buffer, and nullopt results when neither source gives a directory.
std::optional<fs::path> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

std::string quoted_name(std::string_view name) { return unicode::quoted(name); }

Chained<fs::path> config_path() {
  auto base = base_directory("XDG_CONFIG_HOME", ".config", "cannot locate the user config directory");
  if (!base) return base;
  return *base / "tovrel" / "config.toml";
}

Chained<fs::path> credentials_file_path() {
  auto base = base_directory("XDG_DATA_HOME", ".local/share", "cannot locate the local data directory");
  if (!base) return base;
  return *base / "tovrel" / "credentials.json";
}

// Syntax errors and type errors both get the same "parsing config <path>" context. Unknown
// top-level keys and unknown profile keys are ignored.
Chained<Config> parse_config(std::string_view text, const fs::path& path) {
  const std::string context = "parsing config " + path.string();
  toml::parse_result parsed = toml::parse(text, path.string());
  if (!parsed) {
    const auto& error = parsed.error();
    return std::unexpected(ErrorChain(std::string(error.description()) + " at line " +
                                      std::to_string(error.source().begin.line) + " column " +
                                      std::to_string(error.source().begin.column))
                               .context(context));
  }
  const toml::table& root = parsed.table();
  Config out;
  auto default_profile = string_entry(root, "default_profile");
  if (!default_profile) return std::unexpected(std::move(default_profile.error()).context(context));
  out.default_profile = *default_profile;
  // profiles must be a table whose entries are tables; each entry's key becomes a profile name
  // exactly as written.
  if (const toml::node* profiles_node = root.get("profiles")) {
    const toml::table* profiles = profiles_node->as_table();
    if (profiles == nullptr) return std::unexpected(type_error(*profiles_node, "a map").context(context));
    for (const auto& [key, node] : *profiles) {
      auto profile = read_profile(node);
      if (!profile) return std::unexpected(std::move(profile.error()).context(context));
      out.profiles.emplace(std::string(key.str()), std::move(*profile));
    }
  }
  return out;
}

// An absent file gives an empty Config, so a first run has no profiles and no default. The UTF-8
// check comes before parsing so that invalid bytes get their own message.
Chained<Config> load_config() {
  auto path = config_path();
  if (!path) return std::unexpected(path.error());
  auto read = read_file_if_present(*path);
  if (!read) return std::unexpected(std::move(read.error()).context("reading config " + path->string()));
  if (!*read) return Config{};
  const std::string& text = **read;
  if (!unicode::is_valid_utf8(text)) {
    return std::unexpected(ErrorChain("stream did not contain valid UTF-8").context("reading config " + path->string()));
  }
  return parse_config(text, *path);
}

// Writes the default key first, then one [profiles.<name>] table per profile in map order,
// separated by blank lines. Unset optionals are omitted. An identity goes into a nested table with
// all six fields, even empty ones, in the form parse_config reads back.
std::string config_toml(const Config& config) {
  std::string out;
  if (config.default_profile) out += "default_profile = " + toml_string(*config.default_profile) + "\n";
  for (const auto& [name, profile] : config.profiles) {
    if (!out.empty()) out += '\n';
    const std::string header = "profiles." + toml_key(name);
    out += "[" + header + "]\n";
    if (profile.platform_url) out += "platform_url = " + toml_string(*profile.platform_url) + "\n";
    if (profile.registry_host) out += "registry_host = " + toml_string(*profile.registry_host) + "\n";
    if (profile.identity) {
      const Identity& identity = *profile.identity;
      out += "\n[" + header + ".identity]\n";
      out += "user_id = " + toml_string(identity.user_id) + "\n";
      out += "email = " + toml_string(identity.email) + "\n";
      out += "first_name = " + toml_string(identity.first_name) + "\n";
      out += "last_name = " + toml_string(identity.last_name) + "\n";
      out += "organization_id = " + toml_string(identity.organization_id) + "\n";
      out += "organization_name = " + toml_string(identity.organization_name) + "\n";
    }
  }
  return out;
}

// Rewrites the whole file from the in-memory Config; each mutating function in this file calls
// this after changing store.config.
Chained<void> save_config(const Config& config) {
  auto path = config_path();
  if (!path) return std::unexpected(path.error());
  return with_context(write_file_atomically(*path, config_toml(config)), "writing config " + path->string());
}

// The credentials path is only computed here; the file is not opened.
Chained<ProfileStore> open_profile_store() {
  auto config = load_config();
  if (!config) return std::unexpected(config.error());
  auto credentials = credentials_file_path();
  if (!credentials) return std::unexpected(credentials.error());
  return ProfileStore{std::move(*credentials), {}, std::move(*config)};
}

// This never fails. An unknown name still resolves, with no platform or identity, so each caller
// decides whether that is an error. For example, with no default_profile and no explicit name, it
// gives the name "default" with is_default true.
ResolvedProfile effective_profile_name(const ProfileStore& store, const std::optional<std::string>& explicit_name) {
  const auto& config = store.config;
  ResolvedProfile out;
  out.name = explicit_name ? *explicit_name : config.default_profile.value_or("default");
  if (auto found = config.profiles.find(out.name); found != config.profiles.end()) {
    if (found->second.platform_url) out.platform_url = normalize_platform_url(*found->second.platform_url);
    out.identity = found->second.identity;
  }
  out.is_default = out.name == config.default_profile.value_or("default");
  return out;
}

Chained<ResolvedProfile> resolve_login_profile(const ProfileStore& store, const std::optional<std::string>& explicit_name,
                                               const std::optional<std::string>& explicit_platform) {
  ResolvedProfile out = effective_profile_name(store, explicit_name);
  std::string platform;
  // Precedence is an explicit platform, then the profile's stored URL, then kHostedPlatformUrl. An
  // explicit or stored value that normalises to empty, such as "/", reaches the error below.
  if (explicit_platform) {
    platform = normalize_platform_url(*explicit_platform);
  } else if (out.platform_url) {
    platform = *out.platform_url;
  } else {
    platform = std::string(kHostedPlatformUrl);
  }
  if (platform.empty()) {
    // The default profile is told simply to log in; any other profile gets the full command naming
    // it and asking for a platform.
    const std::string hint = out.is_default ? "tovrel login" : "tovrel login --profile " + out.name + " --platform <url>";
    return std::unexpected(ErrorChain("profile " + quoted_name(out.name) + " has no platform; run `" + hint + "`"));
  }
  out.platform_url = std::move(platform);
  return out;
}

// Names without a profile are refused so the default never points at nothing. store.config changes
// before the save, so a failed save leaves memory ahead of the file.
Chained<void> set_default_profile(ProfileStore& store, const std::string& name) {
  if (!store.config.profiles.contains(name)) {
    return std::unexpected(ErrorChain("no profile named " + quoted_name(name) +
                                      "; run `tovrel login --profile <name>` to create it"));
  }
  store.config.default_profile = name;
  return save_config(store.config);
}

// Replaces the whole identity of an existing profile, then saves.
Chained<void> update_profile(ProfileStore& store, const std::string& name, const Identity& identity) {
  auto found = store.config.profiles.find(name);
  if (found == store.config.profiles.end()) return std::unexpected(ErrorChain("no profile named " + quoted_name(name)));
  found->second.identity = identity;
  return save_config(store.config);
}

// The named profile takes the host, and every other profile holding the same host loses it, all in
// one save, so one host does not end up on two profiles.
Chained<void> claim_registry_host(ProfileStore& store, const std::string& name, const std::string& host) {
  if (!store.config.profiles.contains(name)) return std::unexpected(ErrorChain("no profile named " + quoted_name(name)));
  for (auto& [profile_name, profile] : store.config.profiles) {
    if (profile_name == name) {
      profile.registry_host = host;
    } else if (profile.registry_host == host) {
      profile.registry_host.reset();
    }
  }
  return save_config(store.config);
}

// Returns the first profile, in map order, whose registry_host equals `host` exactly, resolved as
// if its name had been given explicitly.
std::optional<ResolvedProfile> profile_for_registry_host(const ProfileStore& store, std::string_view host) {
  for (const auto& [name, profile] : store.config.profiles) {
    if (profile.registry_host && *profile.registry_host == host) return effective_profile_name(store, name);
  }
  return std::nullopt;
}

// Saves only when the fresh identity differs from the held one. `held` is updated only after the
// save succeeds, so a failed save is tried again next time.
Chained<void> sync_profile_identity(ProfileStore& store, const std::string& name, std::optional<Identity>& held,
                                    const Identity& fresh) {
  if (held && *held == fresh) return {};
  if (auto saved = update_profile(store, name, fresh); !saved) return saved;
  held = fresh;
  return {};
}

// Creates the parent directories and restricts only the last one to mode 0700; intermediate
// directories keep their default permissions. The file itself is written with mode 0600.
Chained<void> write_file_atomically(const fs::path& path, std::string_view bytes) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return std::unexpected(ErrorChain("file has no parent directory"));
  std::error_code error;
  fs::create_directories(parent, error);
  if (error) {
    return std::unexpected(ErrorChain::os_error(error.value()).context("creating config directory " + parent.string()));
  }
  if (::chmod(parent.c_str(), 0700) != 0) {
    return std::unexpected(ErrorChain::os_error(errno).context("securing config directory " + parent.string()));
  }
  return replace_file_atomically(path, bytes, 0600);
}

Chained<void> replace_file_atomically(const fs::path& path, std::string_view bytes, mode_t mode) {
  const fs::path temporary = temporary_path(path);
  // O_NOFOLLOW: a symlink planted at the temporary name must not redirect the contents.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(ErrorChain::os_error(errno).context("opening temporary file " + temporary.string()));
  // errno is captured before close and unlink can change it, and the partial temporary file is
  // removed.
  auto fail = [&](const char* what) {
    const int code = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    return std::unexpected(ErrorChain::os_error(code).context(what + temporary.string()));
  };
  // Set the mode before any byte lands, in case the file existed with a wider one.
  if (::fchmod(fd, mode) != 0) return fail("securing temporary file ");
  // write may store fewer bytes than asked, so it is repeated from the new offset; an interrupted
  // call is retried without advancing.
  for (std::size_t written = 0; written < bytes.size();) {
    const ssize_t put = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return fail("writing temporary file ");
    written += static_cast<std::size_t>(put);
  }
  // Syncing the data before the rename means that after a crash the target holds either the old
  // contents or the complete new ones.
  if (::fsync(fd) != 0) return fail("syncing temporary file ");
  ::close(fd);
  // rename replaces the target in one step. On failure the temporary file is removed and the old
  // file stays untouched.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(ErrorChain::os_error(code).context("writing " + path.string()));
  }
  // The rename is durable only once the directory entry is.
  const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  // A failure to open or sync the directory is ignored, because the new file is already in place.
  if (const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

// Falls back to "standalone" when the variable is unset, not valid UTF-8, or only white space;
// otherwise the trimmed value is used.
std::string distribution_label() {
  const char* value = std::getenv("TOVREL_CLI_DISTRIBUTION");
  if (value == nullptr || !unicode::is_valid_utf8(value)) return "standalone";
  const std::string_view trimmed = unicode::trim_white_space(value);
  return trimmed.empty() ? "standalone" : std::string(trimmed);
}

}  // namespace tovrel::cli
