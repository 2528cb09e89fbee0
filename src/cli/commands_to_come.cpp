// The commands whose own files are not part of this build yet. Each fails with a plain
// error line (exit code 1) naming the command; replacing a function here with its own file
// is all it takes to plug the command in.
#include "cli/commands.hpp"

namespace tovrel::cli {
namespace {

Chained<int> not_built(const char* command) {
  return std::unexpected(ErrorChain(std::string("`tovrel ") + command + "` is not available in this build"));
}

}  // namespace

CommandResult run_login(CommandContext&, const LoginArgs&) { co_return not_built("login"); }
CommandResult run_registry(CommandContext&, const RegistryArgs&) { co_return not_built("registry"); }
CommandResult run_org(CommandContext&, const OrgArgs&) { co_return not_built("org"); }
CommandResult run_eval(CommandContext&, const EvalArgs&) { co_return not_built("eval"); }
CommandResult run_viewtest(const ViewtestArgs&, ByteWriter&, Style) { co_return not_built("viewtest"); }

}  // namespace tovrel::cli
