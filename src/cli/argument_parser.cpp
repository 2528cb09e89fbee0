/*
 * Parses a command line against a tree of CommandSpec values and renders the usage, help and error
 * texts that go with it. Parser::parse walks the tokens belonging to one command and, when a
 * subcommand name appears, recurses with a longer path that then consumes every remaining token.
 * Help and version displays and all errors return through the unexpected branch as ParseError;
 * error texts end with the usage line of the path reached so far and a hint about --help. After
 * the tokens are read, each unset argument takes its environment value, else its default, and
 * required arguments still missing are reported together.
 */
#include "cli/argument_parser.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "base/unicode.hpp"

namespace tovrel::cli {
namespace {

using Kind = ArgumentSpec::Kind;

// How an argument appears in messages: a positional as "<FILE>", a flag as "--verbose", and an
// option with a value as "--port <PORT>".
std::string argument_display(const ArgumentSpec& argument) {
  if (argument.kind == Kind::positional) return "<" + argument.value_name + ">";
  if (argument.kind == Kind::flag) return "--" + argument.long_name;
  return "--" + argument.long_name + " <" + argument.value_name + ">";
}

std::string joined_path(const std::vector<const CommandSpec*>& path) {
  std::string out;
  for (const auto* command : path) {
    if (!out.empty()) out += ' ';
    out += command->name;
  }
  return out;
}

// [OPTIONS] appears when any non-positional argument exists. Required positionals are shown in
// angle brackets and optional ones in square brackets, followed by <COMMAND> or [COMMAND]
// depending on subcommand_required.
std::string usage_line(const std::vector<const CommandSpec*>& path) {
  const CommandSpec& command = *path.back();
  std::string out = "Usage: " + joined_path(path);
  const bool has_options = std::any_of(command.arguments.begin(), command.arguments.end(),
                                       [](const ArgumentSpec& a) { return a.kind != Kind::positional; });
  if (has_options) out += " [OPTIONS]";
  for (const auto& argument : command.arguments) {
    if (argument.kind != Kind::positional) continue;
    out += argument.required ? " <" + argument.value_name + ">" : " [" + argument.value_name + "]";
  }
  if (!command.subcommands.empty()) out += command.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return out;
}

// Pads the left column to the widest entry plus two spaces: with lefts "ab" and "abcd", "ab" gets
// four spaces before its text. A row with empty right text gets no padding.
void append_table(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, left.size());
  for (const auto& [left, right] : rows) {
    out += "  " + left;
    if (!right.empty()) {
      out.append(width - left.size() + 2, ' ');
      out += right;
    }
    out += '\n';
  }
}

std::string help_text(const std::vector<const CommandSpec*>& path) {
  const CommandSpec& command = *path.back();
  std::string out;
  if (!command.about.empty()) out += command.about + "\n\n";
  out += usage_line(path) + "\n";

  if (!command.subcommands.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& sub : command.subcommands) {
      if (!sub.hidden) rows.emplace_back(sub.name, sub.about);
    }
    // A help entry is always listed, because parse handles "help" as a subcommand name even though
    // no spec defines it.
    rows.emplace_back("help", "Print this message or the help of the given subcommand(s)");
    out += "\nCommands:\n";
    append_table(out, rows);
  }

  std::vector<std::pair<std::string, std::string>> positionals;
  std::vector<std::pair<std::string, std::string>> options;
  for (const auto& argument : command.arguments) {
    std::string help = argument.help;
    auto add_note = [&](const std::string& note) {
      if (!help.empty()) help += ' ';
      help += note;
    };
    // The env note shows env_value, the value that was read, and is empty when it is unset.
    if (argument.env_name) add_note("[env: " + *argument.env_name + "=" + argument.env_value.value_or("") + "]");
    if (argument.default_value) add_note("[default: " + *argument.default_value + "]");
    if (argument.kind == Kind::positional) {
      positionals.emplace_back("<" + argument.value_name + ">", help);
    } else {
      // The four leading spaces line long-only options up with the "-h, " prefix of the help row.
      options.emplace_back("    " + argument_display(argument), help);
    }
  }
  options.emplace_back("-h, --help", "Print help");
  if (command.version) options.emplace_back("-V, --version", "Print version");
  if (!positionals.empty()) {
    out += "\nArguments:\n";
    append_table(out, positionals);
  }
  out += "\nOptions:\n";
  append_table(out, options);
  return out;
}

