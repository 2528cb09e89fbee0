/*
 * Tests the handshake protocol helpers: splitting and ordering workflow edition strings, trimming
 * Unicode white space around protocol and edition texts, and choosing an edition from one or
 * several offered lists. It also covers three-way edition negotiation between env, model and this
 * runtime, capability maps, and the process-wide peer info override along with the handshake
 * messages built from it. The edition constant is the one edition this build supports. The peer
 * info tests clear the override before and after each test because it is shared state.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "grpc/protocol/capabilities.hpp"
#include "grpc/protocol/floor.hpp"
#include "grpc/protocol/handshake.hpp"
#include "grpc/protocol/peer_info.hpp"
#include "grpc/protocol/workflow_edition.hpp"

namespace tovrel::grpc_layer {
namespace {

using Strings = std::vector<std::string>;

// The single entry in supported_workflow_editions; several expected messages quote it.
constexpr const char* edition = "2026.06-0.1.0-rc.10";

// The base is the text before the first hyphen and the suffix everything after it; no hyphen gives
// nullopt, which differs from an empty suffix.
TEST(WorkflowEditionTest, SplitsAtFirstHyphen) {
  struct Case {
    const char* text;
    const char* base;
    std::optional<std::string_view> suffix;
  };
  const Case cases[] = {
      {"2026.06-0.1.0-rc.10", "2026.06", "0.1.0-rc.10"},
      {"2026.06", "2026.06", std::nullopt},
      {"2026.06-", "2026.06", ""},
      {"-x", "", "x"},
      {"", "", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parts = WorkflowEditionParts::split(c.text);
    EXPECT_EQ(parts.base, c.base) << c.text;
    EXPECT_EQ(parts.suffix, c.suffix) << c.text;
  }
}

// The bases are compared bytewise first. On a tie, the edition without a suffix sorts first, and
// then the suffixes are compared bytewise. For example, "2026.06" against "2026.6" differs at byte
// 5, where '0' is below '6'.
TEST(WorkflowEditionTest, OrdersByBaseThenSuffixPresenceThenSuffixBytes) {
  // Each row: left sorts strictly below right.
  const std::pair<const char*, const char*> below[] = {
      {"2026.06", "2026.06-0.1.0-rc.10"},      // no suffix before any suffix
      {"2026.06", "2026.06-"},                 // even an empty one
      {"2026.06-", "2026.06-a"},               // empty suffix is a prefix of any other
      {"2026.06-0.1.0-rc.10", "2026.6"},       // byte order of bases, not numeric
      {"2026.06-zzz", "2026.07"},              // base decides before the suffix is looked at
      {"2026", "2026.06"},                     // a base that is a prefix sorts first
      {"2026.06-0.1.0", "2026.06-0.1.0-rc.10"},  // suffix compared as plain bytes
      {"2026.06-0.1.0-rc.10", "2026.06-0.1.0-rc.9"},
      {"2026.06-a", "2026.06-\xc3\xa9"},       // bytes compare unsigned: 0xC3 above 'a'
      {"A", "a"},
  };
  // Each pair is checked in both directions, so the order must be antisymmetric and not merely
  // report less once.
  for (const auto& [left, right] : below) {
    EXPECT_EQ(compare_workflow_editions(left, right), std::strong_ordering::less) << left << " < " << right;
    EXPECT_EQ(compare_workflow_editions(right, left), std::strong_ordering::greater) << right << " > " << left;
  }
  EXPECT_EQ(compare_workflow_editions(edition, edition), std::strong_ordering::equal);
}

// Only Unicode White_Space at either end is trimmed, including multi-byte UTF-8 forms; case and
// inner characters must match exactly.
TEST(WorkflowEditionTest, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_TRUE(is_wire_protocol_id(" tovrel-wire-v1\n"));
  EXPECT_TRUE(is_wire_protocol_id("\t\v\f\rtovrel-wire-v1\u0085\u00a0"));
  EXPECT_TRUE(is_wire_protocol_id("\u3000\u2028tovrel-wire-v1\u2009\u202f\u205f\u1680"));
  EXPECT_FALSE(is_wire_protocol_id("TOVREL-WIRE-V1"));
  EXPECT_FALSE(is_wire_protocol_id("tovrel-wire-v2"));
  EXPECT_FALSE(is_wire_protocol_id("tovrel-wire-v1\u200b"));  // zero width space is not White_Space
  EXPECT_FALSE(is_wire_protocol_id("tovrel-wire-v1\xa0"));    // a lone byte, not U+00A0
  EXPECT_FALSE(is_wire_protocol_id("tovrel- wire-v1"));       // inner white space stays

  // Editions get the same trimming, but a base alone or a different case in the suffix is not this
  // build's edition.
  EXPECT_TRUE(is_supported_workflow_edition("\u2003 2026.06-0.1.0-rc.10\r\n"));
  EXPECT_FALSE(is_supported_workflow_edition("2026.06"));
  EXPECT_FALSE(is_supported_workflow_edition("2026.06-0.1.0-RC.10"));
  EXPECT_EQ(supported_workflow_editions(), Strings{edition});
}

TEST(WorkflowEditionTest, MismatchMessageQuotesReceivedTextUnchanged) {
  // The received text goes between "protocol generation " and " not compatible" unchanged, so its
  // leading space and newline both appear.
  EXPECT_EQ(protocol_mismatch_message(" TOVREL-WIRE-V1\n"),
            "protocol generation  TOVREL-WIRE-V1\n not compatible with server tovrel-wire-v1");
}

TEST(WorkflowEditionTest, SelectsThisBuildsTextWhenOffered) {
  // The result is this build's own text, not the untrimmed copy that was offered.
  EXPECT_EQ(select_workflow_edition(Strings{"x", " 2026.06-0.1.0-rc.10 "}), edition);
  EXPECT_EQ(select_workflow_edition(Strings{"\u00a02026.06-0.1.0-rc.10"}), edition);
  EXPECT_EQ(select_workflow_edition(Strings{}), std::nullopt);
  EXPECT_EQ(select_workflow_edition(Strings{"2026.06"}), std::nullopt);
  // "rc.1" does not match "rc.10": the comparison uses the exact text after trimming, with no
  // prefix or range matching.
  EXPECT_EQ(select_workflow_edition(Strings{"2027.01-0.2.0", "2026.06-0.1.0-rc.1"}), std::nullopt);
}

// The result is the greatest edition, by compare order, present after trimming in every list.
// Blank entries are ignored, and having no lists or any empty list gives nullopt.
TEST(WorkflowEditionTest, CommonEditionIsGreatestSharedByAllLists) {
  struct Case {
    const char* name;
    std::vector<Strings> lists;
    std::optional<std::string> expected;
  };
  // In suffix_wins, "2026.06-a" sorts above "2026.06"; in one_list_lacks_best, "b" is missing from
  // the third list, so "a" is chosen.
  const Case cases[] = {
      {"suffix_wins", {{"2026.06", "2026.06-a"}, {"2026.06-a", "2026.06"}}, "2026.06-a"},
      {"only_blanks", {{" ", "\u3000", ""}, {" "}}, std::nullopt},
      {"single_list", {{"2026.06", " 2027.01 ", " "}}, "2027.01"},
      {"empty_other_list", {{"2026.06"}, {}}, std::nullopt},
      {"no_lists", {}, std::nullopt},
      {"trimmed_both_sides", {{" 2026.06\n"}, {"\t2026.06"}, {"2026.06\u2029"}}, "2026.06"},
      {"one_list_lacks_best", {{"b", "a"}, {"a", "b"}, {"a"}}, "a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(common_workflow_edition(c.lists), c.expected) << c.name;
  }
}

// Env and model share 2027.01-0.2.0, which sorts above this edition, but the runtime supports only
// its own, so the session runs at this edition and a warning names both.
TEST(FloorTest, RuntimeLimitingTierWarns) {
  log::CaptureSink capture(log::Level::warn);
  const auto result = negotiate_session_edition(Strings{edition, "2027.01-0.2.0"}, Strings{"2027.01-0.2.0", edition});
  ASSERT_TRUE(result.has_value());
  // The first member is the edition chosen for the session; the second is the best edition env and
  // model share.
  EXPECT_EQ(*result, (SessionEdition{edition, "2027.01-0.2.0"}));
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "tovrel_grpc::floor");
  EXPECT_EQ(events[0].level, log::Level::warn);
  EXPECT_EQ(events[0].message,
            "runtime is the limiting tier: env and model support workflow edition 2027.01-0.2.0 but this runtime caps "
            "the session to 2026.06-0.1.0-rc.10 \u2014 upgrade the runtime to run at the newer edition");
  ASSERT_EQ(events[0].fields.size(), 2u);
  EXPECT_EQ(events[0].fields[0].name, "selected_workflow_edition");
  EXPECT_EQ(events[0].fields[0].value, edition);
  EXPECT_EQ(events[0].fields[1].name, "desired_workflow_edition");
  EXPECT_EQ(events[0].fields[1].value, "2027.01-0.2.0");
}

// When the best edition env and model share equals the chosen one, nothing is logged even at trace
// level; the model's leading space is trimmed before comparing.
TEST(FloorTest, AgreementAtThisEditionIsSilent) {
  log::CaptureSink capture(log::Level::trace);
  const auto result = negotiate_session_edition(Strings{edition}, Strings{"2027.01-0.2.0", " 2026.06-0.1.0-rc.10"});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (SessionEdition{edition, edition}));
  EXPECT_TRUE(capture.events().empty());
}

// An empty env list leaves no mutual edition, and the HandshakeFailed text lists all three sides,
// including this runtime's list.
TEST(FloorTest, NoMutualEditionFailsNamingAllThreeLists) {
  const auto empty_env = negotiate_session_edition(Strings{}, Strings{edition});
  ASSERT_FALSE(empty_env.has_value());
  const ProtocolError* protocol = empty_env.error().protocol();
  ASSERT_NE(protocol, nullptr);
  EXPECT_EQ(protocol->kind(), ProtocolError::Kind::HandshakeFailed);
  EXPECT_EQ(empty_env.error().to_string(),
            "protocol error: handshake failed: no mutual workflow edition across env, model, and runtime: env=[], "
            "model=[\"2026.06-0.1.0-rc.10\"], runtime=[\"2026.06-0.1.0-rc.10\"]; the runtime re-frames env<->model "
            "traffic, so a session can only run at an edition all three support");

  // Environment and model agree, but not on anything this runtime implements; peer text is escaped.
  const auto newer_only = negotiate_session_edition(Strings{"2027.01\t\"x\"\n"}, Strings{"2027.01\t\"x\"\n"});
  // Peer texts appear in the message quoted, with tab, quote and newline escaped.
  ASSERT_FALSE(newer_only.has_value());
  EXPECT_NE(newer_only.error().to_string().find(R"(env=["2027.01\t\"x\"\n"], model=["2027.01\t\"x\"\n"])"),
            std::string::npos)
      << newer_only.error().to_string();
}

// Duplicate names collapse into one map entry whose value is "true"; the key is the capability's
// wire text.
TEST(CapabilitiesTest, EachNameOnceWithTrue) {
  const std::string_view twice[] = {capability_subset_step, capability_subset_step};
  EXPECT_EQ(capability_map(twice), (std::map<std::string, std::string>{{"subset_step", "true"}}));
  EXPECT_TRUE(capability_map({}).empty());
  const std::string_view model[] = {capability_model_concurrent_predict, capability_model_observation_history};
  EXPECT_EQ(capability_map(model), (std::map<std::string, std::string>{
                                       {"tovrel.model.concurrent_predict.v1", "true"},
                                       {"tovrel.model.observation_history.v1", "true"},
                                   }));
}

// The override slot is process-wide: each test starts and ends with an empty override.
class PeerInfoTest : public ::testing::Test {
 protected:
  // Clearing the override in both SetUp and TearDown keeps one test's override from leaking into
  // another.
  void SetUp() override { set_peer_info_overrides({}); }
  void TearDown() override { set_peer_info_overrides({}); }

  // The extra entries a build reports without an override: the edition's base and suffix under
  // separate keys, and the build source.
  static pb::core_v1::StringMap build_entries() {
    return {
        {"tovrel.workflow.base", "2026.06"},
        {"tovrel.workflow.edition", edition},
        {"tovrel.build.cohort", "0.1.0-rc.10"},
        {"tovrel.build.source", "release"},
    };
  }
};

// With no override, every field except component, which comes from the argument, takes this
// build's defaults.
TEST_F(PeerInfoTest, DefaultsDescribeThisBuild) {
  const pb::core_v1::PeerInfo info = local_peer_info("tovrel-env");
  pb::core_v1::PeerInfo expected;
  expected.component = "tovrel-env";
  expected.package_version = "0.1.0-rc.10";
  expected.language = "c++";
  expected.os = "linux";
  expected.arch = "x86_64";
  expected.extra = build_entries();
  EXPECT_EQ(info, expected);
}

// Only the override fields that are set replace defaults; empty ones keep them, and extra is
// merged over the build entries key by key.
TEST_F(PeerInfoTest, OverrideReplacesOnlyGivenFieldsAndIsReplacedWhole) {
  PeerInfoOverride python;
  python.language = "python";
  python.language_version = "3.11.2";
  python.os_version = "6.1";
  python.framework_versions = {{"numpy", "1.26"}, {"gymnasium", "1.0"}};
  python.extra = {{"tovrel.build.source", "editable"}, {"host", "ci"}};
  set_peer_info_overrides(python);

  const pb::core_v1::PeerInfo info = local_peer_info("tovrel-model");
  EXPECT_EQ(info.component, "tovrel-model");  // never overridden
  EXPECT_EQ(info.language, "python");
  EXPECT_EQ(info.language_version, "3.11.2");
  EXPECT_EQ(info.package_version, "0.1.0-rc.10");  // empty in the override: default kept
  EXPECT_EQ(info.os, "linux");
  EXPECT_EQ(info.os_version, "6.1");
  EXPECT_EQ(info.framework_versions, python.framework_versions);
  pb::core_v1::StringMap extra = build_entries();
  extra["tovrel.build.source"] = "editable";  // an override may change a build entry
  extra["host"] = "ci";
  EXPECT_EQ(info.extra, extra);

  // A new override replaces the previous one whole, so language, framework versions and extra fall
  // back to defaults.
  PeerInfoOverride only_os;
  only_os.os = "darwin";
  set_peer_info_overrides(only_os);
  const pb::core_v1::PeerInfo after = local_peer_info("tovrel-model");
  EXPECT_EQ(after.os, "darwin");
  EXPECT_EQ(after.language, "c++");
  EXPECT_EQ(after.language_version, "");
  EXPECT_TRUE(after.framework_versions.empty());
  EXPECT_EQ(after.extra, build_entries());
}

// Four readers loop while the main thread alternates two overrides; each read must match one
// override in full, or the defaults when none is set yet.
TEST_F(PeerInfoTest, ReadersSeeWholeOverridesWhileAWriterSwapsThem) {
  PeerInfoOverride first;
  first.os = "os-a";
  first.arch = "arch-a";
  first.framework_versions = {{"framework", "a"}};
  PeerInfoOverride second;
  second.os = "os-b";
  second.arch = "arch-b";
  second.framework_versions = {{"framework", "b"}};

  std::atomic<bool> stop = false;
  std::atomic<int> torn = 0;
  std::atomic<int> reads = 0;
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const pb::core_v1::PeerInfo info = local_peer_info("tovrel-env");
        // "os-a".substr(3) is "a", so that read must also show "arch-a" and framework "a"; any
        // mixture counts as torn.
        const std::string tag = info.os == "linux" ? "" : info.os.substr(3);
        const bool whole = tag.empty() ? info.arch == "x86_64" && info.framework_versions.empty()
                                       : info.arch == "arch-" + tag &&
                                             info.framework_versions == pb::core_v1::StringMap{{"framework", tag}};
        if (!whole) torn.fetch_add(1);
        reads.fetch_add(1);
      }
    });
  }
  // 2000 alternating swaps; the last, at i = 1999, leaves the second override in place.
  for (int i = 0; i < 2000; ++i) set_peer_info_overrides(i % 2 == 0 ? first : second);
  while (reads.load() < 100) std::this_thread::yield();
  stop = true;
  for (std::thread& reader : readers) reader.join();
  // A torn read would mean a reader saw fields from two different overrides.
  EXPECT_EQ(torn.load(), 0);
}

// The request takes the override current when it is built, the wire protocol id and this build's
// editions, and carries no capabilities.
TEST_F(PeerInfoTest, HandshakeRequestCarriesIdentityAndEditions) {
  PeerInfoOverride python;
  python.language = "python";
  set_peer_info_overrides(python);

  const pb::core_v1::HandshakeRequest request = build_handshake_request(component_env);
  EXPECT_EQ(request.protocol_generation, "tovrel-wire-v1");
  ASSERT_TRUE(request.peer_info.has_value());
  EXPECT_EQ(*request.peer_info, local_peer_info("tovrel-env"));
  EXPECT_EQ(request.peer_info->language, "python");  // the override at the time it is built
  EXPECT_TRUE(request.capabilities.empty());
  EXPECT_EQ(request.supported_workflow_editions, Strings{edition});
}

TEST_F(PeerInfoTest, HandshakeResponseAnswersCompatibilityAndAlwaysSendsEditions) {
  const std::string_view lanes[] = {capability_subset_step};
  // The client's generation text is trimmed before the check, and the given lanes become the
  // capability map.
  const pb::core_v1::HandshakeResponse accepted = build_handshake_response(component_env, lanes, " tovrel-wire-v1\n");
  EXPECT_TRUE(accepted.compatible);
  EXPECT_EQ(accepted.error_message, std::nullopt);
  EXPECT_EQ(accepted.capabilities, (pb::core_v1::StringMap{{"subset_step", "true"}}));
  EXPECT_EQ(accepted.supported_workflow_editions, Strings{edition});
  EXPECT_EQ(accepted.peer_info->component, "tovrel-env");

  // A refusal still carries peer info and editions, with the mismatch text as its error message.
  const pb::core_v1::HandshakeResponse refused = build_handshake_response(component_model, {}, "tovrel-wire-v2");
  EXPECT_FALSE(refused.compatible);
  EXPECT_EQ(refused.error_message, "protocol generation tovrel-wire-v2 not compatible with server tovrel-wire-v1");
  EXPECT_EQ(refused.supported_workflow_editions, Strings{edition});
  EXPECT_EQ(refused.peer_info->component, "tovrel-model");
}

}  // namespace
}  // namespace tovrel::grpc_layer
