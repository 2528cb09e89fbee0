// Differential checks of our codec against the official protobuf library (test oracle).
// To cover more message types, instantiate the suite in your own test file:
//
//   using MyTypes = ::testing::Types<
//       wire_test::WirePair<tovrel::pb::env_v1::StepRequest, tovrel::env::v1::StepRequest>,
//       wire_test::WirePairAnyOrder<tovrel::pb::env_v1::JoinResponse,
//       tovrel::env::v1::JoinResponse>>;
//   INSTANTIATE_TYPED_TEST_SUITE_P(Env, WireDifferential, MyTypes);
//
// WirePairAnyOrder is for messages that we write in another field order than libprotobuf's
// ascending numbers (a oneof written first): everything but byte equality is still checked.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>

#include "grpc/wire/codec.hpp"

namespace wire_test {

// Binds our generated type to the libprotobuf type of the same message. The tests read the two
// types through `ours` and `official`.
template <typename Ours, typename Official>
struct WirePair {
  using ours = Ours;
  using official = Official;
  // Read through `if constexpr (TypeParam::byte_exact)`. When true, both directions also demand
  // identical bytes.
  static constexpr bool byte_exact = true;
};

// Inherits `ours` and `official` and hides byte_exact with false. Only the byte-equality asserts
// are skipped; the length, parse, differencer and our own re-encode checks all still run.
template <typename Ours, typename Official>
struct WirePairAnyOrder : WirePair<Ours, Official> {
  static constexpr bool byte_exact = false;
};

using Rng = std::mt19937_64;

// ---- Interesting values, shared by both generators ----

inline std::int64_t random_int64(Rng& rng) {
  // 127 and 128 straddle the one- to two-byte varint boundary, and 300 needs two bytes. Negative
  // values always take ten bytes. The two extremes hit the full 64-bit range.
  static constexpr std::int64_t picks[] = {0,
                                           1,
                                           -1,
                                           127,
                                           128,
                                           300,
                                           -300,
                                           std::numeric_limits<std::int64_t>::min(),
                                           std::numeric_limits<std::int64_t>::max()};
  // One time in three, a random 64-bit word shifted right by 0 to 63 bits spreads magnitudes over
  // every varint length. For example, a shift of 57 leaves at most 7 bits, so one byte. Only a
  // shift of 0 can keep the top bit, which makes the value negative.
  if (rng() % 3 == 0) return static_cast<std::int64_t>(rng() >> (rng() % 64));
  return picks[rng() % std::size(picks)];
}

inline std::uint64_t random_uint64(Rng& rng) {
  // Same two's-complement bits: -1 becomes 2^64-1 and the minimum becomes 2^63.
  return static_cast<std::uint64_t>(random_int64(rng));
}

inline std::uint32_t random_uint32(Rng& rng) {
  // Keeps only the low 32 bits: -300 becomes 4294966996, the int64 maximum becomes 4294967295 and
  // the minimum becomes 0.
  return static_cast<std::uint32_t>(random_int64(rng));
}

// Known values, unknown ones and negatives: enumerations are open.
inline std::int32_t random_enum(Rng& rng) {
  // Also serves plain int32 fields (see CPPTYPE_INT32 and std::int32_t below), so those fields
  // only ever get these values. The negatives are sign-extended, so they go on the wire as
  // ten-byte varints.
  static constexpr std::int32_t picks[] = {
      0, 1, 2, 3, 4, 7, 11, 12, 13, 99, -1, std::numeric_limits<std::int32_t>::min()};
  return picks[rng() % std::size(picks)];
}

// Never -0.0: libprotobuf writes a plain -0.0 and we, by design, do not.
inline double random_double(Rng& rng) {
  // The list includes the largest-scale and smallest-denormal magnitudes, both infinities and a
  // NaN; official_equal treats NaN as equal to NaN.
  static constexpr double picks[] = {0.0,
                                     1.0,
                                     -2.5,
                                     1e300,
                                     5e-324,
                                     std::numeric_limits<double>::infinity(),
                                     -std::numeric_limits<double>::infinity(),
                                     std::numeric_limits<double>::quiet_NaN()};
  // One time in three, an arbitrary bit pattern is used, which may be a NaN with any payload or a
  // denormal.
  if (rng() % 3 == 0) {
    const double value = std::bit_cast<double>(rng());
    // `value == 0.0` is also true for -0.0, so returning the literal turns a negative-zero pattern
    // into +0.0. NaNs compare false and pass through unchanged.
    return value == 0.0 ? 0.0 : value;
  }
  return picks[rng() % std::size(picks)];
}

// Valid UTF-8 mixing one- to four-byte sequences; sometimes empty.
inline std::string random_text(Rng& rng) {
  // Each piece is a complete sequence, so any concatenation of pieces stays valid text.
  static const char* const pieces[] = {"a",
                                       "Z",
                                       "0",
                                       " ",
                                       "\n",
                                       "\x7f",
                                       "\xc3\xa9",
                                       "\xe2\x82\xac",
                                       "\xf0\x9f\x98\x80",
                                       "\xef\xbf\xbf",
                                       "\xf4\x8f\xbf\xbf"};
  std::string out;
  // Empty one time in four outright, and otherwise 0 to 11 pieces; overall empty 5/16 of the time,
  // at most 44 bytes.
  const std::size_t count = rng() % 4 == 0 ? 0 : rng() % 12;
  for (std::size_t i = 0; i < count; ++i) out += pieces[rng() % std::size(pieces)];
  return out;
}

inline std::string non_empty_text(Rng& rng) {
  std::string text = random_text(rng);
  // Map keys and values go through here because an empty string is the default and must not appear
  // inside a map entry.
  return text.empty() ? std::string("k") : text;
}

inline std::string random_bytes(Rng& rng) {
  // Size is 0 one time in four, and otherwise 0 to 39, so the length prefix fits one byte.
  std::size_t size = rng() % 4 == 0 ? 0 : rng() % 40;
  // One time in sixteen the size is 200 to 3199, which forces two-byte length prefixes.
  if (rng() % 16 == 0) size = 200 + rng() % 3000;
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// ---- Random official messages, filled by reflection ----

inline void fill_official(google::protobuf::Message& message, Rng& rng, int depth);

// Sets a singular field, or appends one element to a repeated field, by dispatching on the field's
// C++ type through reflection. A message field is created before it is filled with depth - 1. At
// depth 1 the child therefore stays empty but present, and is written as its tag plus a zero
// length.
inline void set_official_field(google::protobuf::Message& message,
                               const google::protobuf::FieldDescriptor* field, Rng& rng,
                               int depth) {
  using FD = google::protobuf::FieldDescriptor;
  const auto* reflection = message.GetReflection();
  const bool repeated = field->is_repeated();
  switch (field->cpp_type()) {
    case FD::CPPTYPE_INT64:
      repeated ? reflection->AddInt64(&message, field, random_int64(rng))
               : reflection->SetInt64(&message, field, random_int64(rng));
      break;
    case FD::CPPTYPE_UINT64:
      repeated ? reflection->AddUInt64(&message, field, random_uint64(rng))
               : reflection->SetUInt64(&message, field, random_uint64(rng));
      break;
    case FD::CPPTYPE_UINT32:
      repeated ? reflection->AddUInt32(&message, field, random_uint32(rng))
               : reflection->SetUInt32(&message, field, random_uint32(rng));
      break;
    case FD::CPPTYPE_INT32:
      // Plain int32 fields draw from the enum table, not from random_int64.
      repeated ? reflection->AddInt32(&message, field, random_enum(rng))
               : reflection->SetInt32(&message, field, random_enum(rng));
      break;
    case FD::CPPTYPE_ENUM:
      repeated ? reflection->AddEnumValue(&message, field, random_enum(rng))
               : reflection->SetEnumValue(&message, field, random_enum(rng));
      break;
    case FD::CPPTYPE_BOOL:
      repeated ? reflection->AddBool(&message, field, rng() % 2 == 0)
               : reflection->SetBool(&message, field, rng() % 2 == 0);
      break;
    case FD::CPPTYPE_DOUBLE:
      repeated ? reflection->AddDouble(&message, field, random_double(rng))
               : reflection->SetDouble(&message, field, random_double(rng));
      break;
    case FD::CPPTYPE_STRING: {
      // TYPE_BYTES shares CPPTYPE_STRING with TYPE_STRING, so the two are split here into valid
      // text versus arbitrary bytes.
      std::string value = field->type() == FD::TYPE_STRING ? random_text(rng) : random_bytes(rng);
      repeated ? reflection->AddString(&message, field, std::move(value))
               : reflection->SetString(&message, field, std::move(value));
      break;
    }
    case FD::CPPTYPE_MESSAGE: {
      auto* child = repeated ? reflection->AddMessage(&message, field)
                             : reflection->MutableMessage(&message, field);
      fill_official(*child, rng, depth - 1);
      break;
    }
    default:
      // ADD_FAILURE marks the test failed but keeps going. A message gaining a type not handled
      // above, such as CPPTYPE_FLOAT, then names the field in the failure.
      ADD_FAILURE() << "field type not covered by the generator: " << field->full_name();
  }
}

// Does nothing at depth 0 or below. Otherwise it walks every field outside a real oneof first,
// then gives each real oneof at most one arm. real_containing_oneof excludes synthetic oneofs, so
// optional fields are set here like other singular fields.
inline void fill_official(google::protobuf::Message& message, Rng& rng, int depth) {
  if (depth <= 0) return;
  const auto* descriptor = message.GetDescriptor();
  const auto* reflection = message.GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const auto* field = descriptor->field(i);
    if (field->real_containing_oneof() != nullptr) continue;
    if (field->is_map()) {
      // Distinct keys: duplicate entries are a decode case of their own (fixtures). Keys and
      // values are never their defaults, which libprotobuf writes inside an entry and we
      // leave out (fixtures pin our form).
      const auto* key_field = field->message_type()->map_key();
      const auto* value_field = field->message_type()->map_value();
      std::set<std::string> keys;
      // Up to 3 attempts; a repeated key is skipped, so the map may end up with fewer entries.
      const std::size_t count = rng() % 4;
      for (std::size_t k = 0; k < count; ++k) {
        const std::string key = non_empty_text(rng);
        if (!keys.insert(key).second) continue;
        auto* entry = reflection->AddMessage(&message, field);
        entry->GetReflection()->SetString(entry, key_field, key);
        if (value_field->cpp_type() == value_field->CPPTYPE_STRING) {
          entry->GetReflection()->SetString(entry, value_field, non_empty_text(rng));
        } else {
          auto* value = entry->GetReflection()->MutableMessage(entry, value_field);
          // Refills the message value until it encodes to something. The depth floor of 1 matters:
          // at depth 1, depth - 1 would be 0, fill_official would return at once and the loop
          // would never end.
          while (value->ByteSizeLong() == 0)
            fill_official(*value, rng, depth - 1 > 0 ? depth - 1 : 1);
        }
      }
    } else if (field->is_repeated()) {
      // Repeated message fields get 0 to 2 elements and other repeated fields 0 to 4, which keeps
      // nested trees small.
      const std::size_t count = rng() % (field->cpp_type() == field->CPPTYPE_MESSAGE ? 3 : 5);
      for (std::size_t k = 0; k < count; ++k) set_official_field(message, field, rng, depth);
    } else if (rng() % 3 != 0) {
      set_official_field(message, field, rng, depth);
    }
  }
  for (int i = 0; i < descriptor->real_oneof_decl_count(); ++i) {
    const auto* oneof = descriptor->oneof_decl(i);
    // Picks from 0 to field_count inclusive; the extra value leaves the oneof unset. For example,
    // two arms give picks 0, 1 and 2, and 2 means none.
    const std::size_t pick = rng() % (oneof->field_count() + 1);
    if (pick < static_cast<std::size_t>(oneof->field_count())) {
      set_official_field(message, oneof->field(static_cast<int>(pick)), rng, depth);
    }
  }
  (void)reflection;
}

// ---- Random messages of ours, filled from their descriptions ----

template <typename T>
void fill_ours(T& value, Rng& rng, int depth);

// Chooses a generator from our member's C++ type at compile time, using the same value tables as
// the official side. Enums and int32 share random_enum. Any type that is not a leaf is treated as
// a nested message and filled with depth - 1.
template <typename T>
void fill_value(T& value, Rng& rng, int depth) {
  using namespace tovrel::wire;
  if constexpr (std::same_as<T, bool>)
    value = rng() % 2 == 0;
  else if constexpr (std::same_as<T, std::int64_t>)
    value = random_int64(rng);
  else if constexpr (std::same_as<T, std::uint64_t>)
    value = random_uint64(rng);
  else if constexpr (std::same_as<T, std::uint32_t>)
    value = random_uint32(rng);
  else if constexpr (std::same_as<T, std::int32_t> || std::is_enum_v<T>)
    value = static_cast<T>(random_enum(rng));
  else if constexpr (std::same_as<T, double>)
    value = random_double(rng);
  else if constexpr (std::same_as<T, std::string>)
    value = random_text(rng);
  else if constexpr (std::same_as<T, ByteVector>) {
    const std::string bytes = random_bytes(rng);
    value.assign(bytes.begin(), bytes.end());
  } else if constexpr (std::same_as<T, SharedBytes>)
    value = SharedBytes::copy_of(random_bytes(rng));
  else
    fill_ours(value, rng, depth - 1);
}

// Dispatches on the member's shape using the codec's traits. An optional is engaged half the time.
// A string map gets up to 3 keys and a repeated field 0 to 3 elements. A oneof gets a uniformly
// chosen alternative. A plain field is filled two times in three.
template <typename Member>
void fill_member(Member& member, Rng& rng, int depth) {
  using namespace tovrel::wire;
  if constexpr (is_optional_v<Member>) {
    if (rng() % 2 == 0) fill_value(member.emplace(), rng, depth);
  } else if constexpr (is_string_map_v<Member>) {
    // Keys and values are never their defaults (see fill_official).
    const std::size_t count = rng() % 4;
    for (std::size_t k = 0; k < count; ++k) {
      // operator[] reuses an existing key, so a duplicated random key overwrites one entry instead
      // of adding a second.
      auto& value = member[non_empty_text(rng)];
      using V = std::remove_cvref_t<decltype(value)>;
      if constexpr (std::same_as<V, std::string>) {
        value = non_empty_text(rng);
      } else {
        while (encoded_len(value) == 0) fill_value(value, rng, depth > 1 ? depth : 2);
      }
    }
  } else if constexpr (is_repeated_v<Member>) {
    const std::size_t count = rng() % 4;
    for (std::size_t k = 0; k < count; ++k) fill_value(member.emplace_back(), rng, depth);
  } else if constexpr (is_oneof_variant_v<Member>) {
    // Index 0 can be picked too. When it is std::monostate, the specialization below makes filling
    // it a no-op, so the oneof stays unset.
    const std::size_t pick = rng() % std::variant_size_v<Member>;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((pick == I ? void(fill_value(member.template emplace<I>(), rng, depth)) : void()), ...);
    }
    (std::make_index_sequence<std::variant_size_v<Member>>{});
  } else if (rng() % 3 != 0) {
    // The other third leaves the member value-initialized.
    fill_value(member, rng, depth);
  }
}

