// Metadata of one call as plain text pairs: the request's headers as the client sent them
// (keys in lower case), or the headers a server sends back. Copied out of gRPC's context so
// implementations can keep it past the call. Plain value; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrel::grpc_layer {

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

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

}  // namespace tovrel::grpc_layer
