// Feeds arbitrary text to the adapter document readers. The first byte picks the reader:
// environment tags, model spec, describe pieces, or a bare JSON value. Whatever reads must
// pass the gates without harm and write a normal form that reads back and writes the same
// bytes; a refusal must carry a message. Any breach traps so that libFuzzer keeps the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "adapters/describe/describe_envelope.hpp"
#include "adapters/spec/spec.hpp"

namespace {

using namespace tovrel::adapters;

template <typename Parse, typename Write>
void round_trip(std::string_view text, const Parse& parse, const Write& write) {
  auto document = parse(text);
  if (!document) {
    if (document.error().empty()) __builtin_trap();
    return;
  }
  const std::string normal = write(*document);
  auto again = parse(normal);
  if (!again) __builtin_trap();
  if (write(*again) != normal) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      round_trip(text, parse_env_tags, [](const EnvTags& tags) {
        (void)check_env_tags_fields(tags);
        (void)check_env_tags_roles(tags, RolePolicy::Forbid);
        (void)check_env_tags_frames(tags, true);
        return write_env_tags(tags);
      });
      break;
    case 1:
      round_trip(text, parse_model_spec, [](const ModelSpec& spec) {
        (void)check_model_spec_fields(spec);
        (void)check_model_spec_roles(spec, RolePolicy::Strict);
        (void)check_model_spec_frames(spec, true);
        (void)reject_custom_entrypoints(spec.input);
        return write_model_spec(spec);
      });
      break;
    case 2: {
      auto envelope = build_describe_envelope("model", text, std::nullopt);
      if (envelope) {
        auto again = build_describe_envelope("model", *envelope, std::nullopt);
        // An envelope is not a pieces document (it has schema_version and kind), so it must be
        // refused; what matters is that neither call misbehaves.
        if (again) __builtin_trap();
      } else if (envelope.error().message.empty()) {
        __builtin_trap();
      }
      break;
    }
    default: {
      auto value = parse_json(text);
      if (!value) return 0;
      const std::string written = write_json(*value);
      auto again = parse_json(written);
      if (!again || write_json(*again) != written) __builtin_trap();
    }
  }
  return 0;
}