// Lets a monostate alternative go through fill_value without reaching fill_ours.
template <>
inline void fill_value<std::monostate>(std::monostate&, Rng&, int) {}

template <typename T>
void fill_ours(T& message, Rng& rng, int depth) {
  if (depth <= 0) return;
  // Description<T>::fields is a tuple of field descriptions with member pointers. std::apply
  // expands it so every field is filled from the same rng at the same depth; nested messages lose
  // one level in fill_value.
  std::apply(
      [&](const auto&... fields) { (fill_member(message.*(fields.member), rng, depth), ...); },
      tovrel::wire::Description<T>::fields);
}

// ---- Helpers ----

inline std::string serialize_deterministic(const google::protobuf::Message& message) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    // Deterministic mode orders map entries by key, which makes a byte comparison with our
    // encoding meaningful.
    coded.SetSerializationDeterministic(true);
    message.SerializeToCodedStream(&coded);
  }
  // Returned after the inner block, because destroying both streams there leaves `out` trimmed to
  // the bytes actually written.
  return out;
}

inline bool official_equal(const google::protobuf::Message& a, const google::protobuf::Message& b,
                           std::string* report) {
  google::protobuf::util::DefaultFieldComparator comparator;
  // Without this, a round trip of any message holding a NaN would compare unequal.
  comparator.set_treat_nan_as_equal(true);
  google::protobuf::util::MessageDifferencer differencer;
  differencer.set_field_comparator(&comparator);
  differencer.ReportDifferencesToString(report);
  return differencer.Compare(a, b);
}

