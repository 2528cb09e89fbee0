// Metadata of one call as plain text pairs: the request's headers as the client sent them
// (keys in lower case), or the headers a server sends back. Copied out of gRPC's context so
// implementations can keep it past the call. Plain value; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <grpcpp/support/status.h>

namespace tovrel::grpc_layer {

// What gRPC accepts as one entry; it aborts the process on anything else, so every entry
// is checked before it reaches the library. Keys: lower-case letters, digits, '-', '_', '.'.
// Values: printable ASCII, or any bytes under a key ending in "-bin".
inline bool is_valid_metadata_entry(std::string_view key, std::string_view value) {
  if (key.empty() || key.starts_with(':')) return false;
  for (char c : key) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!allowed) return false;
  }
  if (key.ends_with("-bin")) return true;
  for (char c : value) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

class CallMetadata {
 public:
  CallMetadata() = default;
  explicit CallMetadata(std::vector<std::pair<std::string, std::string>> entries)
      : entries_(std::move(entries)) {}

  void add(std::string key, std::string value) { entries_.emplace_back(std::move(key), std::move(value)); }
  // The first value under `key`, if any.
  std::optional<std::string_view> find(std::string_view key) const {
    for (const auto& [entry_key, value] : entries_) {
      if (entry_key == key) return std::string_view(value);
    }
    return std::nullopt;
  }
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  // The key of the first entry gRPC would refuse, if any.
  std::optional<std::string_view> first_invalid_key() const {
    for (const auto& [key, value] : entries_) {
      if (!is_valid_metadata_entry(key, value)) return std::string_view(key);
    }
    return std::nullopt;
  }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// gRPC aborts on metadata it cannot send, so a call carrying any is refused before it starts:
// INVALID_ARGUMENT "invalid token" for the authorization entry, else naming the key.
inline std::optional<::grpc::Status> refuse_invalid_metadata(const CallMetadata& metadata) {
  const auto key = metadata.first_invalid_key();
  if (!key) return std::nullopt;
  if (*key == "authorization") return ::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, "invalid token");
  return ::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, "invalid metadata entry '" + std::string(*key) + "'");
}

}  // namespace tovrel::grpc_layer
