/*
 * Turns an argument vector into one command run: the parsed tree yields a Cli record, dispatched
 * by std::visit to the handler for its variant alternative. Synchronous handlers are wrapped by
 * ready so every branch has the CommandResult type. The profile store is opened only for commands
 * that need it and reaches handlers through CommandContext. run_cli_blocking drives the coroutine
 * on its own io_context, asking the caller's predicate between time slices.
 */
#include "cli/dispatcher.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <optional>

#include "base/log.hpp"
#include "cli/command_tree.hpp"
#include "cli/commands.hpp"

namespace tovrel::cli {
namespace {

// Merges lambdas into one visitor, so each alternative selects its own call operator.
template <typename... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// Wraps an already computed result in a coroutine that returns it when awaited, giving synchronous
// handlers the same type as asynchronous ones.
CommandResult ready(Chained<int> result) { co_return result; }

CommandResult run_profile_command(CommandContext& context, const ProfileCommandArgs& args) {
  return std::visit(Overloaded{[&](const ProfileList&) { return ready(run_profile_list(context)); },
                               [&](const ProfileUse& use) { return ready(run_profile_use(context, use.name)); },
                               [&](const ProfileRemove& remove) { return ready(run_profile_remove(context, remove.name)); }},
                    args.command);
}

CommandResult run_with_store(CommandContext& context, const CliCommand& command) {
  return std::visit(
      Overloaded{[&](const VersionCommand&) { return ready(run_version(context.out, context.out_style)); },
                 [&](const LoginArgs& args) { return run_login(context, args); },
                 [&](const LogoutCommand& args) { return ready(run_logout(context, args.profile)); },
                 [&](const WhoamiCommand& args) { return ready(run_whoami(context, args.profile)); },
                 [&](const RegistryArgs& args) { return run_registry(context, args); },
                 [&](const ProfileCommandArgs& args) { return run_profile_command(context, args); },
                 [&](const OrgArgs& args) { return run_org(context, args); },
                 [&](const TokenArgs& args) { return ready(run_token(context, args)); },
                 [&](const EvalArgs& args) { return run_eval(context, args); },
                 [&](const ViewtestArgs& args) { return run_viewtest(args, context.err, context.err_style); }},
      command);
}

}  // namespace

asio::awaitable<Chained<int>> run_cli_command(std::vector<std::string> args, ByteWriter& out, ByteWriter& err,
                                              bool out_is_terminal, bool err_is_terminal) {
  log::init_from_env();
  const Style out_style = use_colour(out_is_terminal);
  const Style err_style = use_colour(err_is_terminal);

  // Gives the vector argv's shape, with the program name first.
  args.insert(args.begin(), "tovrel");
  const CommandSpec tree = build_command_tree();
  auto parsed = parse_command_line(tree, args);
  std::expected<Cli, ParseError> cli = parsed ? cli_from_matches(std::move(*parsed)) : std::unexpected(parsed.error());
  if (!cli) {
    // A display error is written to standard output and exits 0; any other parse error goes to
    // standard error and exits 2.
    const bool display = cli.error().is_display();
    auto written = (display ? out : err).write(cli.error().rendered);
    if (!written) co_return std::unexpected(written.error());
    co_return display ? 0 : 2;
  }

  Chained<int> outcome = 0;
  // version and viewtest skip open_profile_store, so they still run when the store cannot be
  // opened.
  const bool needs_store = !std::holds_alternative<VersionCommand>(cli->command) &&
                           !std::holds_alternative<ViewtestArgs>(cli->command);
  if (!needs_store) {
    if (const auto* viewtest = std::get_if<ViewtestArgs>(&cli->command)) {
      outcome = co_await run_viewtest(*viewtest, err, err_style);
    } else {
      outcome = run_version(out, out_style);
    }
  } else if (auto store = open_profile_store(); !store) {
    outcome = std::unexpected(store.error());
  } else {
    CommandContext context{*store, out, out_style, err, err_style};
    outcome = co_await run_with_store(context, cli->command);
  }

  // Success returns the handler's own code; a failure becomes one error line and exit code 1,
  // unless writing that line fails, whose error is returned instead.
  if (outcome) co_return *outcome;
  if (auto written = print_error_line(err, err_style, outcome.error()); !written) co_return std::unexpected(written.error());
  co_return 1;
}

Chained<int> run_cli_blocking(std::vector<std::string> args, ByteWriter& out, ByteWriter& err, bool out_is_terminal,
                              bool err_is_terminal, const std::function<bool()>& keep_going) {
  std::optional<Chained<int>> result;
  std::exception_ptr failure;
  asio::io_context loop;
  asio::co_spawn(loop, run_cli_command(std::move(args), out, err, out_is_terminal, err_is_terminal),
                 [&](std::exception_ptr error, Chained<int> value) {
                   failure = error;
                   if (!error) result = std::move(value);
                 });
  // Slices of 100 ms give keep_going a chance between them while the command is suspended.
  while (!loop.stopped()) {
    loop.run_for(std::chrono::milliseconds(100));
    // The command's frame is destroyed with the loop, unwinding what it holds.
    if (!loop.stopped() && keep_going && !keep_going()) return std::unexpected(ErrorChain("interrupted"));
  }
  // An exception escaping the coroutine is rethrown here; otherwise the completion handler has
  // already set result before the loop stopped.
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace tovrel::cli
