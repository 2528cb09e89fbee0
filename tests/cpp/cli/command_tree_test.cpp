// The command grammar: what a command line parses into, and which lines are refused how.
#include <gtest/gtest.h>

#include "cli/command_tree.hpp"
#include "cli_test_support.hpp"

namespace tovrel::cli {
namespace {

// Parses the way the program does: the program name goes in front as argument zero, the argument
// list is matched against the command tree, and the matches become the typed Cli record, with
// either step's ParseError handed back.
std::expected<Cli, ParseError> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "tovrel");
  auto matches = parse_command_line(build_command_tree(), args);
  if (!matches) return std::unexpected(matches.error());
  return cli_from_matches(std::move(*matches));
}

template <typename T>
T command_of(const std::expected<Cli, ParseError>& cli) {
  // When parsing failed, the rendered error is printed, so a broken case shows why before the
  // variant is read.
  EXPECT_TRUE(cli) << (cli ? "" : cli.error().rendered);
  return std::get<T>(cli->command);
}

TEST(CommandTree, RecordsTakeDefaultsOrderAndEnvironment) {
  // TempHome clears TOVREL_PROFILE and TOVREL_PLATFORM_URL, so the defaults below do not come from
  // the runner's environment.
  testing::TempHome home;
  const auto list = std::get<EvalListArgs>(command_of<EvalArgs>(parse({"eval", "list"})).command);
  // eval list defaults to 25 results, and an explicit --limit 0 is kept as 0, not turned back into
  // the default.
  EXPECT_EQ(list.limit, 25u);
  EXPECT_TRUE(list.tags.empty());
  EXPECT_FALSE(list.status || list.q || list.json || list.profile.profile);

  const auto tagged = std::get<EvalListArgs>(
      command_of<EvalArgs>(parse({"eval", "list", "--tag", "a:b", "--tag=c:d", "--tag", "a,b:c", "--limit", "0"})).command);
  // --tag repeats and gathers its values in command-line order; the separate and = forms both
  // work, and a comma inside a value is not split.
  EXPECT_EQ(tagged.tags, (std::vector<std::string>{"a:b", "c:d", "a,b:c"}));
  EXPECT_EQ(tagged.limit, 0u);

  // A lone - is taken as the request value, not as an option.
  EXPECT_EQ(std::get<EvalSubmitArgs>(command_of<EvalArgs>(parse({"eval", "submit", "-"})).command).request, "-");
  EXPECT_EQ(std::get<CredentialHelperArgs>(command_of<RegistryArgs>(parse({"registry", "credential-helper", "get"})).command)
                .operation,
            "get");
  const auto viewtest = command_of<ViewtestArgs>(parse({"viewtest", "--both"}));
  EXPECT_FALSE(viewtest.http);
  EXPECT_EQ(viewtest.fps, 30u);
  EXPECT_EQ(viewtest.frames, 900u);
  EXPECT_TRUE(viewtest.both);

  // The environment supplies the defaults for --profile and --platform, an explicit --profile
  // wins, and a nested command such as org switch gets the profile too.
  home.env().set("TOVREL_PROFILE", "work").set("TOVREL_PLATFORM_URL", "https://p.example");
  EXPECT_EQ(command_of<WhoamiCommand>(parse({"whoami"})).profile.profile, "work");
  EXPECT_EQ(command_of<WhoamiCommand>(parse({"whoami", "--profile", "other"})).profile.profile, "other");
  EXPECT_EQ(command_of<LoginArgs>(parse({"login"})).platform, "https://p.example");
  EXPECT_EQ(std::get<OrgSwitch>(command_of<OrgArgs>(parse({"org", "switch", "org_1"})).command).profile.profile, "work");
}

