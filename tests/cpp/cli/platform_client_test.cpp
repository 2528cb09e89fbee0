// Requests to the platform against the loopback stand-in: URLs, queries, bodies, the
// messages of each failure, the wait loop and reply warnings; and the dispatcher's
// error line and write failures.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "cli/cli.hpp"
#include <fstream>

#include "cli_test_support.hpp"

namespace tovrel::cli {
namespace {

class PlatformClientTest : public ::testing::Test {
 protected:
  void script(const std::string& method, const std::string& path, int status, const std::string& body) {
    json::JsonObject item{{"method", method}, {"path", path}, {"status", json::JsonValue::number(status)}, {"body", body}};
    ASSERT_TRUE(http_->send({"POST", standin_.url() + "/_script", {}, json::write_compact(json::JsonValue(item))}));
  }
  json::JsonArray requests() {
    auto reply = http_->send({"GET", standin_.url() + "/_requests", {}, std::nullopt});
    return *json::parse_json_value(reply->body)->as_array();
  }
  PlatformClient client(std::string platform = {}) {
    return PlatformClient{platform.empty() ? standin_.url() : platform, "tok", http_};
  }

  testing::TempHome home_;
  testing::StandInProcess standin_;
  std::shared_ptr<HttpClient> http_ = *build_http_client();
};

// Query pairs keep their given order and repeated keys. The ':' is percent-encoded and a space
// becomes '+'.
TEST_F(PlatformClientTest, GetSendsTheQueryInOrderWithTheBearerToken) {
  script("GET", "/v1/evaluations", 200, R"({"items":[]})");
  auto reply = client().get_json("/v1/evaluations", {{"limit", "25"}, {"tag", "a:b"}, {"tag", "c:d"}, {"q", "a b"}});
  ASSERT_TRUE(reply) << reply.error().full();
  EXPECT_EQ(reply->as_object()->at("items"), json::JsonValue(json::JsonArray{}));
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(*sent[0]["query"].as_string(), "limit=25&tag=a%3Ab&tag=c%3Ad&q=a+b");
  EXPECT_EQ(*sent[0]["headers"]["authorization"].as_string(), "Bearer tok");
}

// Each failure message starts with the method and path, or with a caller-given description of the
// request.
TEST_F(PlatformClientTest, FailuresNameTheRequest) {
  script("GET", "/v1/evaluations/x", 404, R"({"error":{"message":"nope"}})");
  EXPECT_EQ(client().get_json("/v1/evaluations/x").error().full(),
            "GET /v1/evaluations/x failed with HTTP 404 Not Found: nope");
  // A 200 with an empty body still fails, because the body must parse as JSON.
  script("GET", "/v1/empty", 200, "");
  EXPECT_EQ(client().get_json("/v1/empty").error().full(),
            "parsing GET /v1/empty response: EOF while parsing a value at line 1 column 0");
  // Two replies scripted for one path are served in turn. The 299 counts as success and so fails
  // at parsing its plain-text body; the 599 fails with an unknown status text.
  script("GET", "/v1/odd", 299, "plain text");
  script("GET", "/v1/odd", 599, "plain text");
  EXPECT_TRUE(client().get_json("/v1/odd").error().full().starts_with("parsing GET /v1/odd response"));
  EXPECT_EQ(client().get_json("/v1/odd").error().full(),
            "GET /v1/odd failed with HTTP 599 <unknown status code>: plain text");
  // Nothing listens on loopback port 1, so the message names the request and the target that could
  // not be reached.
  auto unreachable = client("http://127.0.0.1:1").get_json("/v1/evaluations");
  EXPECT_TRUE(unreachable.error().full().starts_with("GET /v1/evaluations: could not reach http://127.0.0.1:1: "));
  EXPECT_EQ(client("http://10.1.2.3").post_json("/v1/evaluations", {}).error().full(),
            "refusing to send credentials to the non-https platform http://10.1.2.3");

  // A token containing CR LF is rejected as invalid before any request is sent.
  const PlatformClient injected{standin_.url(), "tok\r\nX-Injected: 1", http_};
  EXPECT_EQ(injected.get_json("/v1/x").error().full(), "invalid token");

  // Only a capped prefix of the error body reaches the message. The body is "é" plus 400 'x', and
  // the message keeps "é" plus the first 299 'x'.
  const std::string long_detail(400, 'x');
  script("GET", "/v1/me/organizations", 403, "é" + long_detail);
  auto forbidden = fetch_platform_document<MeOrganizationsResponse>(*http_, standin_.url() + "/v1/me/organizations",
                                                                    "listing organizations", "tok", parse_me_organizations);
  EXPECT_EQ(forbidden.error().full(), "listing organizations failed with HTTP 403 Forbidden: é" + long_detail.substr(0, 299));
  script("GET", "/v1/me/organizations", 200, "{}");
  auto missing = fetch_platform_document<MeOrganizationsResponse>(*http_, standin_.url() + "/v1/me/organizations",
                                                                  "listing organizations", "tok", parse_me_organizations);
  EXPECT_EQ(missing.error().full(),
            "parsing listing organizations response: missing field `organizations` at line 1 column 2");
  // The six requests that did arrive are the 404, the empty body, the two /v1/odd calls, the 403
  // and the {} reply. The CR LF token request was also never sent.
  EXPECT_EQ(requests().size(), 6u);  // the refused and the unreachable requests never arrived
}

// A posted body is sent compact, with keys sorted, the later duplicate "b" kept and the whitespace
// inside the array dropped.
TEST_F(PlatformClientTest, PostSendsCompactSortedJson) {
  script("POST", "/v1/evaluations", 200, R"({"id":"eval_1"})");
  auto body = json::parse_json_value(R"({"b":1,"a":{"d":"x","c":[1, 2]},"b":3})");
  ASSERT_TRUE(client().post_json("/v1/evaluations", *body));
  auto sent = requests();
  EXPECT_EQ(*sent[0]["body"].as_string(), R"({"a":{"c":[1,2],"d":"x"},"b":3})");
  EXPECT_EQ(*sent[0]["headers"]["content-type"].as_string(), "application/json");
}

TEST_F(PlatformClientTest, WaitPrintsEachNewProgressLineUntilTheEvaluationEnds) {
  const std::string running = R"({"status":"running","progress":{"completedEpisodes":3,"totalEpisodes":10}})";
  // The id "eval/..?" must reach the server as a single encoded path segment, with '/' written as
  // %2F and '?' as %3F.
  script("GET", "/v1/evaluations/eval%2F..%3F", 200, running);
  script("GET", "/v1/evaluations/eval%2F..%3F", 200, running);
  script("GET", "/v1/evaluations/eval%2F..%3F", 200, R"({"status":"completed","progress":{"completedEpisodes":10,"totalEpisodes":10}})");
  script("GET", "/v1/evaluations/e2", 200, R"({"status":"failed"})");

  // Runs the wait coroutine on its own io_context, polling every 1 ms, until the coroutine
  // finishes. The completion handler stores the result that is returned.
  auto wait = [&](const std::string& id, CapturingWriter& out) {
    asio::io_context loop;
    std::optional<Chained<int>> result;
    PlatformClient platform = client();
    asio::co_spawn(loop, wait_for_evaluation(platform, id, out, Style{}, std::chrono::milliseconds(1)),
                   [&](std::exception_ptr, Chained<int> value) { result = std::move(value); });
    loop.run();
    return *result;
  };
  CapturingWriter out;
  EXPECT_EQ(*wait("eval/..?", out), 0);
  // Two identical running replies print a single line, because only progress that changed is
  // printed.
  EXPECT_EQ(out.text(), "running  3/10 episodes\ncompleted  10/10 episodes\n");
  CapturingWriter failed;
  // A failed evaluation gives exit code 1, and missing progress counts print as null.
  EXPECT_EQ(*wait("e2", failed), 1);
  EXPECT_EQ(failed.text(), "failed  null/null episodes\n");

  // An expired token is renewed once per 401; a second 401 in a row ends the wait.
  script("GET", "/v1/evaluations/e3", 401, R"({"error":{"message":"expired"}})");
  script("GET", "/v1/evaluations/e3", 200, R"({"status":"completed"})");
  script("GET", "/v1/evaluations/e4", 401, R"({"error":{"message":"expired"}})");
  script("GET", "/v1/evaluations/e4", 401, R"({"error":{"message":"still expired"}})");
  // The counter is shared by both renewing waits, so after e4 it reads 2.
  int renewals = 0;
  auto renewing_wait = [&](const std::string& id, CapturingWriter& out) {
    asio::io_context loop;
    std::optional<Chained<int>> result;
    PlatformClient platform = client();
    // Each renewal returns a new token numbered by the counter, so the retried request shows which
    // renewal it carries.
    platform.renew = [&]() -> Chained<std::string> { return "renewed-" + std::to_string(++renewals); };
    asio::co_spawn(loop, wait_for_evaluation(platform, id, out, Style{}, std::chrono::milliseconds(1)),
                   [&](std::exception_ptr, Chained<int> value) { result = std::move(value); });
    loop.run();
    return *result;
  };
  // Reading the request log here clears it, so index 1 below is e3's retry after its first 401.
  requests();
  CapturingWriter renewed;
  EXPECT_EQ(*renewing_wait("e3", renewed), 0);
  EXPECT_EQ(renewals, 1);
  EXPECT_EQ(*requests()[1]["headers"]["authorization"].as_string(), "Bearer renewed-1");
  // e4 renews once after its first 401; its second 401 in a row ends the wait with the server's
  // latest message.
  EXPECT_EQ(renewing_wait("e4", renewed).error().full(), "GET /v1/evaluations/e4 failed with HTTP 401 Unauthorized: still expired");
  EXPECT_EQ(renewals, 2);

  CapturingWriter warnings;
  // Entries of the warnings array that are not strings are skipped; each string is printed on its
  // own indented "warning:" line.
  ASSERT_TRUE(print_warnings(warnings, Style{}, *json::parse_json_value(R"({"warnings":["a",1,"b"]})")));
  EXPECT_EQ(warnings.text(), "  warning: a\n  warning: b\n");
}

// Colour in the error line depends on the environment, which is set here to TERM=xterm with
// NO_COLOR unset.
TEST(Dispatcher, ErrorLinesColourAndWriteFailures) {
  testing::TempHome home;
  home.env().set("TERM", "xterm").set("NO_COLOR", std::nullopt);
  std::filesystem::create_directories(home.config().parent_path());
  // "[[[" is malformed TOML, so any command that loads the config fails before doing its work.
  std::ofstream(home.config()) << "[[[";
  CapturingWriter out, err;
  EXPECT_EQ(*run_cli_blocking({"logout"}, out, err, true, true), 1);
  EXPECT_TRUE(err.text().starts_with("\x1b[1;31mError:\x1b[0m parsing config ")) << err.text();

  CapturingWriter broken_out, err2;
  // When writing to standard output fails, the error is reported on the error stream and the exit
  // code is 1.
  broken_out.fail_with(ErrorChain("ValueError: closed"));
  EXPECT_EQ(*run_cli_blocking({"version"}, broken_out, err2, false, false), 1);
  EXPECT_EQ(err2.text(), "Error: ValueError: closed\n");

  CapturingWriter fine, broken_err;
  // When the error stream itself fails, no error line can be printed, so the run returns that
  // write error instead of an exit code.
  broken_err.fail_with(ErrorChain("OSError: gone"));
  EXPECT_EQ(run_cli_blocking({"--bogus"}, fine, broken_err, false, false).error().full(), "OSError: gone");
  // A run that writes no error line is unaffected by the broken error stream.
  EXPECT_EQ(*run_cli_blocking({"--help"}, fine, broken_err, false, false), 0);
}

// Takes `good` writes, then fails every one with its own number, counting the attempts.
class FailingAfter final : public ByteWriter {
 public:
  explicit FailingAfter(int good) : good_(good) {}
  Chained<void> write(std::string_view) override {
    // Incrementing before comparing lets the first `good` calls succeed and makes the message
    // number the 1-based attempt.
    if (++attempts_ <= good_) return {};
    return std::unexpected(ErrorChain("write " + std::to_string(attempts_) + " failed"));
  }
  Chained<void> flush() override { return {}; }
  int attempts() const { return attempts_; }

 private:
  int good_;
  int attempts_ = 0;
};

// With one good write, the second write fails and no third is attempted, so output stops at the
// first failure.
TEST(Dispatcher, OutputStopsAtTheFirstFailedWrite) {
  testing::TempHome home;
  FailingAfter out(1);
  CapturingWriter err;
  EXPECT_EQ(*run_cli_blocking({"version"}, out, err, false, false), 1);
  EXPECT_EQ(out.attempts(), 2);
  EXPECT_EQ(err.text(), "Error: write 2 failed\n");
}

}  // namespace
}  // namespace tovrel::cli
