/*
 * Resizes uint8 HWC images over a source window per axis, so one call can crop, zoom and scale.
 * Separable kernels (triangle, cubic, Lanczos-3, area) use per-axis coefficient tables cached per
 * thread. A horizontal pass turns the used source rows into doubles of the target width in a
 * reusable per-thread scratch buffer. A vertical pass then weights those rows into each output row
 * and rounds it to bytes. Plain bilinear takes two taps per axis straight from the source, and
 * resize_image picks the path by name after size checks.
 */
#include "adapters/apply/resample.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "base/unicode.hpp"

#include "adapters/apply/value_casts.hpp"
#include "base/checked.hpp"

namespace tovrel::adapters {
namespace {

constexpr double kPi = 3.141592653589793;

// Half-width of each kernel in source pixels at unit scale; build_coefficient_table multiplies it
// by the filter scale to get the tap span. Area's 0.5 is half a pixel, so an output pixel covers
// scale source pixels.
double kernel_radius(ResampleKernel kernel) {
  switch (kernel) {
    case ResampleKernel::Triangle: return 1.0;
    case ResampleKernel::Cubic: return 2.0;
    case ResampleKernel::Lanczos3: return 3.0;
    case ResampleKernel::Area: return 0.5;
  }
  return 1.0;
}

// Normalised sinc, with the 0/0 at the origin taken as 1.
double sinc(double u) { return u == 0.0 ? 1.0 : std::sin(kPi * u) / (kPi * u); }

// Weight at distance t >= 0 from the centre, in filter units. Cubic is the Keys cubic with a =
// -0.5, so t = 0.5 gives 0.5625. Lanczos3 is sinc(t)·sinc(t/3) inside 3. Area returns 0 because
// its weights come from pixel overlap in build_coefficient_table.
double kernel_weight(ResampleKernel kernel, double t) {
  switch (kernel) {
    case ResampleKernel::Triangle: return std::max(1.0 - t, 0.0);
    case ResampleKernel::Cubic:
      if (t < 1.0) return (1.5 * t - 2.5) * t * t + 1.0;
      if (t < 2.0) return -0.5 * (((t - 5.0) * t + 8.0) * t - 4.0);
      return 0.0;
    case ResampleKernel::Lanczos3: return t < 3.0 ? sinc(t) * sinc(t / 3.0) : 0.0;
    case ResampleKernel::Area: return 0.0;
  }
  return 0.0;
}

// Saturating conversion: above the range gives the maximum, below the minimum, NaN 0.
std::int64_t saturating_i64(double value) {
  if (std::isnan(value)) return 0;
  // The bounds are ±2^63. -2^63 itself converts in range, so only values below it saturate.
  if (value >= 9223372036854775808.0) return INT64_MAX;
  if (value < -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(value);
}

// Window bounds are keyed by their bit patterns, so tables are shared only between exactly equal
// doubles; 0.0 and -0.0 get separate entries.
struct CacheKey {
  std::uint64_t source_length;
  std::uint64_t start_bits;
  std::uint64_t end_bits;
  std::uint64_t target_length;
  ResampleKernel kernel;
  bool operator==(const CacheKey&) const = default;
};

struct CacheKeyHash {
  // Mixes the five fields in turn: xor, multiply, then fold the high bits down with a shift.
  std::size_t operator()(const CacheKey& key) const noexcept {
    std::uint64_t h = 1469598103934665603ull;
    for (std::uint64_t part : {key.source_length, key.start_bits, key.end_bits, key.target_length,
                               std::uint64_t{static_cast<std::uint8_t>(key.kernel)}}) {
      h = (h ^ part) * 1099511628211ull;
      h ^= h >> 29;
    }
    return static_cast<std::size_t>(h);
  }
};

// Horizontal pass over rows [row_begin, row_end): every output column of each row, its taps
// accumulated in tap order from 0.0 and clamped to 0..255 unrounded.
template <int kChannels>
void horizontal_rows(const std::uint8_t* src, std::uint64_t width, std::uint64_t channels_rt,
                     const CoefficientTable& table, std::uint64_t row_begin, std::uint64_t row_end,
                     double* tmp) {
  // A positive kChannels fixes the channel count at compile time (used for 1 channel); 0 takes
  // channels_rt at run time. tmp is indexed by absolute source row, so row y lands at
  // y·target·channels whatever row_begin is.
  const std::uint64_t channels = kChannels > 0 ? kChannels : channels_rt;
  const std::size_t target = table.first.size();
  for (std::uint64_t y = row_begin; y < row_end; ++y) {
    const std::uint8_t* row = src + y * width * channels;
    double* out = tmp + y * target * channels;
    for (std::size_t x = 0; x < target; ++x) {
      // table.first[x] is the first source column of output x and count[x] its number of taps. The
      // taps are consecutive columns, so tap k starts k·channels bytes further on.
      const std::uint8_t* taps = row + table.first[x] * channels;
      const double* w = table.weights.data() + table.offset[x];
      const std::uint32_t n = table.count[x];
      if constexpr (kChannels > 0) {
        double acc[kChannels] = {};
        for (std::uint32_t k = 0; k < n; ++k) {
          for (int ch = 0; ch < kChannels; ++ch) acc[ch] += static_cast<double>(taps[k * kChannels + ch]) * w[k];
        }
        for (int ch = 0; ch < kChannels; ++ch) out[x * kChannels + ch] = std::clamp(acc[ch], 0.0, 255.0);
      } else {
        for (std::uint64_t ch = 0; ch < channels; ++ch) {
          double acc = 0.0;
          for (std::uint32_t k = 0; k < n; ++k) acc += static_cast<double>(taps[k * channels + ch]) * w[k];
          out[x * channels + ch] = std::clamp(acc, 0.0, 255.0);
        }
      }
    }
  }
}

// Horizontal pass for 3 and 4 channels: each source row is widened once to 4 doubles per
// pixel, and every tap is one 4-lane multiply and add. Lanes are independent and each keeps
// its own tap order, so the sums are the scalar loop's bit for bit.
using Pixel4 = double __attribute__((vector_size(32)));

// AVX2 and baseline copies chosen at load time. ThreadSanitizer's runtime is not up yet when
// the loader runs ifunc resolvers, so a TSan build keeps the baseline copy alone.
#if defined(__SANITIZE_THREAD__)
#define TOVREL_VECTOR_CLONES
#else
#define TOVREL_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#endif
// The vector type wrapped in a struct: std::vector allocates a struct's declared alignment,
// while the attribute of a bare vector type is dropped as a template argument.
struct alignas(32) PackedPixel {
  Pixel4 lanes;
};

TOVREL_VECTOR_CLONES void horizontal_rows_packed(
    const std::uint8_t* src, std::uint64_t width, std::uint64_t channels, const CoefficientTable& table,
    std::uint64_t row_begin, std::uint64_t row_end, double* tmp) {
  const std::size_t target = table.first.size();
  // One widened row buffer per call, width pixels of 32 bytes each, refilled for every source row
  // in the range.
  std::vector<PackedPixel> row(static_cast<std::size_t>(width));
  const Pixel4 low = {0.0, 0.0, 0.0, 0.0};
  const Pixel4 high = {255.0, 255.0, 255.0, 255.0};
  for (std::uint64_t y = row_begin; y < row_end; ++y) {
    const std::uint8_t* in = src + y * width * channels;
    for (std::uint64_t x = 0; x < width; ++x) {
      const std::uint8_t* p = in + x * channels;
      // With 3 channels the fourth lane is a 0.0 pad that is accumulated but never written out.
      row[x].lanes = Pixel4{double(p[0]), double(p[1]), double(p[2]), channels == 4 ? double(p[3]) : 0.0};
    }
    double* out = tmp + y * target * channels;
    for (std::size_t x = 0; x < target; ++x) {
      const PackedPixel* taps = row.data() + table.first[x];
      const double* w = table.weights.data() + table.offset[x];
      Pixel4 acc = low;
      for (std::uint32_t k = 0; k < table.count[x]; ++k) acc += taps[k].lanes * w[k];
      // Clamp to 0..255 as std::clamp does (a NaN cannot arise from finite bytes and weights).
      acc = acc < low ? low : acc;
      acc = acc > high ? high : acc;
      // Written lane by lane: a loop here becomes a memcpy call per pixel.
      double* px = out + x * channels;
      px[0] = acc[0];
      px[1] = acc[1];
      px[2] = acc[2];
      if (channels == 4) px[3] = acc[3];
    }
  }
}

// acc[j] += row[j] * weight over one output row: each element's sum keeps tap order, so
// vector lanes give the same bits as the scalar loop.
TOVREL_VECTOR_CLONES void accumulate_row(double* acc, const double* row,
                                                                     double weight, std::size_t n) {
  for (std::size_t j = 0; j < n; ++j) acc[j] += row[j] * weight;
}

TOVREL_VECTOR_CLONES void round_row(const double* acc, std::uint8_t* out,
                                                                std::size_t n) {
  // round_to_u8 written branch-free, so that both clones vectorise it.
  constexpr double kShift = 6755399441055744.0;
  for (std::size_t j = 0; j < n; ++j) {
    double v = acc[j];
    v = v >= 0.0 ? v : 0.0;  // NaN lands on 0
    v = v <= 255.0 ? v : 255.0;
    // kShift is large enough that v + kShift has no fraction bits, so adding and subtracting it
    // rounds v to a whole number in the current rounding mode. In the default mode 2.5 becomes 2
    // and 3.5 becomes 4 (ties to even). v is already within 0..255, so both casts are exact.
    out[j] = static_cast<std::uint8_t>(static_cast<int>((v + kShift) - kShift));
  }
}

// The horizontal pass's output. Frames of a steady stream reuse one per-thread buffer, so
// they neither allocate nor fault pages in; it is never zeroed (the vertical pass reads only
// rows the horizontal pass wrote). Buffers past 64 MiB are not kept.
class HorizontalScratch {
 public:
  // Requests over kKept doubles (64 MiB) get a buffer owned by this object and freed with it.
  // Smaller ones share the thread's buffer, which grows to the largest request seen and never
  // shrinks. Two objects alive on one thread would share that buffer, so only one may be in use at
  // a time.
  explicit HorizontalScratch(std::size_t count) {
    constexpr std::size_t kKept = (std::size_t{64} << 20) / sizeof(double);
    if (count > kKept) {
      owned_.reset(new double[count]);
      data_ = owned_.get();
      return;
    }
    thread_local std::unique_ptr<double[]> buffer;
    thread_local std::size_t capacity = 0;
    if (capacity < count) {
      buffer.reset(new double[count]);
      capacity = count;
    }
    data_ = buffer.get();
  }
  double* data() const noexcept { return data_; }

 private:
  std::unique_ptr<double[]> owned_;
  double* data_ = nullptr;
};

// Refuses an output whose byte count h·w·c overflows 64 bits or exceeds kMaxImageBytes.
std::expected<void, std::string> check_output_size(std::uint64_t height, std::uint64_t width, std::uint64_t channels) {
  std::uint64_t dims[] = {height, width, channels};
  auto bytes = checked_product<std::uint64_t>(dims);
  if (!bytes || *bytes > kMaxImageBytes) {
    return std::unexpected(fmt::format("a {}x{}x{} image exceeds the {} byte limit", height, width, channels,
                                       kMaxImageBytes));
  }
  return {};
}

// The shape goes to make_tensor as (height, width, channels) with the data written through fill.
std::expected<Tensor, std::string> output_image(std::uint64_t height, std::uint64_t width,
                                                std::uint64_t channels, auto&& fill) {
  std::uint64_t dims[] = {height, width, channels};
  auto bytes = checked_product<std::uint64_t>(dims);
  if (!bytes) return std::unexpected(std::string("image size overflows"));
  return make_tensor(DType::Uint8,
                     {static_cast<std::int64_t>(height), static_cast<std::int64_t>(width),
                      static_cast<std::int64_t>(channels)},
                     *bytes, fill);
}

}  // namespace

// A negative axis length reads as 0, so later zero checks catch it instead of it becoming a huge
// unsigned length.
std::expected<HwcDims, std::string> hwc_dims(std::span<const std::int64_t> shape) {
  if (shape.size() != 3) {
    return std::unexpected(fmt::format("expected an HWC image with 3 axes, got shape {}", format_shape(shape)));
  }
  auto side = [](std::int64_t v) { return v < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(v); };
  return HwcDims{side(shape[0]), side(shape[1]), side(shape[2])};
}

std::expected<ContiguousBytes, std::string> uint8_image_bytes(const Tensor& tensor) {
  // Only uint8 images are resampled; other dtypes are refused, not converted.
  if (tensor.dtype() != DType::Uint8) return std::unexpected(std::string("resize expects uint8 image data"));
  return tensor.contiguous_bytes();
}

namespace {

struct ResampleInput {
  HwcDims dims;
  ContiguousBytes bytes;
};

// The checks every resampler makes first, in their order: an HWC uint8 image, and a result
// within the size limit (refused before any table or intermediate is built for it).
std::expected<ResampleInput, std::string> resample_input(const Tensor& image, const AxisWindow& rows,
                                                         const AxisWindow& columns) {
  auto dims = hwc_dims(image.shape());
  if (!dims) return std::unexpected(dims.error());
  auto bytes = uint8_image_bytes(image);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto size = check_output_size(rows.target_length, columns.target_length, dims->channels); !size) {
    return std::unexpected(size.error());
  }
  return ResampleInput{*dims, std::move(*bytes)};
}

}  // namespace

CoefficientTable build_coefficient_table(const AxisWindow& window, ResampleKernel kernel) {
  CoefficientTable table;
  const std::uint64_t target = window.target_length;
  const double scale = (window.end - window.start) / static_cast<double>(target);
  const double filter_scale = kernel == ResampleKernel::Area ? scale : std::max(scale, 1.0);
  const double support = filter_scale * kernel_radius(kernel);
  const auto length = static_cast<std::int64_t>(std::min<std::uint64_t>(window.source_length, INT64_MAX));
  table.first.reserve(target);
  table.count.reserve(target);
  table.offset.reserve(target);
  for (std::uint64_t i = 0; i < target; ++i) {
    const double center = (static_cast<double>(i) + 0.5) * scale + window.start;
    double lo = 0.0;
    double hi = 0.0;
    // Area takes every whole pixel touching [centre − support, centre + support]; the other
    // kernels take trunc(end + 0.5) at each end.
    if (kernel == ResampleKernel::Area) {
      lo = std::floor(center - support);
      hi = std::ceil(center + support);
    } else {
      lo = std::trunc(center - support + 0.5);
      hi = std::trunc(center + support + 0.5);
    }
    // Taps are clamped to the source. A window reaching past an edge drops the taps outside it,
    // and the rest are renormalised. A window wholly outside leaves count 0.
    const std::int64_t first = std::clamp<std::int64_t>(saturating_i64(lo), 0, length);
    const std::int64_t last = std::max(std::min(saturating_i64(hi), length), first);
    table.first.push_back(static_cast<std::uint64_t>(first));
    table.count.push_back(static_cast<std::uint32_t>(last - first));
    const std::size_t begin = table.weights.size();
    table.offset.push_back(begin);
    for (std::int64_t j = first; j < last; ++j) {
      const double jd = static_cast<double>(j);
      double weight = 0.0;
      if (kernel == ResampleKernel::Area) {
        const double half = filter_scale * 0.5;
        // The weight is the overlap of the output pixel's span [centre − half, centre + half] with
        // source pixel [j, j + 1). For 4 to 2, output 0 spans 0..2, so pixels 0 and 1 get 1 each,
        // normalised to 0.5.
        weight = std::max(std::min(center + half, jd + 1.0) - std::max(center - half, jd), 0.0);
      } else {
        weight = kernel_weight(kernel, std::fabs((jd + 0.5 - center) / filter_scale));
      }
      table.weights.push_back(weight);
    }
    // With no taps, or weights that sum to 0 or less, the weights are left as they are instead of
    // being divided.
    double sum = -0.0;
    for (std::size_t k = begin; k < table.weights.size(); ++k) sum += table.weights[k];
    if (sum > 0.0) {
      for (std::size_t k = begin; k < table.weights.size(); ++k) table.weights[k] /= sum;
    }
  }
  return table;
}

std::shared_ptr<const CoefficientTable> coefficient_cache(const AxisWindow& window,
                                                          ResampleKernel kernel) {
  // One cache per thread, so lookups take no lock. Entries are never removed here, so each
  // distinct window, length and kernel is built once per thread and then shared.
  thread_local std::unordered_map<CacheKey, std::shared_ptr<const CoefficientTable>, CacheKeyHash> cache;
  const CacheKey key{window.source_length, std::bit_cast<std::uint64_t>(window.start),
                     std::bit_cast<std::uint64_t>(window.end), window.target_length, kernel};
  auto found = cache.find(key);
  if (found != cache.end()) return found->second;
  auto table = std::make_shared<const CoefficientTable>(build_coefficient_table(window, kernel));
  cache.emplace(key, table);
  return table;
}

// Columns are resampled first into doubles, then rows. The intermediate is clamped to 0..255 but
// not rounded, and only the vertical pass rounds to bytes. One output byte matches one
// intermediate double, so output row y starts at y·row_doubles in both.
std::expected<Tensor, std::string> resample_separable(const Tensor& image, const AxisWindow& rows,
                                                      const AxisWindow& columns,
                                                      ResampleKernel kernel) {
  auto input = resample_input(image, rows, columns);
  if (!input) return std::unexpected(input.error());
  const auto [h, w, c] = input->dims;
  const auto column_table = coefficient_cache(columns, kernel);
  const auto row_table = coefficient_cache(rows, kernel);
  const std::uint64_t tw = columns.target_length;
  const std::uint64_t th = rows.target_length;
  const std::size_t row_doubles = static_cast<std::size_t>(tw * c);

  // Only the source rows some output row reads go through the horizontal pass.
  std::uint64_t row_begin = h;
  std::uint64_t row_end = 0;
  // row_begin starts at h and row_end at 0, so the loop narrows them to the rows in use. If no
  // output row has taps, the range stays empty and the horizontal pass is skipped.
  for (std::size_t i = 0; i < row_table->first.size(); ++i) {
    if (row_table->count[i] == 0) continue;
    row_begin = std::min(row_begin, row_table->first[i]);
    row_end = std::max(row_end, row_table->first[i] + row_table->count[i]);
  }
  // tmp spans all h source rows, not just the used range, because both passes index it by absolute
  // row.
  auto tmp_count = checked_mul<std::uint64_t>(h, row_doubles);
  // The intermediate holds binary64 values: allow it eight times the byte cap of images.
  if (!tmp_count || *tmp_count > kMaxImageBytes) {
    return std::unexpected(fmt::format("resampling a {}x{} image to width {} needs more than the {} byte limit",
                                       h, w, columns.target_length, kMaxImageBytes * 8));
  }
  HorizontalScratch tmp(static_cast<std::size_t>(*tmp_count));
  const std::uint8_t* src = input->bytes.bytes().data();
  if (row_begin < row_end) {
    // One channel uses the compile-time loop, 3 and 4 the packed four-lane pass, and any other
    // count the run-time loop.
    switch (c) {
      case 1: horizontal_rows<1>(src, w, c, *column_table, row_begin, row_end, tmp.data()); break;
      case 3:
      case 4: horizontal_rows_packed(src, w, c, *column_table, row_begin, row_end, tmp.data()); break;
      default: horizontal_rows<0>(src, w, c, *column_table, row_begin, row_end, tmp.data()); break;
    }
  }
  std::vector<double> acc(row_doubles);
  return output_image(th, tw, c, [&](std::span<std::uint8_t> out) {
    for (std::uint64_t y = 0; y < th; ++y) {
      // acc is reused across output rows and cleared for each; an output row with no taps rounds
      // to all zeros.
      std::fill(acc.begin(), acc.end(), 0.0);
      const double* weights = row_table->weights.data() + row_table->offset[y];
      for (std::uint32_t k = 0; k < row_table->count[y]; ++k) {
        // Each tap adds a whole intermediate row times its weight, in tap order.
        accumulate_row(acc.data(), tmp.data() + (row_table->first[y] + k) * row_doubles, weights[k],
                       row_doubles);
      }
      round_row(acc.data(), out.data() + y * row_doubles, row_doubles);
    }
  });
}

namespace {

struct BilinearTap {
  std::uint64_t i0;
  std::uint64_t i1;
  double f;
};

// Pixel centres sit at whole indices here, hence the − 0.5 that puts pos in source index space.
// For 2 pixels to 4, scale is 0.5, and output 1 has pos 0.25, so i0 = 0, i1 = 1 and f = 0.25. At
// the edges i0 and i1 clamp to 0..last and f to 0..1, so output 0 (pos −0.25) copies pixel 0.
std::vector<BilinearTap> bilinear_taps(const AxisWindow& window) {
  std::vector<BilinearTap> taps;
  taps.reserve(window.target_length);
  const double scale = (window.end - window.start) / static_cast<double>(window.target_length);
  // source_length − 1 needs a length of at least 1; resize_image refuses zero lengths before any
  // resampler runs.
  const auto last = static_cast<std::int64_t>(std::min<std::uint64_t>(window.source_length - 1, INT64_MAX));
  for (std::uint64_t i = 0; i < window.target_length; ++i) {
    const double pos = (static_cast<double>(i) + 0.5) * scale + window.start - 0.5;
    const std::int64_t i0 = std::clamp<std::int64_t>(saturating_i64(std::floor(pos)), 0, last);
    const std::int64_t i1 = std::min(i0 + 1, last);
    const double f = std::clamp(pos - static_cast<double>(i0), 0.0, 1.0);
    // A NaN position gives a NaN f, which is stored as 0.
    taps.push_back({static_cast<std::uint64_t>(i0), static_cast<std::uint64_t>(i1), std::isnan(f) ? 0.0 : f});
  }
  return taps;
}

}  // namespace

// Only two taps per axis whatever the scale, so a strong downscale skips the source pixels between
// taps. p walks rows, then columns, then channels, writing HWC order.
std::expected<Tensor, std::string> resample_bilinear(const Tensor& image, const AxisWindow& rows,
                                                     const AxisWindow& columns) {
  auto input = resample_input(image, rows, columns);
  if (!input) return std::unexpected(input.error());
  const auto [h, w, c] = input->dims;
  const std::vector<BilinearTap> row_taps = bilinear_taps(rows);
  const std::vector<BilinearTap> column_taps = bilinear_taps(columns);
  const std::uint8_t* src = input->bytes.bytes().data();
  const std::uint64_t tw = columns.target_length;
  return output_image(rows.target_length, tw, c, [&](std::span<std::uint8_t> out) {
    std::uint8_t* p = out.data();
    for (const BilinearTap& ry : row_taps) {
      const std::uint8_t* top_row = src + ry.i0 * w * c;
      const std::uint8_t* bottom_row = src + ry.i1 * w * c;
      const double fy = ry.f;
      for (const BilinearTap& cx : column_taps) {
        const double fx = cx.f;
        for (std::uint64_t ch = 0; ch < c; ++ch) {
          const double top = (1.0 - fx) * top_row[cx.i0 * c + ch] + fx * top_row[cx.i1 * c + ch];
          const double bottom = (1.0 - fx) * bottom_row[cx.i0 * c + ch] + fx * bottom_row[cx.i1 * c + ch];
          *p++ = round_to_u8((1.0 - fy) * top + fy * bottom);
        }
      }
    }
  });
}

// zoom keeps a centred window of zoom times each axis: zoom 0.5 on 100 rows gives 25..75. Above 1
// the window reaches past the edges, where the separable tables drop outside taps and bilinear
// clamps to the edge pixels.
std::expected<Tensor, std::string> resize_image(const Tensor& image, std::uint32_t target_height,
                                                std::uint32_t target_width,
                                                std::optional<double> zoom,
                                                std::string_view resample) {
  auto dims = hwc_dims(image.shape());
  if (!dims) return std::unexpected(dims.error());
  const auto [h, w, c] = *dims;
  // Zero sides are refused before any window is built, since the window maths needs at least one
  // pixel each way.
  if (h == 0 || w == 0 || target_height == 0 || target_width == 0) {
    return std::unexpected(fmt::format(
        "cannot resize an image with a zero dimension (source {}x{}, target {}x{})", h, w,
        target_height, target_width));
  }
  auto window = [&](std::uint64_t n, std::uint32_t target) {
    const double length = static_cast<double>(n);
    AxisWindow axis{n, 0.0, length, target};
    if (zoom) {
      axis.start = (length - *zoom * length) * 0.5;
      axis.end = *zoom * length + axis.start;
    }
    return axis;
  };
  const AxisWindow rows = window(h, target_height);
  const AxisWindow columns = window(w, target_width);
  // An exact identity (full window, same size) returns the input tensor as it is. This happens
  // before the resample name is checked, so an unknown name goes unreported in that case.
  if (rows.start == 0.0 && rows.end == static_cast<double>(h) && target_height == h &&
      columns.start == 0.0 && columns.end == static_cast<double>(w) && target_width == w) {
    return image;
  }
  if (resample == "bilinear") return resample_bilinear(image, rows, columns);
  if (resample == "bilinear_aa") return resample_separable(image, rows, columns, ResampleKernel::Triangle);
  if (resample == "bicubic_aa") return resample_separable(image, rows, columns, ResampleKernel::Cubic);
  if (resample == "lanczos3_aa") return resample_separable(image, rows, columns, ResampleKernel::Lanczos3);
  if (resample == "area") return resample_separable(image, rows, columns, ResampleKernel::Area);
  // Names are matched exactly and case-sensitively; anything else is refused with the name quoted.
  return std::unexpected(fmt::format("unsupported resample {}", unicode::quoted(resample)));
}

}  // namespace tovrel::adapters
