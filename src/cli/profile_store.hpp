// Named profiles in <config dir>/tovrel/config.toml: which platform each signs in to, the
// registry host it owns and the identity last seen, plus the default profile. One command run
// opens a `ProfileStore` once and lends it to every operation; each change saves the whole
// file at once through `write_file_atomically`. Single-threaded within a run.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error_chain.hpp"
#include "cli/documents.hpp"

namespace tovrel::cli {

struct Identity {
  std::string user_id;
  std::string email;
  std::string first_name;
  std::string last_name;
  std::string organization_id;
  std::string organization_name;
  friend bool operator==(const Identity&, const Identity&) = default;
};

struct Profile {
  std::optional<std::string> platform_url;
  std::optional<std::string> registry_host;
  std::optional<Identity> identity;
};

struct Config {
  std::optional<std::string> default_profile;
  std::map<std::string, Profile> profiles;  // byte-wise name order
};

struct ProfileStore {
  std::filesystem::path credentials_file;
  std::map<std::string, Credentials> credential_cache;
  Config config;
};

struct ResolvedProfile {
  std::string name;
  std::optional<std::string> platform_url;  // normalised
  std::optional<Identity> identity;
  bool is_default = false;
};

// HOME when set and not empty, else the user database's home directory.
std::optional<std::filesystem::path> home_directory();

Chained<std::filesystem::path> config_path();
Chained<std::filesystem::path> credentials_file_path();

Chained<Config> load_config();
Chained<void> save_config(const Config& config);
// The TOML text of a configuration (keys in their fixed order).
std::string config_toml(const Config& config);
Chained<Config> parse_config(std::string_view text, const std::filesystem::path& path);

Chained<ProfileStore> open_profile_store();

ResolvedProfile effective_profile_name(const ProfileStore& store, const std::optional<std::string>& explicit_name);
Chained<ResolvedProfile> resolve_login_profile(const ProfileStore& store, const std::optional<std::string>& explicit_name,
                                               const std::optional<std::string>& explicit_platform);
Chained<void> set_default_profile(ProfileStore& store, const std::string& name);
Chained<void> update_profile(ProfileStore& store, const std::string& name, const Identity& identity);
Chained<void> claim_registry_host(ProfileStore& store, const std::string& name, const std::string& host);
std::optional<ResolvedProfile> profile_for_registry_host(const ProfileStore& store, std::string_view host);
Chained<void> sync_profile_identity(ProfileStore& store, const std::string& name, std::optional<Identity>& held,
                                    const Identity& fresh);

// Writes beside the target (mode 0600, in a 0700 directory), syncs and renames over it; on
// failure the temporary file is removed and the target left as it was.
Chained<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes);
// The last step of it, for files in directories of their own: a temporary file beside `path`
// gets `mode` and the bytes, is synced and renamed over `path`; removed again on failure.
Chained<void> replace_file_atomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

std::string distribution_label();

// The name between double quotes with backslash escapes ("{:?}" in messages).
std::string quoted_name(std::string_view name);

}  // namespace tovrel::cli
