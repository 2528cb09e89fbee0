// What every command handler receives, and the handlers the dispatcher calls. Handlers return
// an exit code or an error (printed by the dispatcher as the "Error:" line, exit code 1).
// The commands of this file's second half (sign-in, registry, organisations, evaluations, the
// renderer smoke test) each live in a file of their own.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <span>

#include "base/error_chain.hpp"
#include "base/json.hpp"
#include "cli/command_tree.hpp"
#include "cli/credential_store.hpp"
#include "cli/output.hpp"
#include "cli/profile_store.hpp"

namespace tovrel::cli {

struct CommandContext {
  ProfileStore& store;
  ByteWriter& out;
  Style out_style;
  ByteWriter& err;
  Style err_style;
};

using CommandResult = asio::awaitable<Chained<int>>;

// Built here.
Chained<int> run_version(ByteWriter& out, Style style);
Chained<int> run_logout(CommandContext& context, const ProfileArgs& args);
Chained<int> run_whoami(CommandContext& context, const ProfileArgs& args);
Chained<int> run_token(CommandContext& context, const TokenArgs& args);
Chained<int> run_profile_list(CommandContext& context);
Chained<int> run_profile_use(CommandContext& context, const std::string& name);
Chained<int> run_profile_remove(CommandContext& context, const std::string& name);
// "● signed in" (green), "◐ incomplete" (yellow) or "○ signed out" (dim).
std::string sign_in_badge(Style style, SignInState state);
// The whole text of `profile list`.
Chained<std::string> render_profile_list(ProfileStore& store, Style style);

// The process's own standard input (file descriptor 0), read whole.
Chained<std::string> read_standard_input();
// The request of `eval submit`: a file, or standard input for "-", parsed as one JSON value.
Chained<json::JsonValue> read_request_document(const std::string& request);

struct SyntheticBox {
  float x = 20.0f;
  float y = 20.0f;
  float dx = 2.3f;
  float dy = 1.7f;
};
inline constexpr std::uint32_t kSyntheticWidth = 240;
inline constexpr std::uint32_t kSyntheticHeight = 180;
// Frame `t` of viewtest's picture (three colour waves under a bordered white square) into a
// 240 x 180 RGB buffer.
void render_synthetic_frame(std::uint32_t t, const SyntheticBox& box, std::span<std::uint8_t> pixels);
// One step of the square: it bounces off the picture's edges.
void move_synthetic_box(SyntheticBox& box);

// Each defined in the file of its command.
CommandResult run_login(CommandContext& context, const LoginArgs& args);
CommandResult run_registry(CommandContext& context, const RegistryArgs& args);
CommandResult run_org(CommandContext& context, const OrgArgs& args);
CommandResult run_eval(CommandContext& context, const EvalArgs& args);
// Runs without the profile store; diagnostics go to `err`.
CommandResult run_viewtest(const ViewtestArgs& args, ByteWriter& err, Style err_style);

}  // namespace tovrel::cli
