/*
 * Names each autoreset mode for text output.
 */
#include "grpc/wire/convert/env_contract.hpp"

namespace tovrel {

std::string_view autoreset_mode_name(AutoresetMode mode) noexcept {
  switch (mode) {
    case AutoresetMode::Unspecified: return "UNSPECIFIED";
    case AutoresetMode::NextStep: return "NEXT_STEP";
    case AutoresetMode::SameStep: return "SAME_STEP";
    case AutoresetMode::Disabled: return "DISABLED";
  }
  // Reached only for a value outside the four enumerators, which is named as unspecified.
  return "UNSPECIFIED";
}

}  // namespace tovrel