ParseError failure(ParseErrorKind kind, const std::string& message, const std::vector<const CommandSpec*>& path) {
  return ParseError{kind, "error: " + message + "\n\n" + usage_line(path) + "\n\nFor more information, try '--help'.\n"};
}

// Bound for numeric arguments: 65535 for u16 and 4294967295 for every other non-text type.
std::uint64_t maximum_of(ArgumentSpec::Type type) { return type == ArgumentSpec::Type::u16 ? 65535u : 4294967295u; }

// Returns the problem text, or nullopt when the value is acceptable; text arguments are never
// checked.
std::optional<std::string> check_value(const ArgumentSpec& argument, const std::string& value) {
  if (argument.type == ArgumentSpec::Type::text) return std::nullopt;
  auto parsed = parse_decimal(value, maximum_of(argument.type));
  if (!parsed) return parsed.error();
  return std::nullopt;
}

class Parser {
 public:
  // Keeps a reference, so args must outlive the parser.
  explicit Parser(const std::vector<std::string>& args) : args_(args) {}

  // position indexes the next token; first records where this command's own tokens began, so that
  // an empty command line can be told apart from an incomplete one.
  std::expected<Matches, ParseError> parse(std::vector<const CommandSpec*> path, std::size_t position) {
    const CommandSpec& command = *path.back();
    Matches matches;
    std::size_t next_positional = 0;
    bool only_positionals = false;
    const std::size_t first = position;

    auto positional_specs = [&] {
      std::vector<const ArgumentSpec*> out;
      for (const auto& argument : command.arguments) {
        if (argument.kind == Kind::positional) out.push_back(&argument);
      }
      return out;
    }();

    while (position < args_.size()) {
      const std::string& token = args_[position++];
      // "--" ends option handling at this level: afterwards "-x", "help" and subcommand names are
      // all taken as positionals.
      if (!only_positionals && token == "--") {
        only_positionals = true;
        continue;
      }
      if (!only_positionals && token.starts_with("--")) {
        const auto equals = token.find('=');
        // The name runs up to '=', so "--port=80" gives the name "port" with the value "80".
        const std::string name = token.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        // --help and --version count only without '='; "--help=x" goes on to the lookup like any
        // other name.
        if (name == "help" && equals == std::string::npos) return std::unexpected(ParseError{ParseErrorKind::display_help, help_text(path)});
        if (name == "version" && command.version && equals == std::string::npos) {
          return std::unexpected(ParseError{ParseErrorKind::display_version, path.front()->name + " " + *command.version + "\n"});
        }
        const ArgumentSpec* argument = nullptr;
        for (const auto& candidate : command.arguments) {
          if (candidate.kind != Kind::positional && candidate.long_name == name) argument = &candidate;
        }
        if (argument == nullptr) {
          return std::unexpected(failure(ParseErrorKind::unknown_argument, "unexpected argument '" + token + "' found", path));
        }
        // Repeating a repeatable flag simply sets it true again; a repeatable option collects
        // every value in order.
        const bool seen = matches.values.contains(argument->id) || matches.flags.contains(argument->id);
        if (seen && !argument->repeatable) {
          return std::unexpected(failure(ParseErrorKind::argument_conflict,
                                         "the argument '" + argument_display(*argument) + "' cannot be used multiple times", path));
        }
        if (argument->kind == Kind::flag) {
          if (equals != std::string::npos) {
            return std::unexpected(failure(ParseErrorKind::unknown_argument,
                                           "unexpected value '" + token.substr(equals + 1) + "' for '--" + name +
                                               "' found; no more were expected",
                                           path));
          }
          matches.flags[argument->id] = true;
          continue;
        }
        std::string value;
        if (equals != std::string::npos) {
          value = token.substr(equals + 1);
        } else if (position < args_.size() && !(args_[position].starts_with("-") && args_[position].size() > 1)) {
          value = args_[position++];
        } else {
          return std::unexpected(failure(ParseErrorKind::no_value,
                                         "a value is required for '" + argument_display(*argument) + "' but none was supplied", path));
        }
        if (auto problem = check_value(*argument, value)) {
          return std::unexpected(failure(ParseErrorKind::value_validation,
                                         "invalid value '" + value + "' for '" + argument_display(*argument) + "': " + *problem, path));
        }
        matches.values[argument->id].push_back(std::move(value));
        continue;
      }
      // Only -h and -V are known as short forms; a bare "-" falls through to positional handling.
      if (!only_positionals && token.size() > 1 && token.front() == '-') {
        if (token == "-h") return std::unexpected(ParseError{ParseErrorKind::display_help, help_text(path)});
        if (token == "-V" && command.version) {
          return std::unexpected(ParseError{ParseErrorKind::display_version, path.front()->name + " " + *command.version + "\n"});
        }
        return std::unexpected(failure(ParseErrorKind::unknown_argument, "unexpected argument '" + token + "' found", path));
      }
      // A subcommand name is recognised only before any positional and before "--". If a command
      // has subcommands, its first plain token must therefore name one or be help, otherwise it is
      // an error.
      if (!only_positionals && !command.subcommands.empty() && next_positional == 0) {
        if (token == "help") return help_subcommand(path, position);
        for (const auto& sub : command.subcommands) {
          if (sub.name != token) continue;
          auto child_path = path;
          child_path.push_back(&sub);
          // The child consumes all remaining tokens. Setting position to the end stops this loop,
          // but this level still fills in its own defaults and checks its required arguments
          // below.
          auto child = parse(child_path, position);
          if (!child) return std::unexpected(child.error());
          matches.subcommand_name = sub.name;
          matches.subcommand = std::make_shared<Matches>(std::move(*child));
          position = args_.size();
          break;
        }
        if (matches.subcommand) break;
        return std::unexpected(failure(ParseErrorKind::invalid_subcommand, "unrecognized subcommand '" + token + "'", path));
      }
      // Each positional spec takes exactly one token; any extra token is an error.
      if (next_positional >= positional_specs.size()) {
        return std::unexpected(failure(ParseErrorKind::unknown_argument, "unexpected argument '" + token + "' found", path));
      }
      const ArgumentSpec& argument = *positional_specs[next_positional++];
      if (auto problem = check_value(argument, token)) {
        return std::unexpected(failure(ParseErrorKind::value_validation,
                                       "invalid value '" + token + "' for '" + argument_display(argument) + "': " + *problem, path));
      }
      matches.values[argument.id].push_back(token);
    }

    if (!command.subcommands.empty() && command.subcommand_required && !matches.subcommand) {
      // No tokens at all for this command means help is shown, for example when a subcommand name
      // is the last token; otherwise the visible subcommands are listed.
      if (first == args_.size()) {
        return std::unexpected(ParseError{ParseErrorKind::display_help_on_missing_argument_or_subcommand, help_text(path)});
      }
      std::string names;
      for (const auto& sub : command.subcommands) {
        if (!sub.hidden) names += sub.name + ", ";
      }
      names += "help";
      return std::unexpected(failure(ParseErrorKind::missing_subcommand,
                                     "'" + joined_path(path) + "' requires a subcommand but one was not provided\n  [subcommands: " +
                                         names + "]",
                                     path));
    }

    std::vector<std::string> missing;
    for (const auto& argument : command.arguments) {
      const bool given = matches.values.contains(argument.id) || matches.flags.contains(argument.id);
      if (given) continue;
      // Every flag ends up with an entry in flags, false when it was not given.
      if (argument.kind == Kind::flag) {
        matches.flags[argument.id] = false;
      } else if (argument.env_value) {
        // Command-line arguments arrive as text; a variable's bytes are checked here, before
        // a command could write them into the configuration files.
        if (!unicode::is_valid_utf8(*argument.env_value)) {
          // An environment value takes precedence over the default and is checked for UTF-8 first,
          // then for type, like a command-line value.
          return std::unexpected(failure(ParseErrorKind::invalid_utf8,
                                         "invalid UTF-8 in environment variable " + argument.env_name.value_or("") +
                                             " (the value of '" + argument_display(argument) + "')",
                                         path));
        }
        if (auto problem = check_value(argument, *argument.env_value)) {
          return std::unexpected(failure(ParseErrorKind::value_validation,
                                         "invalid value '" + *argument.env_value + "' for '" + argument_display(argument) +
                                             "': " + *problem,
                                         path));
        }
        matches.values[argument.id].push_back(*argument.env_value);
      } else if (argument.default_value) {
        matches.values[argument.id].push_back(*argument.default_value);
      } else if (argument.required) {
        // Missing arguments are collected so that all of them are reported in one message.
        missing.push_back("  " + argument_display(argument));
      }
    }
    if (!missing.empty()) {
      std::string message = "the following required arguments were not provided:";
      for (const auto& line : missing) message += "\n" + line;
      return std::unexpected(failure(ParseErrorKind::missing_required_argument, message, path));
    }
    return matches;
  }

