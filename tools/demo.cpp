// The built-in example: builds an environment's observation and action spaces, samples them
// from a seed, checks that every sample lies in its space, and shows what the containment
// check says about values that do not. Usage: tovrel_demo [seed]. Exits 1 if a sample fails
// its own space's check.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <string_view>

#include "base/float_text.hpp"
#include "spaces/sample/sample_space.hpp"
#include "spaces/spaces.hpp"

namespace {

using namespace tovrel;

// Element i begins at byte i * item_size. For Float32, with 4 bytes per item, element 2 is bytes 8
// to 11. For Uint64, as_uint is used so values above the int64 range print as themselves and not
// as negative numbers.
std::string element_text(const Tensor& tensor, std::size_t i, std::span<const std::uint8_t> bytes) {
  const std::size_t item = tensor.item_size();
  const Scalar scalar = decode_scalar(bytes.subspan(i * item, item), tensor.dtype());
  switch (scalar.kind()) {
    case Scalar::Kind::Bool:
      return scalar.as_bool() ? "true" : "false";
    case Scalar::Kind::Int:
      return tensor.dtype() == DType::Uint64 ? std::to_string(scalar.as_uint())
                                             : std::to_string(scalar.as_int());
    case Scalar::Kind::Float:
      if (tensor.dtype() == DType::Float32) {
        // Shortest text of the binary32 value itself, not of its binary64 widening.
        char text[32];
        // A float cast makes to_chars print 0.1f as "0.1", where its double widening would print
        // as 0.10000000149011612. 32 chars is more than the shortest float text needs. Any
        // conversion error prints "?".
        auto [end, error] =
            std::to_chars(text, text + sizeof text, static_cast<float>(scalar.as_float()));
        return error == std::errc() ? std::string(text, end) : "?";
      }
      return format_shortest(scalar.as_float());
  }
  // Reached only for a Scalar kind outside the three enumerators handled above.
  return "?";
}

// Renders each value kind recursively. A box shows dtype[shape] and at most kShown elements. The
// 4x4x3 camera, for example, has 48 elements, so six are printed and then ", ... (48 elements)".
std::string value_text(const ValueTree& value) {
  constexpr std::size_t kShown = 6;
  if (const auto* box = value.get_if<BoxValue>()) {
    const Tensor& tensor = box->tensor;
    std::string out = std::string(tensor.dtype().name()) + "[";
    for (std::size_t d = 0; d < tensor.rank(); ++d) {
      out += d ? "x" : "";
      out += std::to_string(tensor.shape()[d]);
    }
    out += "] [";
    const ContiguousBytes bytes = tensor.contiguous_bytes();
    const std::size_t count = tensor.numel();
    for (std::size_t i = 0; i < count && i < kShown; ++i) {
      out += i ? ", " : "";
      out += element_text(tensor, i, bytes.bytes());
    }
    if (count > kShown) out += ", ... (" + std::to_string(count) + " elements)";
    return out + "]";
  }
  if (const auto* discrete = value.get_if<DiscreteValue>()) return std::to_string(discrete->value);
  if (const auto* bits = value.get_if<MultiBinaryValue>()) {
    std::string out = "[";
    // Bits are printed with no separators, so four contacts look like [1010].
    for (std::size_t i = 0; i < bits->values.size(); ++i) out += bits->values[i] ? "1" : "0";
    return out + "]";
  }
  if (const auto* multi = value.get_if<MultiDiscreteValue>()) {
    std::string out = "[";
    for (std::size_t i = 0; i < multi->values.size(); ++i) {
      out += i ? ", " : "";
      out += std::to_string(multi->values[i]);
    }
    return out + "]";
  }
  // Text is quoted as-is, with no escaping of quotes inside it.
  if (const auto* text = value.get_if<TextValue>()) return "\"" + text->text + "\"";
  if (const auto* dict = value.get_if<DictValue>()) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, child] : dict->entries) {
      out += first ? "" : ", ";
      out += key;
      out += ": ";
      out += value_text(child);
      first = false;
    }
    return out + "}";
  }
  if (const auto* tuple = value.get_if<TupleValue>()) {
    std::string out = "(";
    for (std::size_t i = 0; i < tuple->items.size(); ++i) {
      out += i ? ", " : "";
      out += value_text(tuple->items[i]);
    }
    return out + ")";
  }
  return "?";
}

std::string_view check_name(const ValueCheck& check) {
  switch (check.kind) {
    case ValueCheck::Kind::Valid:
      return "valid";
    case ValueCheck::Kind::Invalid:
      return "invalid";
    case ValueCheck::Kind::OutOfBounds:
      return "out of bounds";
  }
  return "?";
}

// Exits with 2 when the library refuses one of the demo's own specs, keeping 1 for samples that
// fail their check.
template <typename T>
T must(std::expected<T, ValidationError> result) {
  if (!result) {
    std::fprintf(stderr, "demo space refused: %s\n", result.error().to_string().c_str());
    std::exit(2);
  }
  return std::move(*result);
}

