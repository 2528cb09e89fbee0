// Image inputs: bind a camera by role (or a zero frame for an optional input the env lacks),
// check every option against it, decide the aspect handling and the frame window.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "adapters/plan/resolve.hpp"
#include "base/unicode.hpp"

namespace tovrel::adapters {
namespace {

using unicode::quoted;
// Eighteen blanks spliced between sentence parts of some frame-window messages.
constexpr std::string_view kBlanks18 = "                  ";

// A camera side under a crop; an unknown side (0) stays unknown.
std::uint32_t cropped_side(std::uint32_t n, const ImageCrop& crop) {
  // A side of 0 means the camera size is unknown, and it stays 0 after cropping.
  if (n == 0) return 0;
  return static_cast<std::uint32_t>(crop.kept_side(n));  // at most n
}

std::string offsets_text(const std::vector<std::int32_t>& offsets) {
  return fmt::format("[{}]", fmt::join(offsets, ", "));
}

std::string fit_names(const std::vector<FitRef>& fit) {
  std::vector<std::string> names;
  for (const FitRef& ref : fit) names.push_back(ref.name);
  return format_name_list(names);
}

// Callers only reach this after confirming `recognised` is non-empty.
bool first_fit_is_pad(const std::vector<FitMode>& recognised) { return recognised.front() == FitMode::Pad; }

// Picks the fit mode. No target means Stretch, and camera sides are cropped before comparing. With
// an unknown side, the first recognized fit or Stretch is used. With equal aspect the result is
// Stretch unless an upscale is refused. With a changed aspect a fit is required: the first
// recognized one when nothing grows, otherwise Pad if exactly one side grows and Pad is declared.
// For camera 200x400 and target 224x224, only the height grows, so a declared Pad is chosen.
std::expected<FitMode, std::string> resolve_image_fit(const Image& leaf, const std::string& label, std::uint32_t h,
                                                      std::uint32_t w,
                                                      const std::optional<std::pair<std::uint32_t, std::uint32_t>>& target,
                                                      const std::optional<ImageCrop>& crop) {
  if (!target) return FitMode::Stretch;
  if (crop) {
    h = cropped_side(h, *crop);
    w = cropped_side(w, *crop);
  }
  const std::uint64_t th = target->first;
  const std::uint64_t tw = target->second;
  std::vector<FitMode> recognised;
  if (leaf.fit) {
    for (const FitRef& ref : *leaf.fit) {
      if (ref.mode != FitMode::Other) recognised.push_back(ref.mode);
    }
  }
  const std::string no_mode = leaf.fit ? fmt::format("model input {}: the declared fit {} names no mode this build "
                                                     "recognizes; expected 'stretch', 'crop', or 'pad'",
                                                     label, fit_names(*leaf.fit))
                                       : std::string();
  // Aspect ratio cannot be compared when a camera side is unknown.
  if (h == 0 || w == 0) {
    if (!leaf.fit) return FitMode::Stretch;
    if (recognised.empty()) return std::unexpected(no_mode);
    return recognised.front();
  }
  const auto upscale = [&] {
    return fmt::format("model input {}: target {}x{} upscales the env's {}x{} image; set allow_upscale to "
                       "interpolate detail that is not there",
                       label, th, tw, h, w);
  };
  // Cross-multiplication in 64 bits avoids division and overflow. For 480x640 against 240x320:
  // 480*320 = 640*240 = 153600, so the aspect is equal.
  if (std::uint64_t{h} * tw == std::uint64_t{w} * th) {
    if (!leaf.fit) {
      if (leaf.allow_upscale) return FitMode::Stretch;
      if (th > h || tw > w) return std::unexpected(upscale());
      return FitMode::Stretch;
    }
    if (recognised.empty()) return std::unexpected(no_mode);
    if (leaf.allow_upscale) return FitMode::Stretch;
    // When Pad is listed first, an upscale counts only if both sides grow; otherwise either side
    // growing does.
    if (first_fit_is_pad(recognised) ? (th > h && tw > w) : (th > h || tw > w)) return std::unexpected(upscale());
    return FitMode::Stretch;
  }
  if (!leaf.fit) {
    return std::unexpected(fmt::format("model input {}: target {}x{} changes the env's {}x{} aspect ratio; set fit "
                                       "to 'stretch', 'crop', or 'pad'",
                                       label, th, tw, h, w));
  }
  if (recognised.empty()) {
    return std::unexpected(fmt::format("model input {}: target {}x{} changes the env's {}x{} aspect ratio and the "
                                       "declared fit {} names no mode this build recognizes; expected 'stretch', "
                                       "'crop', or 'pad'",
                                       label, th, tw, h, w, fit_names(*leaf.fit)));
  }
  // No upscale, or upscale allowed: the first recognized fit wins.
  if (leaf.allow_upscale || (th <= h && tw <= w)) return recognised.front();
  const bool one_side = (th > h) != (tw > w);
  if (one_side && std::find(recognised.begin(), recognised.end(), FitMode::Pad) != recognised.end()) {
    return FitMode::Pad;
  }
  return std::unexpected(fmt::format("model input {}: every declared fit would upscale the env's {}x{} image to {}x{}; "
                                     "set allow_upscale or declare a fit that downscales (e.g. 'pad')",
                                     label, h, w, th, tw));
}

// Validates the frame window. `stack_pad` needs stack >= 2. Offsets must be non-empty, strictly
// increasing and end at 0, their count must equal `stack`, and the span may not exceed 128 frames.
// Returns nullopt when no offsets are declared.
std::expected<std::optional<std::vector<std::int32_t>>, std::string> resolve_frame_stack(const Image& leaf,
                                                                                        const std::string& label) {
  if (leaf.stack_pad == StackPad::Black && leaf.stack < 2) {
    return std::unexpected(fmt::format("model input {}: stack_pad only applies to a stacked image;{}set stack > 1 or "
                                       "drop stack_pad",
                                       label, kBlanks18));
  }
  if (!leaf.offsets) return std::optional<std::vector<std::int32_t>>();
  const auto& offsets = *leaf.offsets;
  bool valid = !offsets.empty() && offsets.back() == 0 && offsets.front() <= 0;
  for (std::size_t i = 1; valid && i < offsets.size(); ++i) valid = offsets[i - 1] < offsets[i];
  if (!valid) {
    return std::unexpected(fmt::format("model input {}: offsets must be non-positive and strictly increasing,{}ending "
                                       "at 0 (the current frame), got {}",
                                       label, kBlanks18, offsets_text(offsets)));
  }
  if (offsets.size() != leaf.stack) {
    return std::unexpected(fmt::format("model input {}: stack={} disagrees with {} offset(s) {};{}a frame window "
                                       "declares both and they are never inferred from each other",
                                       label, leaf.stack, offsets.size(), offsets_text(offsets), kBlanks18));
  }
  // Span counts frames from the oldest offset to the current one. [-4, -2, 0] spans 5, [-127, ...,
  // 0] spans 128 and passes, and [-128, ..., 0] spans 129 and fails.
  const std::int64_t span = 1 - std::int64_t{offsets.front()};
  if (span > 128) {
    return std::unexpected(fmt::format("model input {}: stack={} over offsets {} spans {} consecutive{}frames, more "
                                       "than the {} a window may hold",
                                       label, leaf.stack, offsets_text(offsets), span, kBlanks18, 128));
  }
  return std::optional<std::vector<std::int32_t>>(offsets);
}

// Bytes per frame are height * width * channels * item size. For 224x224, 3 channels and item size
// 4 that is 602112. The result is 0 when the dtype, the size or the channel count is unknown.
std::uint64_t image_frame_bytes(std::string_view dtype, std::optional<std::pair<std::uint32_t, std::uint32_t>> size,
                                std::uint32_t channels) {
  const auto type = DType::from_name(dtype);
  if (!type || !size || channels == 0) return 0;
  // A product of two u32 values always fits in 64 bits; only the later multiplications can
  // overflow.
  std::uint64_t out = std::uint64_t{size->first} * size->second;
  // Beyond 64 bits (no real camera) the size saturates rather than wrapping.
  if (__builtin_mul_overflow(out, std::uint64_t{channels}, &out) ||
      __builtin_mul_overflow(out, std::uint64_t{type->item_size()}, &out)) {
    return UINT64_MAX;
  }
  return out;
}

// Roles ending in "_2" never qualify; a role qualifies if it starts with "x/" or is blessed.
bool qualifies_for_fallback(const std::string& role) {
  if (role.size() >= 2 && role.ends_with("_2")) return false;
  return (role.size() >= 2 && role.starts_with("x/")) || lookup_blessed_role(role) != nullptr;
}

// `normalize` is either a flag or a range; a range implies normalizing and is copied as its
// bounds. A missing fill becomes 0.
void copy_leaf_fields(const Image& leaf, ImageInputPlan& plan) {
  if (const auto* flag = std::get_if<bool>(&leaf.normalize)) {
    plan.normalize = *flag;
  } else {
    const auto& range = std::get<SpecRange>(leaf.normalize);
    plan.normalize = true;
    plan.normalize_range = {range.min, range.max};
  }
  plan.resample = leaf.resample;
  plan.dtype = leaf.dtype;
  plan.lead_dims = leaf.lead_dims;
  plan.stack = leaf.stack;
  plan.layout = leaf.layout;
  plan.stack_pad = leaf.stack_pad;
  plan.fill = leaf.fill.value_or(0);
}

// Exact string match against the allowed choices; on failure the error lists all of them.
std::expected<void, std::string> check_choice(const std::string& label, std::string_view field,
                                              const std::string& value,
                                              std::initializer_list<std::string_view> choices) {
  for (std::string_view choice : choices) {
    if (value == choice) return {};
  }
  std::vector<std::string> names(choices.begin(), choices.end());
  return std::unexpected(fmt::format("model input {}: unsupported {} {}; expected one of {}", label, field,
                                     quoted(value), format_name_list(names)));
}

}  // namespace

// Binds the camera and validates the options in a fixed order, returning the first problem. An
// optional input the env lacks gets a zero-filled source and skips the camera checks. Otherwise
// the code checks the choices, dtype, channel counts, render size and crop, then resolves the fit,
// the frame window and the frame size.
std::expected<ImageInputPlan, std::string> resolve_image(const Image& leaf, NodePath path, const ImageRoleMap& cameras,
                                                         const DroppedRoleMap& dropped) {
  const std::string label = quoted(path.to_string());
  if (leaf.fill && !leaf.optional) {
    return std::unexpected(fmt::format("model input {}: fill only applies to an optional camera; set optional or "
                                       "drop fill",
                                       label));
  }
  ImageInputPlan plan;
  plan.path = std::move(path);
  copy_leaf_fields(leaf, plan);

  const JoinedImage* camera = nullptr;
  auto found = cameras.find(leaf.role);
  if (found != cameras.end()) {
    camera = &found->second;
  } else {
    // A role dropped as unrecognized by the env is reported before the optional and fallback
    // handling.
    if (auto error = check_dropped_role(plan.path, leaf.role, dropped)) return std::unexpected(*error);
    if (leaf.optional) {
      // The zero-source path still validates the frame window, but returns before the resample,
      // dtype and crop checks.
      auto offsets = resolve_frame_stack(leaf, label);
      if (!offsets) return std::unexpected(offsets.error());
      if (!leaf.height || !leaf.width || !leaf.channels) {
        return std::unexpected(fmt::format("model input {}: an optional image the env does not provide needs height, "
                                           "width, and channels to size the zero-filled frame",
                                           label));
      }
      plan.offsets = std::move(*offsets);
      plan.zero_source = ZeroImageSource{*leaf.height, *leaf.width, *leaf.channels};
      plan.frame_bytes = image_frame_bytes(leaf.dtype, std::pair{*leaf.height, *leaf.width}, *leaf.channels);
      return plan;
    }
    // Fallback needs exactly one env camera and a qualifying role; the binding is recorded for an
    // advisory.
    if (cameras.size() == 1 && qualifies_for_fallback(leaf.role)) {
      camera = &cameras.begin()->second;
      plan.role_fallback = std::pair{leaf.role, camera->role};
    } else {
      return std::unexpected(fmt::format("model input {} wants an image with role {} but the env offers {}", label,
                                         quoted(leaf.role), format_key_list(cameras)));
    }
  }

  if (auto ok = check_choice(label, "resample", leaf.resample,
                             {"bilinear", "bilinear_aa", "bicubic_aa", "lanczos3_aa", "area"});
      !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = check_choice(label, "crop_mode", leaf.crop_mode, {"zoom", "slice"}); !ok) return std::unexpected(ok.error());
  if (auto ok = check_choice(label, "channel_order", leaf.channel_order, {"rgb", "bgr"}); !ok) {
    return std::unexpected(ok.error());
  }
  if (!DType::from_name(leaf.dtype)) {
    return std::unexpected(fmt::format("model input {}: unknown dtype {}", label, quoted(leaf.dtype)));
  }
  // A camera channel count of 0 means unknown and skips the comparison.
  if (leaf.channels && camera->channels != 0 && *leaf.channels != camera->channels) {
    return std::unexpected(fmt::format("model input {}: expects {} channel(s) but the env image has {}; the adapter "
                                       "does not convert between channel counts (e.g. RGB vs grayscale)",
                                       label, *leaf.channels, camera->channels));
  }
  // Render is compared only when the camera size is known; `render_checked` records that the
  // comparison happened.
  if (leaf.render && camera->height != 0 && camera->width != 0) {
    if (leaf.render->height != camera->height || leaf.render->width != camera->width) {
      return std::unexpected(fmt::format("model input {}: declares render {}x{} but the bound camera {} renders {}x{}",
                                         label, leaf.render->height, leaf.render->width, quoted(camera->role),
                                         camera->height, camera->width));
    }
    plan.render_checked = std::pair{leaf.render->height, leaf.render->width};
  }
  if (leaf.height || leaf.width) {
    // A missing target side is taken from the camera. Height 224 with no width on a 480x640 camera
    // gives 224x640.
    plan.target = std::pair{leaf.height.value_or(camera->height), leaf.width.value_or(camera->width)};
  }
  const std::uint32_t channels = leaf.channels.value_or(camera->channels);
  // An unknown channel count (0) skips these 3-channel requirements.
  if (channels != 0 && channels != 3) {
    if (leaf.channel_order == "bgr") {
      return std::unexpected(fmt::format("model input {}: {} needs a 3-channel image, got {} channel(s)", label,
                                         "channel_order \"bgr\"", channels));
    }
    if (leaf.jpeg_quality) {
      return std::unexpected(fmt::format("model input {}: {} needs a 3-channel image, got {} channel(s)", label,
                                         "jpeg_quality", channels));
    }
  }
  if (leaf.crop && leaf.crop_area) {
    return std::unexpected(fmt::format("model input {}: pass crop (a side fraction) or crop_area (an area fraction), "
                                       "not both",
                                       label));
  }
  if (leaf.crop || leaf.crop_area) {
    ImageCrop crop;
    if (leaf.crop) {
      crop.kind = ImageCrop::Kind::Side;
      crop.side = *leaf.crop;
    } else {
      crop.kind = ImageCrop::Kind::Area;
      crop.area = *leaf.crop_area;
      // An area fraction becomes a side fraction, e.g. area 0.64 gives side 0.8.
      crop.side = std::sqrt(*leaf.crop_area);
    }
    crop.mode = leaf.crop_mode == "slice" ? ImageCrop::Mode::Slice : ImageCrop::Mode::Zoom;
    // The slice size is known only when both camera sides are known.
    if (crop.mode == ImageCrop::Mode::Slice && camera->height != 0 && camera->width != 0) {
      crop.slice_size = std::pair{cropped_side(camera->height, crop), cropped_side(camera->width, crop)};
    }
    plan.crop = crop;
  }
  // Fit is judged from the raw camera size; the crop is applied inside.
  auto fit = resolve_image_fit(leaf, label, camera->height, camera->width, plan.target, plan.crop);
  if (!fit) return std::unexpected(fit.error());
  plan.fit = *fit;
  auto offsets = resolve_frame_stack(leaf, label);
  if (!offsets) return std::unexpected(offsets.error());
  plan.offsets = std::move(*offsets);

  // Frame size prefers the target, then the slice size, then the camera size; if none is known the
  // frame counts 0 bytes.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> frame_size = plan.target;
  if (!frame_size && plan.crop && plan.crop->slice_size) frame_size = plan.crop->slice_size;
  if (!frame_size && camera->height != 0 && camera->width != 0) frame_size = std::pair{camera->height, camera->width};
  plan.frame_bytes = image_frame_bytes(leaf.dtype, frame_size, channels);
  if (camera->bounds) plan.value_range = std::pair{camera->bounds->min, camera->bounds->max};
  plan.camera_path = camera->path;
  plan.camera_shape = camera->shape;
  plan.camera_dtype = camera->dtype;
  plan.env_layout = camera->layout;
  // Rotate only when exactly one side is upside down; two upside-down sides cancel.
  plan.rotate_180 = camera->upside_down != leaf.upside_down;
  plan.swap_bgr = leaf.channel_order == "bgr";
  plan.jpeg_quality = leaf.jpeg_quality;
  return plan;
}

}  // namespace tovrel::adapters
