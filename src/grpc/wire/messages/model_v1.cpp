/*
 * Renders the model_v1 replies for logs with the debug_text builders, in the same shape as the env
 * replies. The Join kind overload renders a whole reply: std::visit selects the set arm, and
 * nested replies call the other to_debug_string overloads. The grouped reply recurses through each
 * result, whose outcome is a response, an error or neither. Replies with no fields print only
 * their type name inside the arm label.
 */
#include "grpc/wire/messages/model_v1.hpp"

#include <string>

#include "base/unicode.hpp"
#include "grpc/wire/messages/debug_text.hpp"

namespace tovrel::pb::model_v1 {

namespace {

using namespace wire::debug_text;

// All three ids are rendered through unicode::quoted, in the fixed order session, env, request.
std::string context_text(const AdapterContext& context) {
  return DebugStruct("AdapterContext")
      .field("session_id", unicode::quoted(context.session_id))
      .field("env_id", unicode::quoted(context.env_id))
      .field("request_id", unicode::quoted(context.request_id))
      .finish();
}

// unicode::quoted is passed directly as the renderer, so each key prints in quoted form inside
// [..].
std::string history_needs_text(const ObservationHistoryNeeds& needs) {
  return DebugStruct("ObservationHistoryNeeds")
      .field("keys", list_text(needs.keys, unicode::quoted))
      .field("prunable", bool_text(needs.prunable))
      .finish();
}

}  // namespace

// This follows the same contract as the env printed_name: a number missing from the switch returns
// an empty view, and enum_text shows it bare.
std::string_view printed_name(ModelErrorCode code) noexcept {
  switch (code) {
    case ModelErrorCode::Unspecified: return "Unspecified";
    case ModelErrorCode::InvalidRequest: return "InvalidRequest";
    case ModelErrorCode::NotConfigured: return "NotConfigured";
    case ModelErrorCode::Busy: return "Busy";
    case ModelErrorCode::Unsupported: return "Unsupported";
    case ModelErrorCode::Internal: return "Internal";
    case ModelErrorCode::Cancelled: return "Cancelled";
    case ModelErrorCode::Closed: return "Closed";
  }
  return {};
}

std::string to_debug_string(const ModelError& message) {
  return DebugStruct("ModelError")
      .field("code", enum_text(message.code, printed_name(message.code)))
      .field("message", unicode::quoted(message.message))
      .field("is_recoverable", bool_text(message.is_recoverable))
      .field("debug_info", unicode::quoted(message.debug_info))
      .finish();
}

// native_chunk prints as Some(8) or None, and history renders the needs struct only when it is
// set.
std::string to_debug_string(const ResolveAdapterResponse& message) {
  return DebugStruct("ResolveAdapterResponse")
      .field("native_chunk",
             optional_text(message.native_chunk, [](std::uint32_t v) { return std::to_string(v); }))
      .field("history", optional_text(message.history, history_needs_text))
      .finish();
}

std::string to_debug_string(const PredictResponse& message) {
  return DebugStruct("PredictResponse")
      .field("context", optional_text(message.context, context_text))
      .field("actions", list_text(message.actions, space_value_text))
      .finish();
}

// The outcome is tested with get_if rather than visit, so any state other than these two arms,
// including the empty one, keeps the text None.
std::string to_debug_string(const GroupedPredictResult& message) {
  std::string outcome = "None";
  if (const auto* response = std::get_if<PredictResponse>(&message.outcome)) {
    outcome = "Response(" + to_debug_string(*response) + ")";
  } else if (const auto* error = std::get_if<ModelError>(&message.outcome)) {
    outcome = "Error(" + to_debug_string(*error) + ")";
  }
  return DebugStruct("GroupedPredictResult").field("outcome", outcome).finish();
}

std::string to_debug_string(const GroupedPredictResponse& message) {
  return DebugStruct("GroupedPredictResponse")
      .field("results", list_text(message.results,
                                  [](const GroupedPredictResult& r) { return to_debug_string(r); }))
      .finish();
}

// Arms with empty replies print a fixed label such as "ResetAdapter(ResetAdapterResponse)" without
// calling a renderer. CloseParticipantResponse is labelled Close.
std::string to_debug_string(const JoinResponseKind& kind) {
  struct ArmText {
    std::string operator()(std::monostate) const { return "None"; }
    std::string operator()(const ResolveAdapterResponse& v) const {
      return "ResolveAdapter(" + to_debug_string(v) + ")";
    }
    std::string operator()(const PredictResponse& v) const {
      return "Predict(" + to_debug_string(v) + ")";
    }
    std::string operator()(const ReleaseAdapterResponse&) const {
      return "ReleaseAdapter(ReleaseAdapterResponse)";
    }
    std::string operator()(const CloseParticipantResponse&) const {
      return "Close(CloseParticipantResponse)";
    }
    std::string operator()(const GroupedPredictResponse& v) const {
      return "GroupedPredict(" + to_debug_string(v) + ")";
    }
    std::string operator()(const ResetAdapterResponse&) const {
      return "ResetAdapter(ResetAdapterResponse)";
    }
    std::string operator()(const ModelError& v) const {
      return "Error(" + to_debug_string(v) + ")";
    }
  };
  return std::visit(ArmText{}, kind);
}

}  // namespace tovrel::pb::model_v1