TEST(CommandTree, RefusalsCarryTheirKind) {
  testing::TempHome home;
  struct Case {
    std::vector<std::string> args;
    ParseErrorKind kind;
  };
  // Help and version displays come back as errors with their own kinds, so the caller decides how
  // to print them. --profile is refused before the subcommand and on profile list, and a limit
  // past 32 bits, a negative limit or an --http port above 65535 are value_validation errors.
  const Case cases[] = {
      {{}, ParseErrorKind::display_help_on_missing_argument_or_subcommand},
      {{"--help"}, ParseErrorKind::display_help},
      {{"help", "eval"}, ParseErrorKind::display_help},
      {{"-V"}, ParseErrorKind::display_version},
      {{"eval"}, ParseErrorKind::display_help_on_missing_argument_or_subcommand},
      {{"eval", "frobnicate"}, ParseErrorKind::invalid_subcommand},
      {{"--profile", "work", "whoami"}, ParseErrorKind::unknown_argument},
      {{"profile", "list", "--profile", "work"}, ParseErrorKind::unknown_argument},
      {{"eval", "submit"}, ParseErrorKind::missing_required_argument},
      {{"eval", "list", "--limit=-1"}, ParseErrorKind::value_validation},
      {{"eval", "list", "--limit", "4294967296"}, ParseErrorKind::value_validation},
      {{"viewtest", "--http", "70000"}, ParseErrorKind::value_validation},
      {{"eval", "list", "--q"}, ParseErrorKind::no_value},
      {{"token", "--json", "--json"}, ParseErrorKind::argument_conflict},
      {{"version", "extra"}, ParseErrorKind::unknown_argument},
  };
  for (const auto& c : cases) {
    auto result = parse(c.args);
    ASSERT_FALSE(result) << ::testing::PrintToString(c.args);
    EXPECT_EQ(result.error().kind, c.kind) << ::testing::PrintToString(c.args) << "\n" << result.error().rendered;
  }
  // The version display is rendered as the program name, its version and a newline.
  EXPECT_EQ(parse({"--version"}).error().rendered, "tovrel 0.1.0-rc.10\n");
}

// The parser and the records read integers by one rule: what the parser lets through, the
// conversion takes (a leading "+" once passed the parser and was then refused bare).
TEST(CommandTree, IntegersFollowOneRule) {
  testing::TempHome home;
  // A single leading + is accepted and dropped for every integer option shown, including the
  // 16-bit --http port.
  EXPECT_EQ(std::get<EvalListArgs>(command_of<EvalArgs>(parse({"eval", "list", "--limit", "+5"})).command).limit, 5u);
  const auto viewtest = command_of<ViewtestArgs>(parse({"viewtest", "--fps=+3", "--frames", "+0", "--http", "+80"}));
  EXPECT_EQ(viewtest.fps, 3u);
  EXPECT_EQ(viewtest.frames, 0u);
  EXPECT_EQ(viewtest.http, std::optional<std::uint16_t>(80));
  // A bare sign, doubled or mixed signs, surrounding spaces and hex are refused, each with the
  // usage of eval list in the message.
  for (const char* refused : {"+", "++5", "+-5", " 5", "5 ", "0x5"}) {
    auto result = parse({"eval", "list", "--limit", refused});
    ASSERT_FALSE(result) << refused;
    EXPECT_EQ(result.error().kind, ParseErrorKind::value_validation) << refused;
    EXPECT_NE(result.error().rendered.find("Usage: tovrel eval list"), std::string::npos) << result.error().rendered;
  }
}

// Bytes that are not UTF-8 in TOVREL_PROFILE or TOVREL_PLATFORM_URL are refused before any
// command runs: `login` once wrote them into files every later command failed to read.
TEST(CommandTree, EnvironmentValuesMustBeUtf8) {
  testing::TempHome home;
  // Both variables hold malformed UTF-8; each command line below is refused even when it gives one
  // of the two options, because the other variable is still read.
  home.env().set("TOVREL_PROFILE", "w\xff").set("TOVREL_PLATFORM_URL", "https://p.example/\xc3");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"whoami"}, {"login", "--profile", "ok"}, {"login", "--platform", "https://q.example"}}) {
    auto result = parse(args);
    ASSERT_FALSE(result) << ::testing::PrintToString(args);
    EXPECT_EQ(result.error().kind, ParseErrorKind::invalid_utf8);
    // invalid_utf8 is a real error, not a help or version display.
    EXPECT_FALSE(result.error().is_display());
    EXPECT_NE(result.error().rendered.find("error: invalid UTF-8 in environment variable TOVREL_"), std::string::npos)
        << result.error().rendered;
  }
  // A value given on the command line wins, and the variable is then never used.
  EXPECT_EQ(command_of<LoginArgs>(parse({"login", "--profile", "ok", "--platform", "https://q.example"})).platform,
            "https://q.example");
}

}  // namespace
}  // namespace tovrel::cli
