// Wire messages of tovrel.core.v1: environment spec and contract, and the handshake and
// shutdown messages that both services wrap. Plain value types with deep copy and
// field-wise equality; codec descriptions follow the structs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "grpc/wire/message_description.hpp"
#include "grpc/wire/messages/spaces_v1.hpp"

namespace tovrel::pb::core_v1 {

// Open: any 32-bit number decodes and is kept; the contract reader refuses unknown ones.
enum class AutoresetMode : std::int32_t {
  // UNSPECIFIED is 0, so an EnvContract holding it omits field 4 on the wire. A negative value
  // would be written sign-extended, taking ten bytes.
  UNSPECIFIED = 0,
  NEXT_STEP = 1,
  SAME_STEP = 2,
  DISABLED = 3,
};

// Each optional SpaceSpec or MetaMap that holds a value is written, even when its body is empty: a
// one-byte key, then a zero length prefix. When unset, it is left out. An empty id is not written.
struct EnvSpec {
  std::string id;
  std::optional<spaces_v1::SpaceSpec> action_space;
  std::optional<spaces_v1::SpaceSpec> observation_space;
  std::optional<spaces_v1::MetaMap> metadata;
  bool operator==(const EnvSpec&) const = default;
};

// Scalars here have implicit presence: num_envs 0, an empty render_mode and UNSPECIFIED are all
// skipped. For example, num_envs = 4 encodes as two bytes, a one-byte key then the varint 4.
struct EnvContract {
  std::optional<EnvSpec> spec;
  std::uint32_t num_envs = 0;
  std::string render_mode;
  AutoresetMode autoreset_mode = AutoresetMode::UNSPECIFIED;
  bool operator==(const EnvContract&) const = default;
};

// Text-to-text tables are ordered so that encodings are stable; the wire promises no order.
using StringMap = std::map<std::string, std::string>;

// Each map entry is a nested message written under its field number. Inside the entry, the key is
// field 1 and the value is field 2, and an empty key or value is left out. For example, {"a": "b"}
// gives a 6-byte entry body, plus a key byte and a length byte: 8 bytes in total.
struct PeerInfo {
  std::string component;
  std::string package_version;
  std::string language;
  std::string language_version;
  std::string os;
  std::string os_version;
  std::string arch;
  StringMap framework_versions;
  StringMap extra;
  bool operator==(const PeerInfo&) const = default;
};

// Each supported_workflow_editions element gets its own key and length prefix, so an empty string
// in the list is still written. Strings are never packed.
struct HandshakeRequest {
  std::string protocol_generation;
  std::optional<PeerInfo> peer_info;
  StringMap capabilities;
  std::vector<std::string> supported_workflow_editions;
  bool operator==(const HandshakeRequest&) const = default;
};

// error_message has explicit presence, so a set but empty string is written. compatible == false
// is not written.
struct HandshakeResponse {
  bool compatible = false;
  std::optional<PeerInfo> peer_info;
  StringMap capabilities;
  std::vector<std::string> supported_workflow_editions;
  std::optional<std::string> error_message;
  bool operator==(const HandshakeResponse&) const = default;
};

// An empty reason is not written, so a default request encodes to a zero-length body.
struct ShutdownRequest {
  std::string reason;
  bool operator==(const ShutdownRequest&) const = default;
};

struct ShutdownResponse {
  bool accepted = false;
  std::string message;
  bool operator==(const ShutdownResponse&) const = default;
};

}  // namespace tovrel::pb::core_v1

namespace tovrel::wire {

// The tuple order is the write order. Before encoding, body_len checks at compile time that the
// numbers are valid and distinct.
template <>
struct Description<pb::core_v1::EnvSpec> {
  using M = pb::core_v1::EnvSpec;
  static constexpr std::string_view name = "EnvSpec";
  static constexpr auto fields = std::tuple{
      field(1, "id", &M::id),
      field(2, "action_space", &M::action_space),
      field(3, "observation_space", &M::observation_space),
      field(4, "metadata", &M::metadata),
  };
};

template <>
struct Description<pb::core_v1::EnvContract> {
  using M = pb::core_v1::EnvContract;
  static constexpr std::string_view name = "EnvContract";
  static constexpr auto fields = std::tuple{
      field(1, "spec", &M::spec),
      field(2, "num_envs", &M::num_envs),
      field(3, "render_mode", &M::render_mode),
      field(4, "autoreset_mode", &M::autoreset_mode),
  };
};

template <>
struct Description<pb::core_v1::PeerInfo> {
  using M = pb::core_v1::PeerInfo;
  static constexpr std::string_view name = "PeerInfo";
  // PeerInfo leaves numbers 9 to 14 unused. Number 15, used for extra, is the highest field number
  // whose key still fits in one byte.
  static constexpr auto fields = std::tuple{
      field(1, "component", &M::component),
      field(2, "package_version", &M::package_version),
      field(3, "language", &M::language),
      field(4, "language_version", &M::language_version),
      field(5, "os", &M::os),
      field(6, "os_version", &M::os_version),
      field(7, "arch", &M::arch),
      field(8, "framework_versions", &M::framework_versions),
      field(15, "extra", &M::extra),
  };
};

template <>
struct Description<pb::core_v1::HandshakeRequest> {
  using M = pb::core_v1::HandshakeRequest;
  static constexpr std::string_view name = "HandshakeRequest";
  static constexpr auto fields = std::tuple{
      field(1, "protocol_generation", &M::protocol_generation),
      field(2, "peer_info", &M::peer_info),
      field(3, "capabilities", &M::capabilities),
      field(4, "supported_workflow_editions", &M::supported_workflow_editions),
  };
};

template <>
struct Description<pb::core_v1::HandshakeResponse> {
  using M = pb::core_v1::HandshakeResponse;
  static constexpr std::string_view name = "HandshakeResponse";
  static constexpr auto fields = std::tuple{
      field(1, "compatible", &M::compatible),
      field(2, "peer_info", &M::peer_info),
      field(3, "capabilities", &M::capabilities),
      field(4, "supported_workflow_editions", &M::supported_workflow_editions),
      field(5, "error_message", &M::error_message),
  };
};

template <>
struct Description<pb::core_v1::ShutdownRequest> {
  using M = pb::core_v1::ShutdownRequest;
  static constexpr std::string_view name = "ShutdownRequest";
  static constexpr auto fields = std::tuple{field(1, "reason", &M::reason)};
};

template <>
struct Description<pb::core_v1::ShutdownResponse> {
  using M = pb::core_v1::ShutdownResponse;
  static constexpr std::string_view name = "ShutdownResponse";
  static constexpr auto fields =
      std::tuple{field(1, "accepted", &M::accepted), field(2, "message", &M::message)};
};

}  // namespace tovrel::wire