// Copies the floats' bytes into a rank-1 Float32 tensor. Three floats become 12 bytes with shape
// {3}.
ValueTree float_box_value(std::vector<float> values) {
  std::vector<std::uint8_t> bytes(values.size() * sizeof(float));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  const auto count = static_cast<std::int64_t>(values.size());
  return ValueTree::box(*Tensor::from_bytes(std::move(bytes), {count}, DType::Float32));
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t seed = 42;
  if (argc > 1) {
    const std::string_view text = argv[1];
    // from_chars must consume the whole argument, so "12x", "-1" and values above 2^64-1 are all
    // rejected with exit code 2.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seed);
    if (error != std::errc() || end != text.data() + text.size()) {
      std::fprintf(stderr, "usage: tovrel_demo [seed]  (seed: an unsigned 64-bit integer)\n");
      return 2;
    }
  }

  // std::map hands the entries over sorted by key: camera, contacts, mission, position, velocity.
  std::map<std::string, SpaceSpec> observation_entries;
  observation_entries.emplace(
      "camera", must(SpaceSpec::box_space({4, 4, 3}, IntUniformBounds{0, 255}, DType::Uint8)));
  observation_entries.emplace(
      "position", must(SpaceSpec::box_space({3}, UniformBounds{-1.0, 1.0}, DType::Float32)));
  observation_entries.emplace("velocity",
                              must(SpaceSpec::box_space({2}, UnboundedBounds{}, DType::Float64)));
  observation_entries.emplace("contacts",
                              must(SpaceSpec::multi_binary(MultiBinaryArgs::with_len(4))));
  observation_entries.emplace("mission", must(SpaceSpec::text("", 3, 12)));
  const SpaceSpec observation = must(SpaceSpec::dict(std::move(observation_entries)));

  std::vector<SpaceSpec> action_parts;
  action_parts.push_back(must(SpaceSpec::discrete(4, 0, DType::Int64)));
  action_parts.push_back(
      must(SpaceSpec::multi_discrete({{2}, {3, 5}, std::nullopt, DType::Int64})));
  action_parts.push_back(must(SpaceSpec::box_space({2}, UniformBounds{-2.0, 2.0}, DType::Float32)));
  const SpaceSpec action = must(SpaceSpec::tuple(std::move(action_parts)));

  std::printf("seed %llu\n\n", static_cast<unsigned long long>(seed));
  int failures = 0;
  // One generator is shared by both spaces and all six draws. The action samples therefore depend
  // on the observation draws before them, and a given seed repeats the whole output.
  SampleRng rng = SampleRng::from_seed(seed);
  // The pairs hold const references, so iterating over them does not copy either SpaceSpec.
  for (const auto& [name, spec] :
       {std::pair<const char*, const SpaceSpec&>{"observation", observation},
        std::pair<const char*, const SpaceSpec&>{"action", action}}) {
    std::printf("%s space: %s\n", name, spec.to_string().c_str());
    for (int draw = 1; draw <= 3; ++draw) {
      auto sample = sample_space(spec, rng);
      // A refused sample counts as a failure and is never checked.
      if (!sample) {
        std::printf("  sample %d refused: %s\n", draw, sample.error().to_string().c_str());
        ++failures;
        continue;
      }
      const ValueCheck check = check_value(spec, *sample);
      std::printf("  sample %d: %s\n    containment: %s\n", draw, value_text(*sample).c_str(),
                  std::string(check_name(check)).c_str());
      // Both Invalid and OutOfBounds count as failures. Only Valid passes.
      if (!check.is_valid()) ++failures;
    }
    std::printf("\n");
  }

  // What the check reports about values that leave the space.
  const SpaceSpec position =
      must(SpaceSpec::box_space({3}, UniformBounds{-1.0, 1.0}, DType::Float32));
  std::printf("checks against %s:\n", position.to_string().c_str());
  // The probes are: in range, one coordinate past the bound, the same with a NaN, and two elements
  // against a shape of {3}.
  const std::pair<const char*, std::vector<float>> probes[] = {
      {"[0.5, 0.0, -0.25]", {0.5f, 0.0f, -0.25f}},
      {"[0.5, 2.0, -0.25]", {0.5f, 2.0f, -0.25f}},
      {"[0.5, 2.0, NaN]", {0.5f, 2.0f, std::numeric_limits<float>::quiet_NaN()}},
      {"[0.5, 0.0]", {0.5f, 0.0f}},
  };
  for (const auto& [label, values] : probes) {
    const ValueTree value = float_box_value(values);
    const ValueCheck check = check_value(position, value);
    // The same value is also judged under the Warn policy, to set the policy's verdict beside the
    // plain check.
    const PolicyVerdict warn = check_value_with_policy(ValidationPolicy::Warn, position, value);
    const char* verdict = warn.kind == PolicyVerdict::Kind::Accept ? "accept"
                          : warn.kind == PolicyVerdict::Kind::Warn ? "warn"
                                                                   : "reject";
    // The two spaces and the error text are printed only when the check carries an error.
    std::printf("  %-18s %-13s (policy warn: %s)%s%s\n", label,
                std::string(check_name(check)).c_str(), verdict, check.error ? "  " : "",
                check.error ? check.error->to_string().c_str() : "");
  }

  std::printf("\n%s\n",
              failures == 0 ? "every sample lies in its space" : "some samples failed their check");
  return failures == 0 ? 0 : 1;
}
