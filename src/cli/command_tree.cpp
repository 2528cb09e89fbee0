/*
 * Declares the tool's whole command tree as CommandSpec data and turns a finished parse back into
 * a typed Cli record. Small builders fill ArgumentSpec and CommandSpec fields, and the environment
 * values for --profile and --platform are captured when build_command_tree runs. After
 * parse_command_line, cli_from_matches walks the Matches one level at a time: chosen takes the
 * selected subcommand, and a per-group converter matches its name and pulls values by argument id,
 * so every id read here must be one declared in the tree. Conversion failures come back as
 * ParseError values rendered with an "error: " prefix.
 */
#include "cli/command_tree.hpp"

#include <cstdlib>
#include <limits>

namespace tovrel::cli {
namespace {

using Kind = ArgumentSpec::Kind;
using Type = ArgumentSpec::Type;

// Separates an unset variable (nullopt) from a set one, and copies the text so it does not depend
// on getenv's pointer staying valid.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

// Each call reads TOVREL_PROFILE again, so every command taking --profile gets its own spec
// carrying the value present when the tree was built.
ArgumentSpec profile_option() {
  ArgumentSpec out;
  out.id = "profile";
  out.long_name = "profile";
  out.value_name = "NAME";
  out.help = "Profile name (defaults to the configured default profile)";
  out.env_name = "TOVREL_PROFILE";
  out.env_value = env_value("TOVREL_PROFILE");
  return out;
}

// The id is the long name as written, so "no-frames" would be looked up as "no-frames"; viewtest's
// flag overrides its id to match the converter.
ArgumentSpec flag(std::string name, std::string help) {
  ArgumentSpec out;
  out.id = name;
  out.long_name = std::move(name);
  out.kind = Kind::flag;
  out.help = std::move(help);
  return out;
}

// Kind and type keep their defaults (option, text); id and long name are separate so --tag can
// fill the "tags" field.
ArgumentSpec option(std::string id, std::string long_name, std::string value_name, std::string help) {
  ArgumentSpec out;
  out.id = std::move(id);
  out.long_name = std::move(long_name);
  out.value_name = std::move(value_name);
  out.help = std::move(help);
  return out;
}

// Id and long name are the same; the default is kept as text, e.g. "25" for --limit, and is
// converted by required_number like any given value.
ArgumentSpec integer_option(std::string name, std::string value_name, Type type, std::optional<std::string> default_value,
                            std::string help) {
  ArgumentSpec out = option(name, name, std::move(value_name), std::move(help));
  out.type = type;
  out.default_value = std::move(default_value);
  return out;
}

// Positionals are always required and have no long name, so only the value name identifies them in
// usage.
ArgumentSpec positional(std::string id, std::string value_name, std::string help = {}) {
  ArgumentSpec out;
  out.id = std::move(id);
  out.value_name = std::move(value_name);
  out.kind = Kind::positional;
  out.required = true;
  out.help = std::move(help);
  return out;
}

CommandSpec command(std::string name, std::string about, std::vector<ArgumentSpec> arguments = {}) {
  CommandSpec out;
  out.name = std::move(name);
  out.about = std::move(about);
  out.arguments = std::move(arguments);
  return out;
}

// A grouping command with no arguments of its own whose subcommand is mandatory.
CommandSpec group(std::string name, std::string about, std::vector<CommandSpec> subcommands) {
  CommandSpec out = command(std::move(name), std::move(about));
  out.subcommand_required = true;
  out.subcommands = std::move(subcommands);
  return out;
}

// Takes the spec by value and returns it, so it can wrap a command(...) call inline inside an
// initializer list.
CommandSpec hidden(CommandSpec spec) {
  spec.hidden = true;
  return spec;
}

// Conversion errors: the declarations rule these out, but the conversion checks anyway.
ParseError conversion_error(ParseErrorKind kind, std::string message) {
  // The rendered text keeps ParseError's trailing-newline rule: "error: ", the message, then a
  // newline.
  return ParseError{kind, "error: " + message + "\n"};
}

// Both the name and the child Matches must be present, otherwise missing_subcommand. The returned
// pointer does not own the child; it stays valid only while the Matches it came from is alive.
std::expected<std::pair<std::string, const Matches*>, ParseError> chosen(const Matches& matches) {
  if (!matches.subcommand_name || !matches.subcommand) {
    return std::unexpected(
        conversion_error(ParseErrorKind::missing_subcommand, "a subcommand is required but one was not provided"));
  }
  return std::pair<std::string, const Matches*>{*matches.subcommand_name, matches.subcommand.get()};
}

ParseError unknown_subcommand(const std::string& name) {
  return conversion_error(ParseErrorKind::invalid_subcommand, "the subcommand '" + name + "' wasn't recognized");
}

// The last value wins when an option repeats: --status queued --status running gives "running". An
// absent id or an empty list gives nullopt.
std::optional<std::string> optional_text(const Matches& matches, const std::string& id) {
  const auto* values = matches.find(id);
  return values == nullptr || values->empty() ? std::nullopt : std::optional<std::string>(values->back());
}

// The message names the argument id, not the flag, e.g. "... not provided: request".
std::expected<std::string, ParseError> required_text(const Matches& matches, const std::string& id) {
  if (auto value = optional_text(matches, id)) return *value;
  return std::unexpected(conversion_error(ParseErrorKind::missing_required_argument,
                                          "the following required argument was not provided: " + id));
}

// The upper bound is T's maximum, so for uint16_t "70000" fails with parse_decimal's reason and
// "65535" passes; the cast therefore never truncates. A missing value is reported as missing,
// before any parsing.
template <typename T>
std::expected<T, ParseError> required_number(const Matches& matches, const std::string& id) {
  auto text = required_text(matches, id);
  if (!text) return std::unexpected(text.error());
  auto value = parse_decimal(*text, std::numeric_limits<T>::max());
  if (!value) {
    return std::unexpected(
        conversion_error(ParseErrorKind::invalid_value, "invalid value '" + *text + "' for " + id + ": " + value.error()));
  }
  return static_cast<T>(*value);
}

// Yields a nullopt profile when no profile value was matched.
ProfileArgs profile_args(const Matches& matches) { return ProfileArgs{optional_text(matches, "profile")}; }

// Shared by EvalGet, EvalWait and EvalCancel, which are each filled as an id plus a profile.
template <typename Record>
std::expected<Record, ParseError> eval_id_args(const Matches& matches) {
  auto id = required_text(matches, "id");
  if (!id) return std::unexpected(id.error());
  Record out;
  out.id = std::move(*id);
  out.profile = profile_args(matches);
  return out;
}

// Only login takes a profile; credential-helper takes just its operation positional.
std::expected<CliCommand, ParseError> registry_command(const Matches& matches) {
  auto sub = chosen(matches);
  if (!sub) return std::unexpected(sub.error());
  const auto& [name, args] = *sub;
  if (name == "login") return RegistryArgs{RegistryLogin{profile_args(*args)}};
  if (name == "credential-helper") {
    auto operation = required_text(*args, "operation");
    if (!operation) return std::unexpected(operation.error());
    return RegistryArgs{CredentialHelperArgs{std::move(*operation)}};
  }
  return std::unexpected(unknown_subcommand(name));
}

// list carries no arguments; use and remove both need the name positional, extracted once before
// choosing the record.
std::expected<CliCommand, ParseError> profile_command(const Matches& matches) {
  auto sub = chosen(matches);
  if (!sub) return std::unexpected(sub.error());
  const auto& [name, args] = *sub;
  if (name == "list") return ProfileCommandArgs{ProfileList{}};
  if (name == "use" || name == "remove") {
    auto profile_name = required_text(*args, "name");
    if (!profile_name) return std::unexpected(profile_name.error());
    if (name == "use") return ProfileCommandArgs{ProfileUse{std::move(*profile_name)}};
    return ProfileCommandArgs{ProfileRemove{std::move(*profile_name)}};
  }
  return std::unexpected(unknown_subcommand(name));
}

std::expected<CliCommand, ParseError> org_command(const Matches& matches) {
  auto sub = chosen(matches);
  if (!sub) return std::unexpected(sub.error());
  const auto& [name, args] = *sub;
  if (name == "list") return OrgArgs{OrgList{profile_args(*args)}};
  if (name == "switch") {
    auto id = required_text(*args, "id");
    if (!id) return std::unexpected(id.error());
    return OrgArgs{OrgSwitch{std::move(*id), profile_args(*args)}};
  }
  return std::unexpected(unknown_subcommand(name));
}

std::expected<CliCommand, ParseError> eval_command(const Matches& matches) {
  auto sub = chosen(matches);
  if (!sub) return std::unexpected(sub.error());
  const auto& [name, args] = *sub;
  if (name == "submit") {
    auto request = required_text(*args, "request");
    if (!request) return std::unexpected(request.error());
    // Unset flags read as false, since Matches::flag returns false for ids it does not hold.
    return EvalArgs{EvalSubmitArgs{std::move(*request), args->flag("preview"), args->flag("wait"), profile_args(*args),
                                   args->flag("json")}};
  }
  if (name == "list") {
    // Limit is read first, so an invalid or missing value stops before the record is built.
    auto limit = required_number<std::uint32_t>(*args, "limit");
    if (!limit) return std::unexpected(limit.error());
    EvalListArgs out;
    out.status = optional_text(*args, "status");
    // All repeated --tag values are kept in order, unlike the last-wins text options; with none
    // matched, tags keeps its default.
    if (const auto* tags = args->find("tags")) out.tags = *tags;
    out.q = optional_text(*args, "q");
    out.limit = *limit;
    out.profile = profile_args(*args);
    out.json = args->flag("json");
    return EvalArgs{std::move(out)};
  }
  if (name == "get" || name == "wait" || name == "cancel") {
    // Starts as an unknown-subcommand error so each branch just overwrites it; the outer test
    // limits name to three values, so the final else is cancel.
    std::expected<EvalCommand, ParseError> out = std::unexpected(unknown_subcommand(name));
    if (name == "get") {
      auto record = eval_id_args<EvalGet>(*args);
      out = record ? std::expected<EvalCommand, ParseError>(std::move(*record)) : std::unexpected(record.error());
    } else if (name == "wait") {
      auto record = eval_id_args<EvalWait>(*args);
      out = record ? std::expected<EvalCommand, ParseError>(std::move(*record)) : std::unexpected(record.error());
    } else {
      auto record = eval_id_args<EvalCancel>(*args);
      out = record ? std::expected<EvalCommand, ParseError>(std::move(*record)) : std::unexpected(record.error());
    }
    if (!out) return std::unexpected(out.error());
    return EvalArgs{std::move(*out)};
  }
  return std::unexpected(unknown_subcommand(name));
}

// The HTTP port has no default, so it is parsed only when given; fps and frames are always read.
std::expected<CliCommand, ParseError> viewtest_command(const Matches& matches) {
  ViewtestArgs out;
  if (matches.find("http") != nullptr) {
    auto port = required_number<std::uint16_t>(matches, "http");
    if (!port) return std::unexpected(port.error());
    out.http = *port;
  }
  out.both = matches.flag("both");
  auto fps = required_number<std::uint32_t>(matches, "fps");
  if (!fps) return std::unexpected(fps.error());
  auto frames = required_number<std::uint32_t>(matches, "frames");
  if (!frames) return std::unexpected(frames.error());
  out.fps = *fps;
  out.frames = *frames;
  // Reads the id no_frames, the override set on the flag in build_command_tree.
  out.no_frames = matches.flag("no_frames");
  return out;
}

}  // namespace

// Environment variables are read while building, so the tree reflects the environment at this
// call; parse_command_line is then run against it.
CommandSpec build_command_tree() {
  const std::string example(kExamplePlatformUrl);
  const std::string hosted(kHostedPlatformUrl);
  ArgumentSpec platform = option("platform", "platform", "URL",
                                 "Platform base URL, e.g. " + example + " (defaults to the hosted platform, " + hosted +
                                     "; remembered per profile afterwards)");
  // env_name names the variable and env_value holds what it contained at this moment.
  platform.env_name = "TOVREL_PLATFORM_URL";
  platform.env_value = env_value("TOVREL_PLATFORM_URL");

  ArgumentSpec operation = positional("operation", "OPERATION");
  ArgumentSpec tag = option("tags", "tag", "KEY:VALUE", "Filter by tag as key:value; repeatable, every pair must match");
  tag.repeatable = true;
  // The type bounds the port to what uint16_t holds, and no default value is set, matching
  // viewtest_command's check for presence.
  ArgumentSpec http_port = integer_option("http", "PORT", Type::u16, std::nullopt,
                                          "Serve a full-res browser view on this port instead of the terminal");
  ArgumentSpec no_frames = flag("no-frames", "Feed only the HUD, never an image (mimics an env with no camera frames)");
  // Overrides the id that flag() derived from the long name, because viewtest_command looks up
  // "no_frames".
  no_frames.id = "no_frames";
  // Each eval subcommand gets its own copy of the id positional.
  const auto eval_id = [] { return positional("id", "ID", "Evaluation id (eval_...)"); };
  const std::string raw_response = "Print the raw API response";

  // Root starts as a group with no children; they are assigned below, after the version that
  // enables -V/--version at this level.
  CommandSpec root = group("tovrel", "Tovrel - Gymnasium-compatible infrastructure for model-environment evaluation", {});
  root.version = std::string(kCliVersion);
  root.subcommands = {
      command("version", "Print Tovrel CLI version and distribution details"),
      command("login", "Sign in to a Tovrel managed platform (OAuth device flow)", {profile_option(), platform}),
      command("logout", "Delete the stored credential for a profile", {profile_option()}),
      command("whoami",
              "Show the active profile, its platform, and sign-in state (exits nonzero unless signed in with a verified "
              "session)",
              {profile_option()}),
      group("registry", "Authenticate container tooling with the platform's image registry",
            {command("login", "Log Docker in to the platform's image registry using the current session", {profile_option()}),
             hidden(command("credential-helper",
                            "Docker credential-helper protocol endpoint (invoked by docker as docker-credential-tovrel, not "
                            "by hand)",
                            {operation}))}),
      group("profile", "Manage named platform profiles",
            {command("list", "List profiles, marking the default and each profile's sign-in state"),
             command("use", "Set the default profile used when --profile/TOVREL_PROFILE is absent", {positional("name", "NAME")}),
             command("remove", "Delete a profile: its stored credential and its config entry", {positional("name", "NAME")})}),
      group("org", "List the organizations you belong to, or switch the active one",
            {command("list", "List the organizations the signed-in user belongs to", {profile_option()}),
             command("switch", "Make an organization the profile's active one (WorkOS org id, org_...)",
                     {positional("id", "ID"), profile_option()})}),
      command("token", "Print a fresh access token for scripts: `Authorization: Bearer $(tovrel token)`",
              {profile_option(), flag("json", "Print `{\"platform\", \"token\"}` instead of the bare token")}),
      group("eval", "Submit, list, watch, and cancel evaluations on the signed-in platform",
            {command("submit", "Submit an evaluation request (JSON file, or `-` for stdin)",
                     {positional("request", "REQUEST", "Path to the request JSON (`-` reads stdin)"),
                      flag("preview", "Validate and size the request without launching it"),
                      flag("wait", "Block until the evaluation finishes"), profile_option(), flag("json", raw_response)}),
             command("list", "List evaluations, newest first",
                     {option("status", "status", "STATUS", "Filter by status (queued, running, completed, failed, cancelled, ...)"),
                      tag, option("q", "q", "Q", "Case-insensitive substring match on the evaluation name"),
                      integer_option("limit", "LIMIT", Type::u32, "25", ""), profile_option(), flag("json", raw_response)}),
             command("get", "Print one evaluation as JSON", {eval_id(), profile_option()}),
             command("wait", "Poll an evaluation until it finishes; exits nonzero unless it completed",
                     {eval_id(), profile_option()}),
             command("cancel", "Cancel a running evaluation", {eval_id(), profile_option()})}),
      hidden(command("viewtest", "Smoke-test the terminal/HTTP renderer with synthetic frames (diagnostic)",
                     {http_port, flag("both", "Drive the terminal AND the browser at once (use with --http)"),
                      integer_option("fps", "FPS", Type::u32, "30", "Target frames per second"),
                      integer_option("frames", "FRAMES", Type::u32, "900", "Stop after this many frames"), no_frames})),
  };
  return root;
}

// Matches is taken by value and args points into it, so the pointer is used only within this call.
// A top-level name not listed leaves command at the unknown-subcommand error; hidden commands such
// as viewtest convert like any other.
std::expected<Cli, ParseError> cli_from_matches(Matches matches) {
  auto top = chosen(matches);
  if (!top) return std::unexpected(top.error());
  const auto& [name, args] = *top;
  std::expected<CliCommand, ParseError> command = std::unexpected(unknown_subcommand(name));
  if (name == "version") {
    command = VersionCommand{};
  } else if (name == "login") {
    command = LoginArgs{profile_args(*args), optional_text(*args, "platform")};
  } else if (name == "logout") {
    command = LogoutCommand{profile_args(*args)};
  } else if (name == "whoami") {
    command = WhoamiCommand{profile_args(*args)};
  } else if (name == "registry") {
    command = registry_command(*args);
  } else if (name == "profile") {
    command = profile_command(*args);
  } else if (name == "org") {
    command = org_command(*args);
  } else if (name == "token") {
    command = TokenArgs{profile_args(*args), args->flag("json")};
  } else if (name == "eval") {
    command = eval_command(*args);
  } else if (name == "viewtest") {
    command = viewtest_command(*args);
  }
  if (!command) return std::unexpected(command.error());
  return Cli{std::move(*command)};
}

}  // namespace tovrel::cli
