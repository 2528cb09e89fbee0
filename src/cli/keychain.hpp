// The OS keychain: one secret per (service, user) in the freedesktop Secret Service over
// D-Bus. The connection is made once per process (later callers wait for the first); when it
// cannot be made, every entry fails and callers fall back to the credential file. Calls block
// on D-Bus and are made from one command's task at a time.
#pragma once

#include <expected>
#include <string>

namespace tovrel::cli {

struct KeychainError {
  bool no_entry = false;  // nothing stored for that service and user
  std::string message;
};

class KeychainEntry {
 public:
  KeychainEntry(std::string service, std::string user) : service_(std::move(service)), user_(std::move(user)) {}
  std::expected<std::string, KeychainError> get_password() const;
  std::expected<void, KeychainError> set_password(const std::string& secret) const;
  // Fails with `no_entry` when nothing was stored.
  std::expected<void, KeychainError> delete_credential() const;

 private:
  std::string service_;
  std::string user_;
};

std::expected<KeychainEntry, KeychainError> keychain_entry(std::string service, std::string user);

}  // namespace tovrel::cli
