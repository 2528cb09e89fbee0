/*
 * Renders a TensorError as text in two forms: to_string writes a readable sentence, and
 * to_debug_string writes the kind with labelled fields. Both switch on the kind and read only the
 * payload fields that the kind's factory sets.
 */
#include "spaces/tensor/tensor_error.hpp"

#include <fmt/format.h>

namespace tovrel {

// Each kind picks its own fields; kinds without payload return a fixed text.
std::string TensorError::to_string() const {
  switch (kind_) {
    case Kind::UnspecifiedDtype:
      return "tensor dtype must be specified";
    case Kind::NegativeDim:
      return fmt::format("negative dimension {} in shape", value_);
    case Kind::NegativeStride:
      return fmt::format("negative stride {}", value_);
    case Kind::StrideRankMismatch:
      return fmt::format("strides rank {} does not match shape rank {}", first_, second_);
    case Kind::ByteLengthMismatch:
      // The actual length (second_) is printed before the expected one (first_) to fit the
      // sentence.
      return fmt::format("data is {} bytes but shape and dtype require exactly {}", second_,
                         first_);
    case Kind::OutOfBounds:
      return fmt::format("view requires {} bytes at byte offset {} but storage holds {}", first_,
                         second_, third_);
    case Kind::NumelMismatch:
      return fmt::format("cannot reshape {} elements into {}", first_, second_);
    case Kind::AmbiguousReshape:
      return "reshape shape may contain at most one -1";
    case Kind::EmptyStack:
      return "stack requires at least one tensor";
    case Kind::StackMismatch:
      return fmt::format("stack requires uniform dtype and shape; tensor {} differs", first_);
    case Kind::UnstackScalar:
      return "cannot unstack a 0-dimensional tensor";
    case Kind::Overflow:
      return "tensor size overflows the native unsigned size type";
  }
  // Every enumerator returns above, so this is reached only for a kind_ outside them, giving an
  // empty string.
  return {};
}

// Labels follow the factory parameters. Example: OutOfBounds { required: 24, byte_offset: 8,
// available: 16 }.
std::string TensorError::to_debug_string() const {
  switch (kind_) {
    case Kind::UnspecifiedDtype:
      return "UnspecifiedDtype";
    case Kind::NegativeDim:
      return fmt::format("NegativeDim({})", value_);
    case Kind::NegativeStride:
      return fmt::format("NegativeStride({})", value_);
    case Kind::StrideRankMismatch:
      return fmt::format("StrideRankMismatch {{ strides: {}, shape: {} }}", first_, second_);
    case Kind::ByteLengthMismatch:
      return fmt::format("ByteLengthMismatch {{ expected: {}, actual: {} }}", first_, second_);
    case Kind::OutOfBounds:
      return fmt::format("OutOfBounds {{ required: {}, byte_offset: {}, available: {} }}", first_,
                         second_, third_);
    case Kind::NumelMismatch:
      return fmt::format("NumelMismatch {{ from: {}, to: {} }}", first_, second_);
    case Kind::AmbiguousReshape:
      return "AmbiguousReshape";
    case Kind::EmptyStack:
      return "EmptyStack";
    case Kind::StackMismatch:
      // Only first_ is shown; StackMismatch always leaves second_ at 0.
      return fmt::format("StackMismatch {{ index: {} }}", first_);
    case Kind::UnstackScalar:
      return "UnstackScalar";
    case Kind::Overflow:
      return "Overflow";
  }
  return {};
}

}  // namespace tovrel
