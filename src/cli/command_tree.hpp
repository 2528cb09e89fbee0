// The grammar of the `tovrel` command line: the command tree with its help texts, options,
// environment fallbacks and hidden commands, and the typed `Cli` record a parse becomes.
// `build_command_tree` reads TOVREL_PROFILE and TOVREL_PLATFORM_URL when called.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/argument_parser.hpp"
#include "cli/hosted_endpoints.hpp"

namespace tovrel::cli {

inline constexpr std::string_view kCliVersion = "0.1.0-rc.10";
inline constexpr std::string_view kCliEdition = "2026.06-0.1.0-rc.10";

struct ProfileArgs {
  std::optional<std::string> profile;
};
struct LoginArgs {
  ProfileArgs profile;
  std::optional<std::string> platform;
};
struct TokenArgs {
  ProfileArgs profile;
  bool json = false;
};
struct CredentialHelperArgs {
  std::string operation;
};
struct RegistryLogin {
  ProfileArgs profile;
};
using RegistryCommand = std::variant<RegistryLogin, CredentialHelperArgs>;
struct RegistryArgs {
  RegistryCommand command;
};

struct ProfileList {};
struct ProfileUse {
  std::string name;
};
struct ProfileRemove {
  std::string name;
};
using ProfileCommand = std::variant<ProfileList, ProfileUse, ProfileRemove>;
struct ProfileCommandArgs {
  ProfileCommand command;
};

struct OrgList {
  ProfileArgs profile;
};
struct OrgSwitch {
  std::string id;
  ProfileArgs profile;
};
using OrgCommand = std::variant<OrgList, OrgSwitch>;
struct OrgArgs {
  OrgCommand command;
};

struct EvalSubmitArgs {
  std::string request;
  bool preview = false;
  bool wait = false;
  ProfileArgs profile;
  bool json = false;
};
struct EvalListArgs {
  std::optional<std::string> status;
  std::vector<std::string> tags;
  std::optional<std::string> q;
  std::uint32_t limit = 25;
  ProfileArgs profile;
  bool json = false;
};
struct EvalIdArgs {
  std::string id;
  ProfileArgs profile;
};
struct EvalGet : EvalIdArgs {};
struct EvalWait : EvalIdArgs {};
struct EvalCancel : EvalIdArgs {};
using EvalCommand = std::variant<EvalSubmitArgs, EvalListArgs, EvalGet, EvalWait, EvalCancel>;
struct EvalArgs {
  EvalCommand command;
};

struct ViewtestArgs {
  std::optional<std::uint16_t> http;
  bool both = false;
  std::uint32_t fps = 30;
  std::uint32_t frames = 900;
  bool no_frames = false;
};

struct VersionCommand {};
struct LogoutCommand {
  ProfileArgs profile;
};
struct WhoamiCommand {
  ProfileArgs profile;
};

using CliCommand = std::variant<VersionCommand, LoginArgs, LogoutCommand, WhoamiCommand, RegistryArgs,
                                ProfileCommandArgs, OrgArgs, TokenArgs, EvalArgs, ViewtestArgs>;

struct Cli {
  CliCommand command;
};

CommandSpec build_command_tree();

// Fails only on results that do not fit the declarations (a parse with the tree never does).
std::expected<Cli, ParseError> cli_from_matches(Matches matches);

}  // namespace tovrel::cli
