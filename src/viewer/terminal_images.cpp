/*
 * Turns an RGB frame into terminal output for one of three image modes, chosen from environment
 * variables. fit_cells sizes the picture in cells, with two pixel rows per cell. Half blocks
 * resample the frame to that size and print coloured cells. Kitty and iTerm2 instead send a base64
 * PNG, capped at max_inline_side on its larger side, inside escape sequences. Every encoder
 * appends to the caller's buffer; the kitty counter is the only shared state, and it alternates
 * image ids so the new picture is placed before the old one is deleted.
 */
#include "viewer/terminal_images.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "base/unicode.hpp"

namespace tovrel::viewer {

namespace {

// Default counter for the overload that takes none, also returned by kitty_frame_counter, so ids
// alternate across all its users.
std::atomic<std::uint64_t> process_kitty_counter{0};

constexpr std::uint32_t max_inline_side = 1024;
constexpr std::size_t kitty_chunk = 4096;

}  // namespace

InlineImageMode detect_inline_images(const EnvironmentLookup& lookup) {
  // Checked before TERM: any value of these variables, even an empty one, selects half blocks.
  if (lookup("TMUX") || lookup("STY")) return InlineImageMode::HalfBlocks;
  // Unset or not UTF-8 counts as empty.
  auto text = [&](const char* name) {
    std::string value = lookup(name).value_or("");
    return unicode::is_valid_utf8(value) ? value : std::string();
  };
  const std::string term = text("TERM");
  const std::string program = text("TERM_PROGRAM");
  if (term.starts_with("screen") || term.starts_with("tmux")) return InlineImageMode::HalfBlocks;
  if (term.find("kitty") != std::string::npos || term.find("ghostty") != std::string::npos) {
    return InlineImageMode::Kitty;
  }
  if (program == "ghostty" || lookup("KITTY_WINDOW_ID")) return InlineImageMode::Kitty;
  if (program == "mintty" || program == "WezTerm" || program == "iTerm.app") return InlineImageMode::Iterm2;
  return InlineImageMode::HalfBlocks;
}

InlineImageMode detect_inline_images() {
  return detect_inline_images([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

CellFit fit_cells(std::uint32_t columns, std::uint32_t rows, std::uint32_t width, std::uint32_t height) {
  // Zero sizes become 1 so the divisions below cannot divide by zero; 64-bit products keep h * c
  // from overflowing.
  const std::uint64_t w = std::max<std::uint32_t>(width, 1);
  const std::uint64_t h = std::max<std::uint32_t>(height, 1);
  const std::uint64_t cells = std::max<std::uint32_t>(columns, 1);
  // Start at full width, never wider than the image, and derive the pixel rows from the aspect; if
  // they exceed 2 * rows, the height becomes the limit and the columns are recomputed. 1920x1080
  // in 80x24 gives p=45 <= 48, so {80, 45}; 100x1000 gives p=800, so s=48, c=100*48/1000=4.
  std::uint64_t c = std::min(cells, w);
  const std::uint64_t p = h * c / w;
  std::uint64_t s = 0;
  if (p <= 2 * std::uint64_t{rows}) {
    s = std::max<std::uint64_t>(p, 1);
  } else {
    s = std::max<std::uint64_t>(2 * std::uint64_t{rows}, 1);
    c = std::max<std::uint64_t>(w * s / h, 1);
  }
  return CellFit{static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(s)};
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                            (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // A last group of 1 byte yields two characters and "==", one of 2 bytes three characters and
  // "=".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    if (rest == 2) v |= std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> terminal_png_payload(const RgbFrame& frame) {
  // Above the cap both sides scale by max_inline_side / larger, each at least 1, so 1920x1080
  // becomes 1024x576.
  const std::uint32_t larger = std::max(frame.width, frame.height);
  std::optional<std::vector<std::uint8_t>> png;
  if (larger > max_inline_side) {
    auto side = [&](std::uint32_t other) {
      return std::max<std::uint32_t>(static_cast<std::uint32_t>(std::uint64_t{other} * max_inline_side / larger), 1);
    };
    png = encode_frame_image(resample_triangle(frame, side(frame.width), side(frame.height)), true, 0);
  } else {
    png = encode_frame_image(frame, true, 0);
  }
  if (!png) return std::nullopt;
  return base64_encode(std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
}

namespace {

void encode_half_blocks(const RgbFrame& frame, std::uint16_t columns, std::uint16_t rows, std::string& out) {
  const CellFit fit = fit_cells(columns, rows, frame.width, frame.height);
  // Rounded down to even, at least 2, so each text line has a top and a bottom pixel: 45 pixel
  // rows become 44, drawn as 22 lines.
  const std::uint32_t height = std::max<std::uint32_t>(fit.pixel_rows & ~1u, 2);
  const RgbFrame image = resample_triangle(frame, fit.columns, height);
  const std::size_t stride = std::size_t{image.width} * 3;
  for (std::uint32_t y = 0; y + 1 < height; y += 2) {
    const std::uint8_t* top = image.pixels.data() + stride * y;
    const std::uint8_t* bottom = top + stride;
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::uint8_t* t = top + x * 3;
      const std::uint8_t* b = bottom + x * 3;
      // A colour sequence is sent only at a line's first cell or when either pixel differs from
      // its left neighbour; the foreground takes the top pixel, the background the bottom.
      if (x == 0 || std::memcmp(t, t - 3, 3) != 0 || std::memcmp(b, b - 3, 3) != 0) {
        fmt::format_to(std::back_inserter(out), "\x1b[38;2;{};{};{};48;2;{};{};{}m", t[0], t[1], t[2], b[0], b[1], b[2]);
      }
      out += "\xe2\x96\x80";
    }
    out += "\x1b[0m\r\n";
  }
  // Erases from the cursor to the end of the screen, clearing what a larger earlier image left
  // below.
  out += "\x1b[J";
}

void encode_kitty(const RgbFrame& frame, std::uint16_t columns, std::uint16_t rows, std::string& out,
                  std::atomic<std::uint64_t>& counter) {
  const auto payload = terminal_png_payload(frame);
  if (!payload) return;
  const CellFit fit = fit_cells(columns, rows, frame.width, frame.height);
  // Cell rows are the pixel rows halved, rounded up (45 gives 23), and the width is the fitted
  // columns, not the full area.
  append_kitty_image(*payload, fit.columns, fit.pixel_rows - fit.pixel_rows / 2, out, counter);
}

void encode_iterm2(const RgbFrame& frame, std::uint16_t columns, std::uint16_t rows, std::string& out) {
  const auto payload = terminal_png_payload(frame);
  if (!payload) return;
  fmt::format_to(std::back_inserter(out), "\x1b]1337;File=inline=1;width={};height={};preserveAspectRatio=1:{}\x07",
                 columns, rows, *payload);
}

}  // namespace

void encode_terminal_image(InlineImageMode mode, const RgbFrame& frame, std::uint16_t columns, std::uint16_t rows,
                           std::string& out, std::atomic<std::uint64_t>& kitty_counter) {
  switch (mode) {
    case InlineImageMode::HalfBlocks:
      encode_half_blocks(frame, columns, rows, out);
      return;
    case InlineImageMode::Kitty:
      encode_kitty(frame, columns, rows, out, kitty_counter);
      return;
    case InlineImageMode::Iterm2:
      encode_iterm2(frame, columns, rows, out);
      return;
  }
}

void append_kitty_image(std::string_view payload, std::uint32_t columns, std::uint32_t rows, std::string& out,
                        std::atomic<std::uint64_t>& counter) {
  // Even counts use id 1, odd ones id 2; z grows with the counter, below 2^31, so the new image
  // lies above the previous one until that one is deleted.
  const std::uint64_t n = counter.fetch_add(1);
  const int id = n % 2 == 0 ? 1 : 2;
  const std::uint64_t z = n % (std::uint64_t{1} << 31);
  for (std::size_t offset = 0; offset < payload.size(); offset += kitty_chunk) {
    const std::string_view chunk = payload.substr(offset, kitty_chunk);
    // Only the first sequence carries format, id, placement and z; m=1 marks that another chunk
    // follows. A 10000-character payload goes as 4096, 4096 and 1808 characters with m=1, 1, 0.
    const int more = offset + kitty_chunk < payload.size() ? 1 : 0;
    if (offset == 0) {
      fmt::format_to(std::back_inserter(out), "\x1b_Gf=100,a=T,i={},q=2,c={},r={},z={},C=1,m={};{}\x1b\\", id, columns,
                     rows, z, more, chunk);
    } else {
      fmt::format_to(std::back_inserter(out), "\x1b_Gm={};{}\x1b\\", more, chunk);
    }
  }
  // Deletes the other id once the new image is fully sent; this runs even for an empty payload,
  // which transmits nothing.
  fmt::format_to(std::back_inserter(out), "\x1b_Ga=d,d=I,i={},q=2\x1b\\", 3 - id);
}

std::atomic<std::uint64_t>& kitty_frame_counter() { return process_kitty_counter; }

void encode_terminal_image(InlineImageMode mode, const RgbFrame& frame, std::uint16_t columns, std::uint16_t rows,
                           std::string& out) {
  encode_terminal_image(mode, frame, columns, rows, out, process_kitty_counter);
}

}  // namespace tovrel::viewer
