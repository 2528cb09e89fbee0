/*
 * Tests run_command, which starts a program with arguments and options and returns its exit status
 * and the bytes of both output streams. It also tests the helpers that turn that output into error
 * text and that parse docker inspect and docker port replies. The sh helper runs a script through
 * sh -c and fails the test if the program could not be started.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

#include "sandbox/command_runner.hpp"
#include "sandbox/docker_commands.hpp"

namespace tovrel::sandbox {
namespace {

CommandOutput sh(const std::string& script, RunOptions options = {}) {
  auto output = run_command("sh", {"-c", script}, options);
  EXPECT_TRUE(output.has_value());
  return output ? std::move(*output) : CommandOutput{};
}

TEST(CommandRunnerTest, CapturesBothStreamsStatusEnvironmentAndDirectory) {
  // RunOptions fields, in order, are extra environment, working directory and an optional cap on
  // the bytes kept per stream; pwd proves the directory was applied.
  const auto output = sh("printf 'out %s' \"$EXTRA\"; printf 'err' >&2; pwd >&2; read line && echo got; exit 3",
                         RunOptions{{{"EXTRA", "it's"}}, std::filesystem::path("/"), std::nullopt});
  EXPECT_EQ(output.out(), "out it's");
  EXPECT_EQ(output.err(), "err/\n");  // standard input is empty, so `read` fails
  EXPECT_EQ(output.status.text(), "exit status: 3");
  EXPECT_FALSE(output.status.success());
  // A death by signal is reported by its number and name rather than as an exit status.
  EXPECT_EQ(sh("kill -KILL $$").status.text(), "signal: 9 (SIGKILL)");
}

TEST(CommandRunnerTest, ChildrenGetDefaultSignalHandlingWhateverTheCallerHas) {
  // An interpreter ignores SIGPIPE; `yes` must still end quietly when its reader goes.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  const auto output = sh("yes | head -c 1 >/dev/null");
  std::signal(SIGPIPE, previous);
  EXPECT_EQ(output.err(), "");
  EXPECT_TRUE(output.status.success());
}

TEST(CommandRunnerTest, DrainsLargeOutputOnBothPipesAndKeepsOnlyTheTailWhenAsked) {
  // Writes 300000 a's and then END\n to stdout, and 300000 b's to stderr, far more than one pipe
  // holds. The run only returns if both pipes are read while the child runs.
  const std::string script = "head -c 300000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero | tr '\\0' b >&2; echo END";
  const auto whole = sh(script);
  EXPECT_EQ(whole.out().size(), 300004u);
  EXPECT_EQ(whole.err().size(), 300000u);
  const auto tail = sh(script, RunOptions{{}, std::nullopt, 1000});
  // With a 1000-byte cap only the last 1000 bytes of stdout remain: 996 a's plus the 4 bytes of
  // END\n. 300004 minus 1000 gives the 299004 dropped bytes.
  EXPECT_EQ(tail.out(), std::string(996, 'a') + "END\n");
  EXPECT_EQ(tail.stdout_output.dropped, 299004u);
  EXPECT_TRUE(tail.stdout_output.dropped_non_blank);
  EXPECT_EQ(tail.err(), std::string(1000, 'b'));
}

TEST(CommandRunnerTest, AMissingProgramIsTheNotFoundError) {
  auto output = run_command("tovrel-no-such-program", {});
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().os_error_number(), ENOENT);
  // The error keeps the errno, and its text ends in the "(os error N)" form.
  EXPECT_EQ(output.error().full_text(), "No such file or directory (os error 2)");
}

TEST(CommandRunnerTest, DescribesAFailedRunByItsNonBlankStreams) {
  CommandOutput output;
  output.status = {false, 1, false};
  output.stdout_output.bytes = " \n";
  output.stderr_output.bytes = "\t";
  // Blank streams are ignored, so with both blank only the status is shown. Otherwise each
  // non-blank stream is trimmed and labelled, stdout first.
  EXPECT_EQ(output_description(output), "exit status: 1");
  output.stderr_output.bytes = "  bad\n";
  EXPECT_EQ(output_description(output), "stderr:\nbad");
  output.stdout_output.bytes = "log\n";
  EXPECT_EQ(output_description(output), "stdout:\nlog\nstderr:\nbad");
  // An invalid byte is replaced, and the trailing whitespace sequence is trimmed along with the
  // spaces.
  EXPECT_EQ(output_text("\xff ok \xe2\x80\xa8"), "\xef\xbf\xbd ok");
  EXPECT_TRUE(is_missing_object("Error: No such object: x"));
  // Only the exact "No such object" wording counts as a missing object.
  EXPECT_FALSE(is_missing_object("Error: no such container"));
}

TEST(DockerCommandsTest, ReadsContainerStates) {
  EXPECT_EQ(parse_container_state("running\n0\n\n").value(), (ContainerState{"running", 0, ""}));
  // A \r before each \n is dropped and a blank exit code line gives no code. All lines after the
  // second form the trimmed error text, keeping inner newlines.
  EXPECT_EQ(parse_container_state("exited\r\n\r\n oom\nkilled \n").value(), (ContainerState{"exited", std::nullopt, "oom\nkilled"}));
  EXPECT_EQ(parse_container_state("exited\n+137").value().exit_code, 137);
  EXPECT_EQ(parse_container_state("dead\nx1\n").error().full_text(),
            "docker inspect reported invalid container exit code: invalid digit found in string");
  // A blank status line is an error, even when an exit code follows.
  EXPECT_EQ(parse_container_state(" \n0\n").error().full_text(), "docker inspect did not report container status");
  EXPECT_EQ(container_state_text({"exited", 1, ""}), "container state: status=exited, exit_code=1");
  EXPECT_EQ(container_state_text({"dead", std::nullopt, "boom"}), "container state: status=dead, exit_code=unknown, error=boom");
}

TEST(DockerCommandsTest, ReadsThePublishedPortFromTheFirstLineThatGivesOne) {
  EXPECT_EQ(parse_published_port("0.0.0.0:49153\n[::]:49154\n").value(), 49153);
  // Lines with no colon, a non-numeric port or a port above 65535 are skipped, and spaces around
  // the port are trimmed, so the last line gives 8080.
  EXPECT_EQ(parse_published_port("junk\n127.0.0.1:+\n127.0.0.1:70000\r\n127.0.0.1: 8080 \r\n").value(), 8080);
  EXPECT_EQ(parse_published_port("no colon here\n").error().full_text(),
            "could not parse published port from docker port output: no colon here\n");
}

}  // namespace
}  // namespace tovrel::sandbox