inline tovrel::wire::SharedBytes shared_copy(const std::string& bytes) {
  // Decoded leaves view this buffer, which owns its bytes apart from the caller's string.
  return tovrel::wire::SharedBytes::copy_of(bytes);
}

inline std::string as_string(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

// Seeds per type and per direction.
inline int differential_rounds() { return 1000; }

}  // namespace wire_test

// The fixture is empty; the pair type carries everything the tests need.
template <typename Pair>
class WireDifferential : public ::testing::Test {};

TYPED_TEST_SUITE_P(WireDifferential);

// Official encoding -> our decode -> our encode -> official parse: the same message.
TYPED_TEST_P(WireDifferential, OfficialToOursAndBack) {
  using Ours = typename TypeParam::ours;
  using Official = typename TypeParam::official;
  for (int seed = 0; seed < wire_test::differential_rounds(); ++seed) {
    // Fixed per seed, so the seed printed with any failure replays the same message; depth cycles
    // through 4, 5 and 6.
    wire_test::Rng rng(static_cast<std::uint64_t>(seed) * 7919 + 17);
    Official original;
    wire_test::fill_official(original, rng, 4 + seed % 3);
    const std::string official_bytes = wire_test::serialize_deterministic(original);

    auto decoded = tovrel::wire::decode<Ours>(wire_test::shared_copy(official_bytes));
    ASSERT_TRUE(decoded.has_value()) << "seed " << seed << ": " << decoded.error().to_string();
    const auto ours_bytes = tovrel::wire::encode_to_vector(*decoded);
    // encoded_len must match the real output, since enclosing messages use it for their length
    // prefixes.
    ASSERT_EQ(tovrel::wire::encoded_len(*decoded), ours_bytes.size()) << "seed " << seed;
    if constexpr (TypeParam::byte_exact) {
      ASSERT_EQ(wire_test::as_string(ours_bytes), official_bytes) << "seed " << seed;
    }
    Official reparsed;
    ASSERT_TRUE(reparsed.ParseFromArray(ours_bytes.data(), static_cast<int>(ours_bytes.size())))
        << "seed " << seed;
    std::string report;
    // Checks, whatever the byte order, that no field was lost or changed along the way.
    ASSERT_TRUE(wire_test::official_equal(original, reparsed, &report)) << "seed " << seed << "\n"
                                                                        << report;
  }
}

