#include "grpc/model/client/model_client.hpp"
#include "runtime/async/async.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrel::grpc_layer {
namespace {

TEST(ModelEndpoint, NormalisesToTcpOrRefusesWithTheAddressText) {
  struct Case {
    std::string text;
    // On failure the row holds the error's to_string text, so one string column covers both
    // outcomes.
    std::string expected;  // the endpoint, or the error's display text
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:5000", "tcp://127.0.0.1:5000"},
      {" tcp://127.0.0.1:5000\n", "tcp://127.0.0.1:5000"},
      {"http://localhost:5000", "tcp://localhost:5000"},
      {"[::1]:5000", "tcp://[::1]:5000"},
      {"  ", "transport error: invalid address: empty address"},
      {"unix:///tmp/m.sock", "transport error: invalid address: unix sockets are not supported by tovrel-grpc; use "
                             "tcp://host:port instead"},
      {"https://h:1", "transport error: invalid address: https:// is reserved for control-plane URLs, not session links"},
      {"grpc://h:1", "transport error: invalid address: unsupported address scheme 'grpc'"},
      {"HTTP://h:1", "transport error: invalid address: unsupported address scheme 'HTTP'"},
      {"tcp://h", "transport error: invalid address: missing port in tcp session endpoint 'h'"},
      {":5000", "transport error: invalid address: missing host in tcp session endpoint ':5000'"},
      {"h:70000", "transport error: invalid address: invalid tcp port '70000': number too large to fit in target type"},
      {"h:", "transport error: invalid address: invalid tcp port '': cannot parse integer from empty string"},
  };
  for (const auto& c : cases) {
    auto normalized = normalize_model_endpoint(c.text);
    // Both branches of the ternary yield std::string, so one EXPECT_EQ checks success and failure
    // alike; streaming c.text names the failing row.
    EXPECT_EQ(normalized ? *normalized : normalized.error().to_string(), c.expected) << c.text;
  }
}

TEST(ModelPendingRequests, AnIdStillWaitingIsRefusedAndKeepsItsSlot) {
  // The loop supplies the executor that block_on needs to await a reply receiver.
  async::EventLoop loop({.name = "test-model-pending"});
  ModelPendingRequests table;
  auto first = table.expect_unique("env:resolve_adapter");
  ASSERT_TRUE(first.has_value());
  auto again = table.expect_unique("env:resolve_adapter");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), ModelPendingRequests::Refusal::in_flight);

  pb::model_v1::JoinResponse reply;
  reply.request_id = "env:resolve_adapter";
  table.deliver_response(reply);
  // The result nests three layers: the wait completed, the slot delivered a reply, and that reply
  // is itself a success.
  auto got = async::block_on(loop.executor(), first->receive());
  ASSERT_TRUE(got.has_value() && got->has_value() && got->value().has_value());
  EXPECT_TRUE(table.expect_unique("env:resolve_adapter").has_value());  // free again

  // After deliver_end every expect_unique is refused with closed, even for an id never used
  // before, rather than with in_flight.
  table.deliver_end();
  auto closed = table.expect_unique("env:predict:1");
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), ModelPendingRequests::Refusal::closed);
}

}  // namespace
}  // namespace tovrel::grpc_layer
