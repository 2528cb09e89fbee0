/*
 * Draws one value for a SpaceSpec by dispatching on the kind held in spec.kind. Box goes to
 * sample_box and Text to sample_text, while Dict and Tuple recurse into their children in spec
 * order with the same generator. Sizes are checked against kMaxSampleBytes before allocating. The
 * first child failure is returned unchanged, and no further words are drawn after it.
 */
#include "spaces/sample/sample_space.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "base/checked.hpp"
#include "base/unicode.hpp"
#include "spaces/sample/box_sampler.hpp"

namespace tovrel {
namespace {

// Used when a Text space has an empty charset; every character in it is single-byte ASCII.
constexpr std::string_view kDefaultAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,!?";

std::expected<ValueTree, ValidationError> sample_text(const TextKind& text, SampleRng& rng) {
  std::vector<char32_t> alphabet;
  const std::string_view charset =
      text.charset.empty() ? kDefaultAlphabet : std::string_view(text.charset);
  // Decodes the charset into code points so that each character, whatever its UTF-8 length, has
  // equal weight in the draw.
  for (std::size_t at = 0; at < charset.size();) {
    const auto decoded = unicode::decode_utf8(charset, at);
    alphabet.push_back(decoded.code_point);
    at += decoded.length;
  }
  // The length is drawn only when the range holds more than one value; when max_length is not
  // above min_length, min_length is used and no word is consumed.
  const std::int64_t length = text.max_length > text.min_length
                                  ? rng.inclusive64(text.min_length, text.max_length)
                                  : text.min_length;
  // A character takes at most four UTF-8 bytes, so capping at 67108864 characters keeps the text
  // within kMaxSampleBytes.
  constexpr std::int64_t max_characters = kMaxSampleBytes / 4;
  if (length > max_characters) {
    return sampling_error(fmt::format(
        "cannot sample Text space: a length of {} exceeds the sampling limit of {} characters",
        length, max_characters));
  }
  std::string out;
  const std::uint64_t size = alphabet.size();
  for (std::int64_t i = 0; i < length; ++i) {
    // With fewer than 2^32 entries the index uses below32, consuming one word per character
    // instead of two, which changes every value the generator yields afterwards.
    const std::uint64_t index = size < (std::uint64_t{1} << 32)
                                    ? rng.below32(static_cast<std::uint32_t>(size))
                                    : rng.below64(size);
    unicode::append_utf8(out, alphabet[index]);
  }
  return ValueTree::text(std::move(out));
}

}  // namespace

std::expected<ValueTree, ValidationError> sample_space(const SpaceSpec& spec, SampleRng& rng) {
  if (!spec.kind) return sampling_error("space spec is missing");
  return std::visit(
      [&](const auto& kind) -> std::expected<ValueTree, ValidationError> {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, BoxKind>) {
          return sample_box(spec, kind, rng);
        } else if constexpr (std::is_same_v<Kind, DiscreteKind>) {
          if (kind.n <= 0)
            return sampling_error(fmt::format("cannot sample Discrete space with n={}", kind.n));
          // The addition is done unsigned so start + offset cannot overflow as signed; start -1
          // with n 3 yields -1, 0 or 1.
          const std::uint64_t offset = rng.below64(static_cast<std::uint64_t>(kind.n));
          return ValueTree::discrete(
              static_cast<std::int64_t>(static_cast<std::uint64_t>(kind.start) + offset));
        } else if constexpr (std::is_same_v<Kind, MultiBinaryKind>) {
          const auto n = element_count(spec.shape);
          if (!n)
            return sampling_error(
                "cannot sample MultiBinary space: its shape has a negative or too-large dimension");
          if (*n > kMaxSampleBytes) {
            return sampling_error(
                fmt::format("cannot sample MultiBinary space: a value of {} elements exceeds the "
                            "sampling limit of {} elements",
                            *n, kMaxSampleBytes));
          }
          // One fair_bit, i.e. one 32-bit word, per element.
          std::vector<bool> values(static_cast<std::size_t>(*n));
          for (std::size_t i = 0; i < values.size(); ++i) values[i] = rng.fair_bit();
          return ValueTree::multi_binary(std::move(values));
        } else if constexpr (std::is_same_v<Kind, MultiDiscreteKind>) {
          std::vector<std::int64_t> values;
          values.reserve(kind.nvec.size());
          // Each entry draws from [0, k); a non-positive entry fails the whole sample even after
          // earlier entries have consumed words.
          for (std::int64_t k : kind.nvec) {
            if (k <= 0)
              return sampling_error(
                  "cannot sample MultiDiscrete space with a non-positive dimension");
            values.push_back(static_cast<std::int64_t>(rng.below64(static_cast<std::uint64_t>(k))));
          }
          return ValueTree::multi_discrete(std::move(values));
        } else if constexpr (std::is_same_v<Kind, TextKind>) {
          return sample_text(kind, rng);
        } else if constexpr (std::is_same_v<Kind, DictKind>) {
          std::map<std::string, ValueTree, std::less<>> entries;
          // Keys without a matching space, or spaces without a matching key, are skipped.
          const std::size_t pairs = std::min(kind.keys.size(), kind.spaces.size());
          for (std::size_t i = 0; i < pairs; ++i) {
            // Every paired child is drawn, including one whose key repeats, so a repeated key
            // still consumes words.
            auto child = sample_space(kind.spaces[i], rng);
            if (!child) return std::unexpected(std::move(child.error()));
            entries.insert_or_assign(kind.keys[i],
                                     std::move(*child));  // a repeated key keeps the later draw
          }
          return ValueTree::dict(std::move(entries));
        } else {
          static_assert(std::is_same_v<Kind, TupleKind>);
          std::vector<ValueTree> items;
          items.reserve(kind.spaces.size());
          for (const SpaceSpec& child_spec : kind.spaces) {
            auto child = sample_space(child_spec, rng);
            if (!child) return std::unexpected(std::move(child.error()));
            items.push_back(std::move(*child));
          }
          return ValueTree::tuple(std::move(items));
        }
      },
      *spec.kind);
}

}  // namespace tovrel