// Our encoding -> official parse -> official encoding -> our decode: the same bytes.
TYPED_TEST_P(WireDifferential, OursToOfficialAndBack) {
  using Ours = typename TypeParam::ours;
  using Official = typename TypeParam::official;
  for (int seed = 0; seed < wire_test::differential_rounds(); ++seed) {
    // A different multiplier gives this direction other random streams than the opposite test.
    wire_test::Rng rng(static_cast<std::uint64_t>(seed) * 104729 + 3);
    Ours original{};
    wire_test::fill_ours(original, rng, 4 + seed % 3);
    const auto ours_bytes = tovrel::wire::encode_to_vector(original);
    ASSERT_EQ(tovrel::wire::encoded_len(original), ours_bytes.size()) << "seed " << seed;

    Official official;
    ASSERT_TRUE(official.ParseFromArray(ours_bytes.data(), static_cast<int>(ours_bytes.size())))
        << "seed " << seed;
    // libprotobuf's size of what it parsed must equal our byte count.
    ASSERT_EQ(official.ByteSizeLong(), ours_bytes.size()) << "seed " << seed;
    const std::string official_bytes = wire_test::serialize_deterministic(official);
    if constexpr (TypeParam::byte_exact) {
      ASSERT_EQ(official_bytes, wire_test::as_string(ours_bytes)) << "seed " << seed;
    }
    // Our encoding has a fixed field order, so re-encoding what we decode must give our original
    // bytes even for any-order pairs.
    auto decoded = tovrel::wire::decode<Ours>(wire_test::shared_copy(official_bytes));
    ASSERT_TRUE(decoded.has_value()) << "seed " << seed << ": " << decoded.error().to_string();
    ASSERT_EQ(wire_test::as_string(tovrel::wire::encode_to_vector(*decoded)),
              wire_test::as_string(ours_bytes))
        << "seed " << seed;
  }
}

// Lists both tests. Test files instantiate the suite for their own pair lists.
REGISTER_TYPED_TEST_SUITE_P(WireDifferential, OfficialToOursAndBack, OursToOfficialAndBack);