 private:
  // Walks "help a b" down the subcommand tree. An unknown name is reported against the path
  // matched so far; otherwise the deepest command's help is shown. The result is always an
  // unexpected value.
  std::expected<Matches, ParseError> help_subcommand(std::vector<const CommandSpec*> path, std::size_t position) {
    while (position < args_.size()) {
      const std::string& name = args_[position++];
      const CommandSpec* found = nullptr;
      for (const auto& sub : path.back()->subcommands) {
        if (sub.name == name) found = &sub;
      }
      if (found == nullptr) {
        return std::unexpected(failure(ParseErrorKind::invalid_subcommand, "unrecognized subcommand '" + name + "'", path));
      }
      path.push_back(found);
    }
    return std::unexpected(ParseError{ParseErrorKind::display_help, help_text(path)});
  }

  const std::vector<std::string>& args_;
};

}  // namespace

// Accepts one leading '+'. Because the target type is unsigned, "-1" gives "invalid digit found in
// string". "70000" with max 65535 gives "70000 is not in 0..=65535", and values beyond 64 bits get
// the same range message. Both "" and "+" alone give the empty-string message.
std::expected<std::uint64_t, std::string> parse_decimal(std::string_view text, std::uint64_t max) {
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (!text.empty() && text.front() == '+') ++begin;
  if (begin == end) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::uint64_t parsed = 0;
  auto [stop, ec] = std::from_chars(begin, end, parsed);
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && stop == end && parsed > max)) {
    return std::unexpected(std::string(text) + " is not in 0..=" + std::to_string(max));
  }
  if (ec != std::errc() || stop != end) return std::unexpected(std::string("invalid digit found in string"));
  return parsed;
}

std::expected<Matches, ParseError> parse_command_line(const CommandSpec& root, const std::vector<std::string>& args) {
  Parser parser(args);
  // Position 1 skips args[0], the program name.
  return parser.parse({&root}, 1);
}

// A name that matches no subcommand is skipped, and the walk continues from the last command that
// did match.
std::string render_help(const CommandSpec& root, const std::vector<std::string>& path) {
  std::vector<const CommandSpec*> commands{&root};
  for (const auto& name : path) {
    for (const auto& sub : commands.back()->subcommands) {
      if (sub.name == name) {
        commands.push_back(&sub);
        break;
      }
    }
  }
  return help_text(commands);
}

}  // namespace tovrel::cli
