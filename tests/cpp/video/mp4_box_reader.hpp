// A small reader of the MP4 files the recorder writes, for the tests: the top-level boxes
// with their offsets and the nested boxes of the moov, found by path ("moov/trak/tkhd").
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tovrel::video::testing {

inline std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::uint64_t big_endian(std::span<const std::uint8_t> bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = 0; i < width; ++i) value = value << 8 | bytes[at + i];
  return value;
}

struct Box {
  std::string type;
  std::size_t offset;       // of the box header in the file
  std::uint64_t size;       // whole box
  std::size_t body_offset;  // after the header (and the largesize, when there is one)
};

class Mp4File {
 public:
  explicit Mp4File(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::uint64_t u(std::size_t at, int width) const { return big_endian(bytes_, at, width); }

  // Boxes found one after another in [begin, end); empty when one does not fit.
  std::vector<Box> children(std::size_t begin, std::size_t end) const {
    std::vector<Box> boxes;
    std::size_t at = begin;
    while (at + 8 <= end) {
      Box box{std::string(bytes_.begin() + at + 4, bytes_.begin() + at + 8), at, u(at, 4), at + 8};
      if (box.size == 1) {
        box.size = u(at + 8, 8);
        box.body_offset = at + 16;
      }
      if (box.size < 8 || at + box.size > end) return {};
      boxes.push_back(box);
      at += box.size;
    }
    return boxes;
  }
  std::vector<Box> top_level() const { return children(0, bytes_.size()); }

  // A box by its path of types from the top level; the fields some container boxes carry
  // before their children (stsd, dref, av01) are skipped.
  std::optional<Box> find(const std::string& path) const {
    std::size_t begin = 0, end = bytes_.size();
    std::optional<Box> found;
    std::size_t start = 0;
    while (start <= path.size()) {
      std::size_t slash = path.find('/', start);
      std::string type = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      found.reset();
      for (const Box& box : children(begin, end)) {
        if (box.type == type) {
          found = box;
          break;
        }
      }
      if (!found) return std::nullopt;
      begin = found->body_offset + skipped_fields(type);
      end = found->offset + found->size;
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    return found;
  }

 private:
  static std::size_t skipped_fields(const std::string& type) {
    if (type == "stsd" || type == "dref") return 8;  // version, flags, entry_count
    if (type == "av01") return 78;                   // the visual sample entry's fields
    return 0;
  }

  std::vector<std::uint8_t> bytes_;
};

}  // namespace tovrel::video::testing
