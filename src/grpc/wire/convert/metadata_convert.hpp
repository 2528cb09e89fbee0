// Conversion of metadata between the in-memory `Metadata`/`MetadataValue` and the wire
// `MetaMap`/`MetaValue`/`MetaList`. Every value has a form on both sides, so neither
// direction fails; a Null crosses as a `MetaValue` without kind. Pure functions; any thread;
// recursion depth is the tree's (wire trees arrive bounded by the decoder's nesting limit).
#pragma once

#include "grpc/wire/convert/metadata.hpp"
#include "grpc/wire/messages/spaces_v1.hpp"

namespace tovrel::wire {

[[nodiscard]] pb::spaces_v1::MetaMap meta_map_to_proto(const Metadata& metadata);
[[nodiscard]] Metadata meta_map_from_proto(const pb::spaces_v1::MetaMap& message);

[[nodiscard]] pb::spaces_v1::MetaValue meta_value_to_proto(const MetadataValue& value);
[[nodiscard]] MetadataValue meta_value_from_proto(const pb::spaces_v1::MetaValue& message);

}  // namespace tovrel::wire
