/*
 * Stores and loads each profile's tokens, trying a keychain entry under service kService first and
 * falling back to a JSON credential file keyed by profile name. Loads fill store.credential_cache,
 * so a second load of the same name in one process returns the cached copy without touching
 * keychain or file; stores and deletes update that cache too. A successful keychain store also
 * removes the profile from the file, so no stale file copy lingers. record_login saves the
 * configuration before storing tokens, remove_profile deletes tokens before the profile entry, and
 * ProfileLock serialises processes through flock on a per-profile lock file.
 */
#include "cli/credential_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_text.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"
#include "cli/keychain.hpp"

namespace tovrel::cli {
namespace fs = std::filesystem;

namespace {

constexpr const char* kService = "tovrel";
constexpr const char* kLogTarget = "tovrel::cli::credentials";

// Iterating the std::map gives profile names in sorted order, each mapped to an object holding its
// two tokens.
std::string credentials_file_text(const std::map<std::string, Credentials>& map) {
  json::JsonObject object;
  for (const auto& [name, credentials] : map) {
    object.emplace(name, json::JsonObject{{"access_token", credentials.access_token},
                                          {"refresh_token", credentials.refresh_token}});
  }
  return json::write_pretty(json::JsonValue(std::move(object)));
}

// A file name that cannot leave the directory, whatever the profile is called.
std::string lock_file_name(const std::string& name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : name) {
    // Only ASCII letters, digits, '_' and '-' pass through; every other byte, including '.', '/'
    // and UTF-8 bytes, becomes %XX in lowercase hex, so "a.b" gives "a%2eb.lock" and no name can
    // form ".." or a separator.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out + ".lock";
}

}  // namespace

// A missing file reads as an empty map rather than an error; only a failed read or unparseable
// text fails.
Chained<std::map<std::string, Credentials>> read_credentials_file(const fs::path& path) {
  auto text = read_file_if_present(path);
  if (!text) return std::unexpected(std::move(text.error()).context("reading credential file " + path.string()));
  if (!*text) return std::map<std::string, Credentials>{};
  auto map = parse_credentials_map(**text);
  if (!map) {
    return std::unexpected(ErrorChain(map.error().to_string()).context("parsing credential file " + path.string()));
  }
  return std::move(*map);
}

Chained<void> write_credentials_file(const fs::path& path, const std::map<std::string, Credentials>& map) {
  if (map.empty()) {
    // An empty map deletes the file instead of writing an empty object, and a file that is already
    // absent (ENOENT) counts as done.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(ErrorChain::os_error(errno).context("deleting credential file " + path.string()));
    }
    return {};
  }
  return with_context(write_file_atomically(path, credentials_file_text(map)), "writing credential file " + path.string());
}

// Returns whether the name was in the file; when it was not, nothing is written.
Chained<bool> remove_file_credentials(const fs::path& path, const std::string& name) {
  auto map = read_credentials_file(path);
  if (!map) return std::unexpected(map.error());
  if (map->erase(name) == 0) return false;
  if (auto written = write_credentials_file(path, *map); !written) return std::unexpected(written.error());
  return true;
}

Chained<std::optional<Credentials>> load_credentials(ProfileStore& store, const std::string& name) {
  // A cache hit skips keychain and file entirely.
  if (auto cached = store.credential_cache.find(name); cached != store.credential_cache.end()) {
    return std::optional<Credentials>(cached->second);
  }
  // Without a keychain entry, or when get_password fails, the lookup falls through to the file;
  // only a present secret that does not decode ends it here, uncached.
  if (auto entry = keychain_entry(kService, name)) {
    if (auto secret = entry->get_password()) {
      auto credentials = parse_credentials(*secret);
      // An entry that does not decode reads as signed out, not as a reason to try the file.
      if (!credentials) {
        log::emit(kLogTarget, log::Level::warn, "stored keychain entry does not decode; treating the profile as signed out",
                  {log::field("profile", name)});
        return std::optional<Credentials>();
      }
      store.credential_cache[name] = *credentials;
      return std::optional<Credentials>(std::move(*credentials));
    }
  }
  // A file read failure propagates; a name absent from the file gives an empty result and no cache
  // entry, so the next load tries again.
  auto map = read_credentials_file(store.credentials_file);
  if (!map) return std::unexpected(map.error());
  auto found = map->find(name);
  if (found == map->end()) return std::optional<Credentials>();
  store.credential_cache[name] = found->second;
  return std::optional<Credentials>(found->second);
}

