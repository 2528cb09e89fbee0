// Drawing a frame into a rectangle of terminal cells: detection of the terminal's image
// support from the environment, the cell fit (a cell is two pixel rows tall), and the three
// encoders (24-bit colour half blocks, kitty graphics, iTerm2 inline images). The encoders
// append to the caller's buffer and may run on several threads at once; the kitty frame
// counter, one per process, is the only shared state.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "viewer/frame.hpp"

namespace tovrel::viewer {

enum class InlineImageMode { HalfBlocks, Kitty, Iterm2 };

// Reads TMUX, STY, TERM, TERM_PROGRAM and KITTY_WINDOW_ID; inside tmux or screen always
// half blocks. The lookup returns nothing for an unset variable.
using EnvironmentLookup = std::function<std::optional<std::string>(const char*)>;
InlineImageMode detect_inline_images(const EnvironmentLookup& lookup);
InlineImageMode detect_inline_images();  // from the process environment

struct CellFit {
  std::uint32_t columns = 1;
  std::uint32_t pixel_rows = 1;  // half-cell rows
};
// The frame of width x height pixels fitted into columns x rows cells, keeping its aspect.
CellFit fit_cells(std::uint32_t columns, std::uint32_t rows, std::uint32_t width, std::uint32_t height);

// Appends the drawing of `frame` for `columns` x `rows` cells from the cursor position.
// Images sent as PNG are capped at 1024 pixels on their larger side; a PNG that fails to
// encode appends nothing. `kitty_counter` decides the kitty image id (1 on even, 2 on odd).
void encode_terminal_image(InlineImageMode mode, const RgbFrame& frame, std::uint16_t columns, std::uint16_t rows,
                           std::string& out, std::atomic<std::uint64_t>& kitty_counter);
void encode_terminal_image(InlineImageMode mode, const RgbFrame& frame, std::uint16_t columns, std::uint16_t rows,
                           std::string& out);  // with the process-wide counter
// The kitty transmission of a base64 PNG placed in columns x rows cells: chunks of 4096
// characters, the new image above the previous one, then the previous one deleted.
void append_kitty_image(std::string_view payload, std::uint32_t columns, std::uint32_t rows, std::string& out,
                        std::atomic<std::uint64_t>& counter);
// The process-wide kitty frame counter: image ids alternate across every viewer.
std::atomic<std::uint64_t>& kitty_frame_counter();

// The base64 text (standard alphabet, "=" padding, no line breaks) of a frame's PNG, the
// frame first reduced to 1024 pixels on its larger side; nothing when encoding fails.
std::optional<std::string> terminal_png_payload(const RgbFrame& frame);

std::string base64_encode(std::string_view bytes);

}  // namespace tovrel::viewer
