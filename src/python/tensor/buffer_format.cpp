#include "python/tensor/buffer_format.hpp"

#include <bit>
#include <string_view>

namespace tovrel::python {
namespace {

// A struct-module format split into its byte-order prefix and the element code after it.
// '>' and '!' are big-endian; '@', '=' and '<' read as this machine's order, which is
// little-endian like a tensor's bytes. The order matters only to elements wider than a
// byte, so untyped bytes count under any prefix, while a typed element refuses big-endian.
struct ElementFormat {
  std::string_view code;
  bool big_endian = false;
};

ElementFormat split_byte_order(const char* format) {
  static_assert(std::endian::native == std::endian::little, "'@' and '=' are taken as little-endian");
  std::string_view text(format);
  ElementFormat split{text};
  if (text.empty() || std::string_view("@=<>!").find(text.front()) == std::string_view::npos) return split;
  split.big_endian = text.front() == '>' || text.front() == '!';
  split.code.remove_prefix(1);
  return split;
}

}  // namespace

char buffer_format_char(DType dtype) {
  switch (dtype) {
    case DType::Bool: return '?';
    case DType::Uint8: return 'B';
    case DType::Uint16: return 'H';
    case DType::Uint32: return 'I';
    case DType::Uint64: return 'Q';
    case DType::Int8: return 'b';
    case DType::Int16: return 'h';
    case DType::Int32: return 'i';
    case DType::Int64: return 'q';
    case DType::Float16: return 'e';
    case DType::Float32: return 'f';
    case DType::Float64: return 'd';
    default: return 'B';
  }
}

std::optional<DType> dtype_from_buffer_format(const char* format, Py_ssize_t itemsize) {
  if (format == nullptr) return DType(DType::Uint8);
  const auto [text, big_endian] = split_byte_order(format);
  if (big_endian || text.size() != 1) return std::nullopt;
  DType dtype;
  switch (text.front()) {
    case '?': dtype = DType::Bool; break;
    case 'B': dtype = DType::Uint8; break;
    case 'H': dtype = DType::Uint16; break;
    case 'I': dtype = DType::Uint32; break;
    case 'L': case 'Q': case 'N': dtype = DType::Uint64; break;
    case 'b': dtype = DType::Int8; break;
    case 'h': dtype = DType::Int16; break;
    case 'i': dtype = DType::Int32; break;
    case 'l': case 'q': case 'n': dtype = DType::Int64; break;
    case 'e': dtype = DType::Float16; break;
    case 'f': dtype = DType::Float32; break;
    case 'd': dtype = DType::Float64; break;
    default: return std::nullopt;
  }
  if (static_cast<std::size_t>(itemsize) != dtype.item_size()) {
    if (text.front() == 'L' && itemsize == 4) return DType(DType::Uint32);
    if (text.front() == 'l' && itemsize == 4) return DType(DType::Int32);
    return std::nullopt;
  }
  return dtype;
}

bool is_plain_byte_format(const char* format) {
  if (format == nullptr) return true;
  const std::string_view code = split_byte_order(format).code;
  return code == "B" || code == "b" || code == "c";
}

}  // namespace tovrel::python