Chained<std::optional<fs::path>> store_credentials(ProfileStore& store, const std::string& name,
                                                   const Credentials& credentials) {
  // After a keychain write, a failure removing the file copy fails the whole store even though the
  // keychain already holds the tokens; the empty path returned on success means "keychain".
  if (auto entry = keychain_entry(kService, name)) {
    if (entry->set_password(credentials_json(credentials))) {
      if (auto removed = remove_file_credentials(store.credentials_file, name); !removed) {
        return std::unexpected(removed.error());
      }
      store.credential_cache[name] = credentials;
      return std::optional<fs::path>();
    }
    (void)entry->delete_credential();
  }
  // Reached when no keychain entry exists or set_password failed, in which case the entry was
  // deleted just above with its result ignored.
  log::emit(kLogTarget, log::Level::debug, "no usable keychain; storing credentials in the file",
            {log::field("profile", name), log::field("path", store.credentials_file.string())});
  auto map = read_credentials_file(store.credentials_file);
  if (!map) return std::unexpected(map.error());
  (*map)[name] = credentials;
  if (auto written = write_credentials_file(store.credentials_file, *map); !written) {
    return std::unexpected(written.error());
  }
  store.credential_cache[name] = credentials;
  return std::optional<fs::path>(store.credentials_file);
}

Chained<bool> delete_credentials(ProfileStore& store, const std::string& name) {
  // The cache is dropped first, so a later load cannot return the old tokens even if a step below
  // fails.
  store.credential_cache.erase(name);
  bool keychain_held = false;
  std::optional<KeychainError> keychain_failure;
  // A missing entry (no_entry) is not a failure; any other keychain error is held until the file
  // has been cleaned, so both places are tried before reporting.
  if (auto entry = keychain_entry(kService, name)) {
    if (auto deleted = entry->delete_credential()) {
      keychain_held = true;
    } else if (!deleted.error().no_entry) {
      keychain_failure = deleted.error();
    }
  }
  auto file_held = remove_file_credentials(store.credentials_file, name);
  if (!file_held) return std::unexpected(file_held.error());
  if (keychain_failure) {
    return std::unexpected(
        ErrorChain(keychain_failure->message).context("deleting keychain credentials for profile " + quoted_name(name)));
  }
  // True when either the keychain or the file held the credentials.
  return keychain_held || *file_held;
}

Chained<std::optional<fs::path>> record_login(ProfileStore& store, const ResolvedProfile& target,
                                              const std::optional<Identity>& identity, const Credentials& credentials) {
  if (!target.platform_url) return std::unexpected(ErrorChain("cannot record a login without a platform"));
  Profile& profile = store.config.profiles[target.name];
  profile.platform_url = target.platform_url;
  profile.identity = identity;
  // The first profile to sign in becomes the default; an existing default is kept.
  if (!store.config.default_profile) store.config.default_profile = target.name;
  // The configuration is saved before the tokens, so a failed token store still leaves the profile
  // entry saved.
  if (auto saved = save_config(store.config); !saved) return std::unexpected(saved.error());
  return store_credentials(store, target.name, credentials);
}

Chained<std::pair<bool, bool>> remove_profile(ProfileStore& store, const std::string& name) {
  auto deleted = delete_credentials(store, name);
  if (!deleted) return std::unexpected(deleted.error());
  // For a name not in the configuration, the first value still tells whether tokens were deleted,
  // and the configuration is not saved.
  if (store.config.profiles.erase(name) == 0) return std::pair<bool, bool>{*deleted, false};
  bool default_cleared = false;
  if (store.config.default_profile == name) {
    store.config.default_profile.reset();
    default_cleared = true;
  }
  if (auto saved = save_config(store.config); !saved) return std::unexpected(saved.error());
  // The first value is true here because the profile entry itself was removed.
  return std::pair<bool, bool>{true, default_cleared};
}

Chained<SignInState> profile_sign_in_state(ProfileStore& store, const std::string& name) {
  auto credentials = load_credentials(store, name);
  if (!credentials) return std::unexpected(credentials.error());
  if (!*credentials) return SignInState::SignedOut;
  // Tokens of only white space count as missing: credentials with one blank token give Incomplete,
  // both blank also Incomplete.
  const bool complete = !unicode::trim_white_space((*credentials)->access_token).empty() &&
                        !unicode::trim_white_space((*credentials)->refresh_token).empty();
  return complete ? SignInState::SignedIn : SignInState::Incomplete;
}

// Creates the credential directory and sets it to 0700 (chmod result unchecked), opens or creates
// the 0600 lock file without following a final symlink, then blocks in flock until exclusive;
// EINTR retries, other errors close the descriptor.
Chained<ProfileLock> ProfileLock::acquire(const ProfileStore& store, const std::string& name) {
  const fs::path directory = store.credentials_file.parent_path();
  std::error_code error;
  fs::create_directories(directory, error);
  if (error) {
    return std::unexpected(ErrorChain::os_error(error.value()).context("creating config directory " + directory.string()));
  }
  ::chmod(directory.c_str(), 0700);
  const fs::path path = directory / lock_file_name(name);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(ErrorChain::os_error(errno).context("locking profile " + path.string()));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int code = errno;
    ::close(fd);
    return std::unexpected(ErrorChain::os_error(code).context("locking profile " + path.string()));
  }
  return ProfileLock(fd);
}

// The lock lasts as long as the descriptor and is released when it is closed here; a moved-from
// lock holds -1 and closes nothing.
ProfileLock::~ProfileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tovrel::cli
