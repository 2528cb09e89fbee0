/*
 * Answers read-only questions about a resolved AdapterPlan and renders it as text. The history
 * queries project plan.history_windows in window order, and referenced_obs_keys gathers the
 * top-level observation key each input reads. describe_plan writes one line per input, dispatched
 * on the variant through image_line, piece_text and action_line, then one line per action
 * component and the overall clip; describe adds the dropped notes. advisories concatenates the
 * stored dropped notes and resolution notes with those that collect_advisories derives from the
 * inputs and action components.
 */
#include "adapters/plan/plan_queries.hpp"

#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "base/float_text.hpp"

namespace tovrel::adapters {
namespace {

// Gives the top-level observation key a path reads: its leading key, or "<obs>" (the same text as
// kWholeObservationKey) when the path is empty or starts with an index.
std::string first_key(const NodePath& path) {
  if (path.steps().empty() || path.steps().front().kind != NodeStep::Kind::Key) return "<obs>";
  return path.steps().front().key;
}

std::string pair_form(const ValueRange& range) {
  return fmt::format("({}, {})", format_debug(range.first), format_debug(range.second));
}

// A zero-source input short-circuits to "zeros(HxWxC)". Otherwise the parts appear in the fixed
// order written below, and dtype is always present. For example, a target of 224x224 with default
// resample and dtype gives "(resize 224x224 (bilinear_aa), uint8)".
std::string image_line(const ImageInputPlan& image) {
  const std::string key = image.path.to_string();
  if (image.zero_source) {
    return fmt::format("{} <- zeros({}x{}x{})", key, image.zero_source->height, image.zero_source->width,
                       image.zero_source->channels);
  }
  std::vector<std::string> parts;
  if (image.render_checked) parts.push_back(fmt::format("render {}x{}", image.render_checked->first, image.render_checked->second));
  if (image.env_layout == ImageLayout::Chw) parts.push_back("chw->hwc");
  if (image.rotate_180) parts.push_back("flip 180");
  if (image.jpeg_quality) parts.push_back(fmt::format("jpeg q{}", *image.jpeg_quality));
  if (image.crop) {
    const ImageCrop& crop = *image.crop;
    std::string text = crop.mode == ImageCrop::Mode::Zoom ? fmt::format("zoom {:.3f}", crop.side)
                                                          : fmt::format("crop {:.3f} (slice)", crop.side);
    if (crop.kind == ImageCrop::Kind::Area) text += fmt::format(" (crop {:.1f}% area)", crop.area * 100.0);
    if (crop.slice_size) text += fmt::format(" -> {}x{}", crop.slice_size->first, crop.slice_size->second);
    parts.push_back(std::move(text));
  }
  if (image.target) parts.push_back(fmt::format("resize {}x{} ({})", image.target->first, image.target->second, image.resample));
  if (image.swap_bgr) parts.push_back("bgr");
  if (image.normalize) {
    // Only the exact range (0, 1) prints as "/255"; any other range prints both bounds.
    if (image.normalize_range.first == 0.0 && image.normalize_range.second == 1.0) {
      parts.push_back("normalize /255");
    } else {
      parts.push_back(fmt::format("normalize [{}, {}]", format_shortest(image.normalize_range.first),
                                  format_shortest(image.normalize_range.second)));
    }
  }
  parts.push_back(image.dtype);
  if (image.layout == ImageLayout::Chw) parts.push_back("hwc->chw");
  if (image.lead_dims > 0) parts.push_back(fmt::format("+{} lead dims", image.lead_dims));
  // The stack count is shown only when explicit offsets exist.
  if (image.offsets) parts.push_back(fmt::format("stack {} @[{}]", image.stack, fmt::join(*image.offsets, ",")));
  if (image.stack_pad == StackPad::Black) parts.push_back("pad black");
  return fmt::format("{} <- image {} ({})", key, image.camera_path.to_string(), fmt::join(parts, ", "));
}

// A constant piece has three forms. A piece with no absent role is "const". An absent role with a
// nonzero or NaN fill is "fill", and an absent role with a zero fill is "zeros". A missing width
// prints as 0.
std::string piece_text(const StatePiece& piece) {
  if (piece.constant) {
    const std::uint32_t width = piece.width.value_or(0);
    if (!piece.absent_role) return fmt::format("const({})={}", width, format_debug(piece.fill));
    if (piece.fill != 0.0 || std::isnan(piece.fill)) return fmt::format("fill({})={}", width, format_debug(piece.fill));
    return fmt::format("zeros({})", width);
  }
  std::string text = piece.source.to_string();
  // The end of the slice is computed in 64 bits from start plus field width, with a missing field
  // width counting as 0. For example, start 3 and field width 4 give "[3:7]".
  if (piece.start) text += fmt::format("[{}:{}]", *piece.start, std::uint64_t{*piece.start} + piece.field_width.value_or(0));
  if (piece.from_encoding && piece.to_encoding && *piece.from_encoding != *piece.to_encoding) {
    text += fmt::format(" ({}->{})", rotation_encoding_name(*piece.from_encoding), rotation_encoding_name(*piece.to_encoding));
  }
  // A single index takes precedence. "[:w]" appears only when a width is set and differs from the
  // field width.
  if (piece.index) {
    text += fmt::format("[{}]", *piece.index);
  } else if (piece.width && piece.field_width != piece.width) {
    text += fmt::format("[:{}]", *piece.width);
  }
  if (piece.source_range && piece.target_range) {
    text += fmt::format(" (range {}->{})", pair_form(*piece.source_range), pair_form(*piece.target_range));
  }
  if (piece.post_rotate) text += " (post_rotate)";
  if (piece.scale || piece.offset) {
    std::vector<std::string> items;
    if (piece.scale) items.push_back("*" + format_debug(*piece.scale));
    // "+" is prepended only when the sign bit is clear, since negatives already carry their minus.
    // For example, 0.5 prints as "+0.5" and -0.5 as "-0.5".
    if (piece.offset) items.push_back((std::signbit(*piece.offset) ? "" : "+") + format_debug(*piece.offset));
    text += fmt::format(" ({})", fmt::join(items, " "));
  }
  if (piece.frame) text += "@" + *piece.frame;
  return text;
}

// A fill with a role explains that the model lacks that optional role. A fill without a role is
// labelled opaque. A mapped component shows its role, or "?", its model slice, and then only the
// conversions that change values, with only the env-side scale, invert and threshold.
std::string action_line(const ActionComponentPlan& c) {
  if (c.fill_source) {
    if (c.role) {
      return fmt::format("{} <- fill {} ({}d; model did not output this optional role)", *c.role,
                         format_shortest(c.fill), c.dim);
    }
    return fmt::format("(opaque {}d) <- fill {}", c.dim, format_shortest(c.fill));
  }
  std::string text = fmt::format("{} <- model[{}:{}]", c.role.value_or("?"), c.model_start, c.model_end);
  if (c.model_encoding && c.env_encoding && *c.model_encoding != *c.env_encoding) {
    text += fmt::format(" ({}->{})", rotation_encoding_name(*c.model_encoding), rotation_encoding_name(*c.env_encoding));
  }
  if (c.model_range && c.env_range) text += fmt::format(" (range {}->{})", pair_form(*c.model_range), pair_form(*c.env_range));
  if (c.env_scale) text += fmt::format(" (*{})", format_shortest(*c.env_scale));
  if (c.env_invert) text += " (invert)";
  if (c.env_threshold) text += fmt::format(" (-{})", format_shortest(*c.env_threshold));
  if (c.binary) text += " (sign)";
  if (c.frame) text += "@" + *c.frame;
  if (c.reference) text += "~" + *c.reference;
  return text;
}

}  // namespace

std::vector<std::string> history_keys(const AdapterPlan& plan) {
  std::vector<std::string> out;
  for (const HistoryWindow& window : plan.history_windows) out.push_back(window.key);
  return out;
}

std::vector<std::tuple<std::string, std::uint32_t, std::uint64_t>> history_window_rows(const AdapterPlan& plan) {
  std::vector<std::tuple<std::string, std::uint32_t, std::uint64_t>> out;
  for (const HistoryWindow& window : plan.history_windows) out.emplace_back(window.key, window.span, window.frame_bytes);
  return out;
}

std::set<std::string> history_key_set(const AdapterPlan& plan) {
  std::set<std::string> out;
  for (const HistoryWindow& window : plan.history_windows) out.insert(window.key);
  return out;
}

// Zero-source images, constant state pieces, text inputs with no env path, and custom inputs
// contribute no key. The set removes duplicates and sorts the keys.
std::set<std::string> referenced_obs_keys(const AdapterPlan& plan) {
  std::set<std::string> out;
  for (const ObservationInputPlan& input : plan.inputs) {
    if (const auto* image = std::get_if<ImageInputPlan>(&input)) {
      if (!image->zero_source) out.insert(first_key(image->camera_path));
    } else if (const auto* state = std::get_if<StateInputPlan>(&input)) {
      for (const StatePiece& piece : state->pieces) {
        if (!piece.constant) out.insert(first_key(piece.source));
      }
    } else if (const auto* text = std::get_if<TextInputPlan>(&input)) {
      if (text->env_path) out.insert(first_key(*text->env_path));
    }
  }
  return out;
}

// Each input gives one indented line. A state line joins its pieces inside concat() and appends ",
// pad to N" when pad_to is set. A text line shows its env path, or its fill value, or "None" when
// it has neither.
std::string describe_plan(const AdapterPlan& plan) {
  std::vector<std::string> lines = {"observation:"};
  for (const ObservationInputPlan& input : plan.inputs) {
    if (const auto* image = std::get_if<ImageInputPlan>(&input)) {
      lines.push_back("  " + image_line(*image));
    } else if (const auto* state = std::get_if<StateInputPlan>(&input)) {
      std::vector<std::string> pieces;
      for (const StatePiece& piece : state->pieces) pieces.push_back(piece_text(piece));
      lines.push_back(fmt::format("  {} <- concat({}){}", state->path.to_string(), fmt::join(pieces, ", "),
                                  state->pad_to ? fmt::format(", pad to {}", *state->pad_to) : ""));
    } else if (const auto* text = std::get_if<TextInputPlan>(&input)) {
      lines.push_back(fmt::format("  {} <- text {}", text->path.to_string(),
                                  text->env_path ? text->env_path->to_string()
                                                 : fmt::format("fill {}", text->fill.value_or("None"))));
    } else {
      // The variant has four alternatives and three have been tested, so std::get here always
      // finds a CustomInputPlan.
      lines.push_back(fmt::format("  {} <- custom transform", std::get<CustomInputPlan>(input).path.to_string()));
    }
  }
  lines.push_back("action:");
  for (const ActionComponentPlan& component : plan.action.components) lines.push_back("  " + action_line(component));
  if (plan.action.clip) lines.push_back("  clip to " + pair_form(*plan.action.clip));
  // Lines are joined with "\n", with no trailing newline.
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// Only dropped notes are appended. Resolution notes appear through advisories, not in this text.
std::string describe(const AdapterPlan& plan) {
  std::string text = describe_plan(plan);
  if (!plan.dropped.empty()) {
    text += "\ndropped:";
    for (const Advisory& note : plan.dropped) text += "\n  " + note.message;
  }
  return text;
}

// Each image input yields at most one entry. A missing camera gives a Caution, which takes
// precedence over the fit note. A Crop or Pad fit with a resize target gives an Info, and Stretch
// or no target gives nothing.
std::vector<Advisory> collect_advisories(const AdapterPlan& plan) {
  std::vector<Advisory> out;
  for (const ObservationInputPlan& input : plan.inputs) {
    if (const auto* image = std::get_if<ImageInputPlan>(&input)) {
      const std::string key = image->path.to_string();
      if (image->zero_source) {
        out.push_back({fmt::format("image {}: the env provides no source camera; using a blank (zero) frame", key),
                       AdvisorySeverity::Caution});
      } else if (image->target && image->fit == FitMode::Crop) {
        out.push_back({fmt::format("image {}: aspect crop drops edge pixels", key), AdvisorySeverity::Info});
      } else if (image->target && image->fit == FitMode::Pad) {
        out.push_back({fmt::format("image {}: aspect pad adds letterbox borders", key), AdvisorySeverity::Info});
      }
    } else if (const auto* state = std::get_if<StateInputPlan>(&input)) {
      std::size_t filled = 0;
      // The count is of pieces, not dimensions, so an absent-role piece of width 3 counts once.
      for (const StatePiece& piece : state->pieces) filled += piece.absent_role ? 1 : 0;
      if (filled > 0) {
        out.push_back({fmt::format("state {}: {} component(s) zero-filled for an absent env role",
                                   state->path.to_string(), filled),
                       AdvisorySeverity::Caution});
      }
    }
  }
  for (const ActionComponentPlan& c : plan.action.components) {
    // Only role-bearing fills are reported. Opaque fills without a role produce no advisory.
    if (c.fill_source && c.role) {
      out.push_back({fmt::format("action {}: the model does not output this optional role; fabricating {} dim(s) of {}",
                                 *c.role, c.dim, format_shortest(c.fill)),
                     AdvisorySeverity::Caution});
    }
  }
  return out;
}

std::vector<Advisory> advisories(const AdapterPlan& plan) {
  // Copies are taken, so the plan's stored lists are left unchanged.
  std::vector<Advisory> out = plan.dropped;
  out.insert(out.end(), plan.notes.begin(), plan.notes.end());
  const std::vector<Advisory> computed = collect_advisories(plan);
  out.insert(out.end(), computed.begin(), computed.end());
  return out;
}

}  // namespace tovrel::adapters
