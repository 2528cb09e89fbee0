// Each profile's sign-in tokens, kept apart from the configuration: in the OS keychain
// (service "tovrel", user = profile name) when it works, else in the 0600 file
// <data dir>/tovrel/credentials.json. Loads go cache, keychain, file; stores go to the keychain
// and remove the profile from the file, or to the file when the keychain fails. Tokens are
// never printed or logged. `ProfileLock` keeps two processes from refreshing one profile at once.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/error_chain.hpp"
#include "cli/documents.hpp"
#include "cli/profile_store.hpp"

namespace tovrel::cli {

enum class SignInState { SignedOut, Incomplete, SignedIn };

Chained<std::optional<Credentials>> load_credentials(ProfileStore& store, const std::string& name);
// The credential file's path when the credentials went there (no usable keychain).
Chained<std::optional<std::filesystem::path>> store_credentials(ProfileStore& store, const std::string& name,
                                                                const Credentials& credentials);
Chained<bool> delete_credentials(ProfileStore& store, const std::string& name);

Chained<std::map<std::string, Credentials>> read_credentials_file(const std::filesystem::path& path);
Chained<void> write_credentials_file(const std::filesystem::path& path, const std::map<std::string, Credentials>& map);
Chained<bool> remove_file_credentials(const std::filesystem::path& path, const std::string& name);

Chained<std::optional<std::filesystem::path>> record_login(ProfileStore& store, const ResolvedProfile& target,
                                                           const std::optional<Identity>& identity,
                                                           const Credentials& credentials);
// (removed, default cleared)
Chained<std::pair<bool, bool>> remove_profile(ProfileStore& store, const std::string& name);
Chained<SignInState> profile_sign_in_state(ProfileStore& store, const std::string& name);

// An exclusive advisory lock on <data dir>/tovrel/<profile>.lock, held from loading a
// profile's tokens to storing their successors, so a concurrent refresh by another process
// waits instead of spending a refresh token that this one is about to rotate.
class ProfileLock {
 public:
  static Chained<ProfileLock> acquire(const ProfileStore& store, const std::string& name);
  ProfileLock(ProfileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ProfileLock& operator=(ProfileLock&&) = delete;
  ~ProfileLock();

 private:
  explicit ProfileLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace tovrel::cli
