/*
 * Checks how the gRPC layer's errors render as text and how they fold into core errors. A table of
 * FoldCase rows pairs each GrpcError with its display text and with the CoreError kind and text it
 * folds to, and one loop checks every row. The other tests pin down what folding keeps
 * (recoverable flags, durations) and what it drops (debug info). They also cover how environment
 * and model codes map to and from wire numbers, how gRPC status codes sort into error kinds, and
 * the text forms of durations, session endpoints and debug renderings.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "grpc/env/errors/env_error_mapping.hpp"
#include "grpc/errors/errors.hpp"
#include "grpc/errors/grpc_status.hpp"
#include "grpc/model/errors/model_error_mapping.hpp"

namespace tovrel::grpc_layer {
namespace {

using namespace std::chrono_literals;

// One row of the fold table. `name` labels the row in failure output, `grpc_text` is what both
// to_string and message must return, and `core_kind` with `core_text` describe the CoreError the
// error folds to.
struct FoldCase {
  const char* name;
  GrpcError error;
  std::string grpc_text;
  CoreError::Kind core_kind;
  std::string core_text;
};

// Every kind of GrpcError (and every transport kind) with its display and its folded form.
std::vector<FoldCase> fold_cases() {
  // The rows show the folding rules. The "transport error: " prefix is dropped, and most transport
  // kinds fold to Connection, but bind folds to Server and invalid address to Address. Environment
  // codes display as "Unsupported" and fold to upper-case core names, with Unsupported folding to
  // INTERNAL. A model message that already starts with "model error: " keeps that prefix twice in
  // the display but only once once folded.
  return {
      {"status", TransportError::status(StatusCode::Unavailable, "connection refused"),
       "transport error: grpc status Unavailable: connection refused", CoreError::Kind::Connection,
       "connection error: Unavailable: connection refused"},
      {"too_large", TransportError::message_too_large(5000000, 4194304),
       "transport error: message too large: 5000000 > 4194304", CoreError::Kind::Connection,
       "connection error: message too large: 5000000 > 4194304"},
      {"closed", TransportError::connection_closed(), "transport error: connection closed",
       CoreError::Kind::Connection, "connection error: connection closed"},
      {"bind", TransportError::bind_failed("address in use"), "transport error: failed to bind: address in use",
       CoreError::Kind::Server, "server error: address in use"},
      {"connect", TransportError::connect_failed("refused"), "transport error: failed to connect: refused",
       CoreError::Kind::Connection, "connection error: refused"},
      {"address", TransportError::invalid_address("empty address"), "transport error: invalid address: empty address",
       CoreError::Kind::Address, "invalid address: empty address"},
      {"unavailable", TransportError::unavailable("draining"), "transport error: server unavailable: draining",
       CoreError::Kind::Connection, "connection error: draining"},
      {"unexpected", ProtocolError::unexpected_message("step", "reset"),
       "protocol error: unexpected message: expected step, got reset", CoreError::Kind::Internal,
       "internal error: unexpected message: expected step, got reset"},
      {"decode", ProtocolError::decode_error("bad leaf"), "protocol error: decode error: bad leaf",
       CoreError::Kind::Internal, "internal error: decode error: bad leaf"},
      {"env_unsupported", EnvFailure::from_code(EnvErrorCode::Unsupported, "no render"),
       "environment error: [Unsupported] no render", CoreError::Kind::Environment,
       "environment error: [INTERNAL] no render"},
      {"env_crashed", EnvFailure::from_code(EnvErrorCode::Crashed, "segfault"),
       "environment error: [Crashed] segfault", CoreError::Kind::Environment, "environment error: [CRASHED] segfault"},
      {"env_timeout", EnvFailure::from_code(EnvErrorCode::Timeout, "slow"), "environment error: [Timeout] slow",
       CoreError::Kind::Environment, "environment error: [TIMEOUT] slow"},
      {"model", ModelFailure{ModelErrorCode::InvalidRequest, "missing route", true, "trace"},
       "model error: [InvalidRequest] missing route", CoreError::Kind::Model, "model error: missing route"},
      {"model_prefixed", ModelFailure{ModelErrorCode::Internal, "model error: adapter was not resolved", false, {}},
       "model error: [Internal] model error: adapter was not resolved", CoreError::Kind::Model,
       "model error: adapter was not resolved"},
      {"timeout", GrpcError::timeout(1500ms), "timeout after 1.5s", CoreError::Kind::Timeout, "timeout after 1.5s"},
      {"timeout_ms", GrpcError::timeout(250ms), "timeout after 250ms", CoreError::Kind::Timeout,
       "timeout after 250ms"},
      {"cancelled", GrpcError::cancelled("client went away"), "cancelled: client went away",
       CoreError::Kind::Connection, "connection error: client went away"},
      {"not_handshaked", SessionStateError::not_handshaked(), "client error: handshake not completed",
       CoreError::Kind::Connection, "connection error: handshake not completed"},
      {"not_connected", SessionStateError::not_connected(), "client error: not connected",
       CoreError::Kind::Connection, "connection error: not connected"},
  };
}

TEST(GrpcErrorTest, DisplaysAndFoldsEveryKind) {
  // The reference is non-const so each error can be moved into the fold. The vector returned by
  // fold_cases stays alive for the whole loop because the range-for binds the temporary.
  for (FoldCase& c : fold_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.to_string(), c.grpc_text);
    EXPECT_EQ(c.error.message(), c.grpc_text);
    const CoreError folded = core_error_from_grpc(std::move(c.error));
    EXPECT_EQ(folded.kind(), c.core_kind);
    EXPECT_EQ(folded.to_string(), c.core_text);
  }
}

// The text for ECONNRESET comes from the system category and can differ between platforms, so the
// expected strings are built from code.message(). The folded error keeps only that text, without
// the "io error" wording.
TEST(GrpcErrorTest, IoErrorUsesSystemDescriptionWithoutPrefix) {
  const std::error_code code(ECONNRESET, std::system_category());
  const GrpcError error = TransportError::io(code);
  EXPECT_EQ(error.to_string(), "transport error: io error: " + code.message());
  const CoreError folded = core_error_from_grpc(error);
  EXPECT_EQ(folded.kind(), CoreError::Kind::Connection);
  EXPECT_EQ(folded.text(), code.message());
}

TEST(GrpcErrorTest, FoldKeepsRecoverableFlagsAndDropsDetails) {
  // debug_info is set here so the next check can show that it does not survive the fold: the
  // folded EnvironmentError holds only code, message and the recoverable flag.
  EnvFailure failure = EnvFailure::from_code(EnvErrorCode::Busy, "lane busy");
  failure.debug_info = "lane 3";
  const CoreError env = core_error_from_grpc(failure);
  EXPECT_EQ(env.environment_error(), (EnvironmentError{EnvironmentErrorCode::Busy, "lane busy", true}));
  EXPECT_TRUE(env.is_recoverable());

  const CoreError model = core_error_from_grpc(ModelFailure{ModelErrorCode::Internal, "boom", false, std::nullopt});
  EXPECT_EQ(model.text(), "boom");
  EXPECT_FALSE(model.is_recoverable());

  // A timeout keeps its duration through the fold and is never recoverable, whatever the length.
  const CoreError timeout = core_error_from_grpc(GrpcError::timeout(5s));
  EXPECT_EQ(timeout.duration(), 5s);
  EXPECT_FALSE(timeout.is_recoverable());
}

TEST(GrpcErrorTest, EnvFailureRecoverableExactlyForTransientCodes) {
  // This covers every EnvErrorCode. from_code sets recoverable only for Timeout, InvalidAction,
  // NotReady, Busy and Unsupported, and it never sets debug_info.
  const std::vector<std::pair<EnvErrorCode, bool>> cases = {
      {EnvErrorCode::Unspecified, false}, {EnvErrorCode::Timeout, true},   {EnvErrorCode::InvalidAction, true},
      {EnvErrorCode::NotReady, true},     {EnvErrorCode::Busy, true},      {EnvErrorCode::Unsupported, true},
      {EnvErrorCode::Internal, false},    {EnvErrorCode::Crashed, false},  {EnvErrorCode::Cancelled, false},
      {EnvErrorCode::Closed, false},
  };
  for (const auto& [code, recoverable] : cases) {
    const EnvFailure failure = EnvFailure::from_code(code, "m");
    // The code's name is streamed into the failure message so that a failing row can be told
    // apart.
    EXPECT_EQ(failure.is_recoverable, recoverable) << env_error_code_name(code);
    EXPECT_FALSE(failure.debug_info.has_value());
  }
}

TEST(GrpcErrorTest, WireCodesWithoutNameReadAsUnspecified) {
  // These numbers have no named environment code: 0, the gap 6 to 9, 14, a negative value and a
  // large value. All of them read as Unspecified.
  for (int wire : {0, 6, 7, 8, 9, 14, -1, 1 << 30}) {
    EXPECT_EQ(env_error_code_from_wire(wire), EnvErrorCode::Unspecified) << wire;
  }
  // Each named number round-trips: reading it and writing it back gives the same wire value.
  for (int wire : {1, 2, 3, 4, 5, 10, 11, 12, 13}) {
    EXPECT_EQ(env_error_code_wire_value(env_error_code_from_wire(wire)), wire);
  }
  // The model table has its own gaps, including 1 and 11, which the environment table names. Each
  // gap reads as Unspecified.
  for (int wire : {0, 1, 6, 9, 11, 14, -5}) {
    EXPECT_EQ(model_error_code_from_wire(wire), ModelErrorCode::Unspecified) << wire;
  }
  for (int wire : {2, 3, 4, 5, 10, 12, 13}) {
    EXPECT_EQ(model_error_code_wire_value(model_error_code_from_wire(wire)), wire);
  }
}

TEST(GrpcErrorTest, ModelErrorRepliesReadBackAsTheServerSentThem) {
  // A reply built by invalid_request_reply reads back as a non-recoverable InvalidRequest with no
  // debug info, while unsupported_request_reply reads back as recoverable.
  EXPECT_EQ(model_failure_from_model_error(invalid_request_reply("bad adapter")),
            (ModelFailure{ModelErrorCode::InvalidRequest, "bad adapter", false, std::nullopt}));
  EXPECT_EQ(model_failure_from_model_error(unsupported_request_reply()).code, ModelErrorCode::Unsupported);
  EXPECT_TRUE(model_failure_from_model_error(unsupported_request_reply()).is_recoverable);
  // Going from a core model error to a reply and back gives Internal, with the core text "model
  // error: nan" as the message and the recoverable flag kept.
  const ModelFailure internal = model_failure_from_model_error(model_error_from_core(CoreError::model("nan", true)));
  EXPECT_EQ(internal, (ModelFailure{ModelErrorCode::Internal, "model error: nan", true, std::nullopt}));

  // This reply is built by hand with a code number that no model code owns, to show that the code
  // falls back to Unspecified while the other fields pass through untouched.
  pb::model_v1::ModelError odd;
  odd.code = static_cast<pb::model_v1::ModelErrorCode>(11);  // a number without a model code
  odd.message = "m";
  odd.is_recoverable = true;  // kept as sent, not derived from the code
  odd.debug_info = "trace";
  EXPECT_EQ(model_failure_from_model_error(odd), (ModelFailure{ModelErrorCode::Unspecified, "m", true, "trace"}));
}

TEST(GrpcErrorTest, FromStatusSortsCodes) {
  // Cancelled sorts into its own kind, shown as "cancelled: ".
  EXPECT_EQ(GrpcError::from_status(StatusCode::Cancelled, "bye").to_string(), "cancelled: bye");
  // These three codes are all read as a server that cannot serve now, so each becomes "server
  // unavailable".
  for (StatusCode code : {StatusCode::ResourceExhausted, StatusCode::Aborted, StatusCode::Unavailable}) {
    EXPECT_EQ(GrpcError::from_status(code, "busy").to_string(), "transport error: server unavailable: busy");
  }
  // Codes with no special sorting stay generic status errors that name the code, DeadlineExceeded
  // included.
  EXPECT_EQ(GrpcError::from_status(StatusCode::DeadlineExceeded, "late").to_string(),
            "transport error: grpc status DeadlineExceeded: late");
  EXPECT_EQ(GrpcError::from_status(StatusCode::Unauthenticated, "no token").to_string(),
            "transport error: grpc status Unauthenticated: no token");
  // grpc_error_from_status takes the library's own Status, and its FAILED_PRECONDITION shows in
  // this layer's spelling.
  EXPECT_EQ(grpc_error_from_status(::grpc::Status(::grpc::StatusCode::FAILED_PRECONDITION, "second session"))
                .to_string(),
            "transport error: grpc status FailedPrecondition: second session");
}

TEST(GrpcErrorTest, StatusCodeNamesMatchGrpcNumbers) {
  // The names are indexed by gRPC's numeric codes 0 to 16, so names[number] is the expected name
  // for each number.
  const char* names[] = {"Ok",          "Cancelled",         "Unknown",      "InvalidArgument", "DeadlineExceeded",
                         "NotFound",    "AlreadyExists",     "PermissionDenied", "ResourceExhausted",
                         "FailedPrecondition", "Aborted",    "OutOfRange",   "Unimplemented",   "Internal",
                         "Unavailable", "DataLoss",          "Unauthenticated"};
  // Each number converts to a StatusCode and back to the same number, so the two enums stay in
  // step.
  for (int number = 0; number <= 16; ++number) {
    const StatusCode code = status_code_from_grpc(static_cast<::grpc::StatusCode>(number));
    EXPECT_EQ(status_code_name(code), names[number]);
    EXPECT_EQ(static_cast<int>(status_code_to_grpc(code)), number);
  }
  // Numbers outside 0 to 16, above or below, read as Unknown.
  EXPECT_EQ(status_code_from_number(17), StatusCode::Unknown);
  EXPECT_EQ(status_code_from_number(-1), StatusCode::Unknown);
}

// As the cases show, format_duration picks the largest unit in which the value is at least one and
// writes the exact fraction with no trailing zeros. For example, 1500ns gives 1.5µs and 1001us
// gives 1.001ms. Seconds is the largest unit, so two minutes gives "120s", and zero gives "0ns".
TEST(DurationTextTest, LargestUnitWithExactFraction) {
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {0ns, "0ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {250ms, "250ms"},
      {1001us, "1.001ms"},
      {5s, "5s"},
      {1500ms, "1.5s"},
      {std::chrono::nanoseconds(1'000'000'001), "1.000000001s"},
      {std::chrono::minutes(2), "120s"},
  };
  for (const auto& [duration, text] : cases) EXPECT_EQ(format_duration(duration), text);
}

TEST(SessionEndpointTest, RendersUnixPathsAndUris) {
  EXPECT_EQ(SessionEndpoint::unix_socket("/tmp/env.sock").to_text(), "unix:///tmp/env.sock");
  EXPECT_EQ(SessionEndpoint::uri("http://127.0.0.1:50051").to_text(), "http://127.0.0.1:50051");
  // Each byte that is not part of a UTF-8 character becomes one replacement character.
  EXPECT_EQ(SessionEndpoint::unix_socket("/tmp/\xff\xe2\x82.sock").to_text(), "unix:///tmp/\uFFFD\uFFFD\uFFFD.sock");
  // A complete two-byte UTF-8 sequence passes through as its character.
  EXPECT_EQ(SessionEndpoint::unix_socket("/tmp/\xc3\xa9").to_text(), "unix:///tmp/\u00e9");
}

// to_debug_string names the variant and then its record in a struct-like form, with strings quoted
// and optional debug info shown as None or Some. A folded environment error is shown with the core
// layer's upper-case code names.
TEST(GrpcErrorTest, DebugRenderingNamesKindsAndRecords) {
  EXPECT_EQ(GrpcError(TransportError::status(StatusCode::NotFound, "x")).to_debug_string(),
            R"(Transport(Status { code: NotFound, message: "x" }))");
  EXPECT_EQ(GrpcError(ProtocolError::decode_error("bad")).to_debug_string(), R"(Protocol(DecodeError("bad")))");
  EXPECT_EQ(GrpcError(EnvFailure::from_code(EnvErrorCode::Busy, "b")).to_debug_string(),
            R"(Environment(EnvError { code: Busy, message: "b", is_recoverable: true, debug_info: None }))");
  EXPECT_EQ(GrpcError(ModelFailure{ModelErrorCode::Closed, "c", false, "d"}).to_debug_string(),
            R"(Model(ModelError { code: Closed, message: "c", is_recoverable: false, debug_info: Some("d") }))");
  EXPECT_EQ(GrpcError(SessionStateError::not_connected()).to_debug_string(), "Client(NotConnected)");
  EXPECT_EQ(core_error_from_grpc(EnvFailure::from_code(EnvErrorCode::Closed, "gone")).to_debug_string(),
            R"(Environment(EnvironmentError { code: CLOSED, message: "gone", is_recoverable: false }))");
}

}  // namespace
}  // namespace tovrel::grpc_layer
