// The one entry of the command-line tool: parses the arguments, opens the profile store for
// every command but `version` and `viewtest`, runs one command, prints a failure as one
// "Error:" line on standard error and returns the exit code (0, 1, or 2 for a parse error).
// The error it returns is a write failure it could not report. One call is one task.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <string>
#include <vector>

#include "base/error_chain.hpp"
#include "cli/output.hpp"

namespace tovrel::cli {

asio::awaitable<Chained<int>> run_cli_command(std::vector<std::string> args, ByteWriter& out, ByteWriter& err,
                                              bool out_is_terminal, bool err_is_terminal);

// Runs `run_cli_command` to completion on a private event loop of the calling thread. When
// given, `keep_going` is asked about every 100 ms while the command waits (between polls, in
// sign-in); once it answers false the command is dropped at the wait it stands at and the
// result is the error "interrupted". An HTTP request under way is not cut short: the question
// comes after it.
Chained<int> run_cli_blocking(std::vector<std::string> args, ByteWriter& out, ByteWriter& err, bool out_is_terminal,
                              bool err_is_terminal, const std::function<bool()>& keep_going = {});

}  // namespace tovrel::cli
