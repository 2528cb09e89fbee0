/*
 * Sizes a MetaMap's entries out of line, leaving all the work to the codec's generic map length
 * routine.
 */
#include "grpc/wire/messages/spaces_v1.hpp"

#include "grpc/wire/codec.hpp"

namespace tovrel::pb::spaces_v1 {

std::size_t meta_map_encoded_len(std::uint32_t number,
                                 const std::map<std::string, MetaValue>& entries) noexcept {
  return wire::map_encoded_len(number, entries);
}

}  // namespace tovrel::pb::spaces_v1
