/*
 * Maps each wire type to the name decode errors print; any value outside the six enumerators, such
 * as 6 or 7, falls through to "Invalid".
 */
#include "grpc/wire/wire_format.hpp"

namespace tovrel::wire {

std::string_view wire_type_name(WireType type) noexcept {
  switch (type) {
    case WireType::Varint:
      return "Varint";
    case WireType::SixtyFourBit:
      return "SixtyFourBit";
    case WireType::LengthDelimited:
      return "LengthDelimited";
    case WireType::StartGroup:
      return "StartGroup";
    case WireType::EndGroup:
      return "EndGroup";
    case WireType::ThirtyTwoBit:
      return "ThirtyTwoBit";
  }
  return "Invalid";
}

}  // namespace tovrel::wire
