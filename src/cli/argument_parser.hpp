// A small declarative command-line parser: a tree of commands, each with long options, flags,
// positionals and subcommands, standard -h/--help, a `help` subcommand wherever there are
// subcommands, and -V/--version where a version is set. It renders help and its errors as
// plain text (no colour) and tells help and version displays apart from real errors.
// Built and used within one invocation; no global state.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel::cli {

struct ArgumentSpec {
  enum class Kind { flag, option, positional };
  enum class Type { text, u16, u32 };

  std::string id;          // the record field it fills ("tags" for --tag)
  std::string long_name;   // without dashes; empty for positionals
  std::string value_name;  // "NAME"; positionals use it in usage lines
  Kind kind = Kind::option;
  Type type = Type::text;
  bool repeatable = false;
  bool required = false;
  std::string help;
  std::optional<std::string> env_name;
  std::optional<std::string> env_value;  // read when the tree is built
  std::optional<std::string> default_value;
};

struct CommandSpec {
  std::string name;
  std::string about;
  bool hidden = false;
  std::optional<std::string> version;
  bool subcommand_required = false;
  std::vector<ArgumentSpec> arguments;
  std::vector<CommandSpec> subcommands;
};

// What a parse found at one command level.
struct Matches {
  std::map<std::string, std::vector<std::string>> values;  // options and positionals, in order
  std::map<std::string, bool> flags;
  std::optional<std::string> subcommand_name;
  std::shared_ptr<Matches> subcommand;

  const std::vector<std::string>* find(const std::string& id) const {
    auto found = values.find(id);
    return found == values.end() ? nullptr : &found->second;
  }
  bool flag(const std::string& id) const {
    auto found = flags.find(id);
    return found != flags.end() && found->second;
  }
};

enum class ParseErrorKind {
  display_help,
  display_version,
  display_help_on_missing_argument_or_subcommand,
  missing_subcommand,
  invalid_subcommand,
  unknown_argument,
  missing_required_argument,
  invalid_value,
  value_validation,
  argument_conflict,
  no_value,
  invalid_utf8,
};

struct ParseError {
  ParseErrorKind kind;
  std::string rendered;  // ends with a newline
  // Help and version displays go to standard output and end with code 0.
  bool is_display() const { return kind == ParseErrorKind::display_help || kind == ParseErrorKind::display_version; }
};

// The one integer rule of the grammar: decimal digits, one optional leading "+", at most
// `max`. The error is the reason shown after "invalid value '<v>' for '<arg>': ". Used by the
// parser on every integer it takes and by the conversion of the results into records.
std::expected<std::uint64_t, std::string> parse_decimal(std::string_view text, std::uint64_t max);

// `args` starts with the program name.
std::expected<Matches, ParseError> parse_command_line(const CommandSpec& root, const std::vector<std::string>& args);

// The help text of the command at `path` (names below the root).
std::string render_help(const CommandSpec& root, const std::vector<std::string>& path);

}  // namespace tovrel::cli
