// Feeds arbitrary bytes to the decoder of every payload message. The first byte picks the
// message type. Whatever decodes must re-encode to exactly encoded_len bytes, decode
// again, and re-encode to the same bytes; the zero-copy and copying decode paths must
// agree, failures included. Any breach traps so that libFuzzer keeps the input.
#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>

#include "grpc/wire/codec.hpp"
#include "grpc/wire/messages/core_v1.hpp"
#include "grpc/wire/messages/env_v1.hpp"
#include "grpc/wire/messages/health_v1.hpp"
#include "grpc/wire/messages/model_v1.hpp"
#include "grpc/wire/messages/spaces_v1.hpp"

namespace {

using namespace tovrel;

template <wire::DescribedMessage M>
void check(std::span<const std::uint8_t> payload) {
  const auto shared = wire::SharedBytes::copy_of(payload);
  auto viewed = wire::decode<M>(shared);
  auto copied = wire::decode<M>(payload);
  if (viewed.has_value() != copied.has_value()) __builtin_trap();
  if (!viewed) {
    if (!(viewed.error() == copied.error())) __builtin_trap();
    if (viewed.error().to_string().empty()) __builtin_trap();
    return;
  }
  const auto bytes = wire::encode_to_vector(*viewed);
  if (bytes.size() != wire::encoded_len(*viewed)) __builtin_trap();
  if (wire::encode_to_vector(*copied) != bytes) __builtin_trap();
  auto again = wire::decode<M>(std::span<const std::uint8_t>(bytes));
  if (!again) __builtin_trap();
  if (wire::encode_to_vector(*again) != bytes) __builtin_trap();
}

// The whole payloads of both services first (what a peer can send), then the messages
// they embed, so that a short input reaches deep structures directly too.
using Payloads = std::tuple<
    pb::env_v1::JoinRequest, pb::env_v1::JoinResponse, pb::env_v1::HandshakeRequest,
    pb::env_v1::HandshakeResponse, pb::env_v1::ShutdownRequest, pb::env_v1::ShutdownResponse,
    pb::model_v1::JoinRequest, pb::model_v1::JoinResponse, pb::model_v1::HandshakeRequest,
    pb::model_v1::HandshakeResponse, pb::model_v1::ShutdownRequest, pb::model_v1::ShutdownResponse,
    pb::health_v1::HealthCheckRequest, pb::health_v1::HealthCheckResponse, pb::core_v1::EnvContract,
    pb::spaces_v1::SpaceSpec, pb::spaces_v1::SpaceValue, pb::spaces_v1::MetaValue>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> payload(data + 1, size - 1);
  constexpr std::size_t kTypes = std::tuple_size_v<Payloads>;
  const std::size_t pick = data[0] % kTypes;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((pick == I ? check<std::tuple_element_t<I, Payloads>>(payload) : void()), ...);
  }
  (std::make_index_sequence<kTypes>{});
  return 0;
}
