/*
 * Drives image builds and container start and stop against a shell script installed as docker at
 * the front of PATH, then checks the exact command lines it logged. Each test gets a fresh
 * temporary root holding the script, a state directory for the fake's marker files, and a tmp
 * directory that TMPDIR points at. Tests inspect that directory to check that build contexts are
 * removed. FAKE_* variables switch the script's failure modes, and TearDown restores PATH and
 * unsets them all. The log holds one line of arguments per docker call, so tests compare whole
 * call sequences.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/unicode.hpp"
#include "sandbox/build_spec.hpp"
#include "sandbox/image_build.hpp"
#include "sandbox/orphan_reaper.hpp"
#include "sandbox/sandbox_start.hpp"
#include "sandbox/sandbox_error.hpp"

namespace tovrel::sandbox {
namespace {

namespace fs = std::filesystem;

// A fake `docker` on PATH: the engine here has no buildx, and odd outputs need a script.
// It logs every argument list and answers from FAKE_* variables; an image "exists" once a
// build has run (or when FAKE_IMAGE_EXISTS is set).
constexpr const char* fake_docker = R"(#!/bin/sh
echo "$*" >> "$FAKE_LOG"
case "$1 $2" in
  "image inspect") [ -e "$FAKE_STATE/built" ] || [ -n "$FAKE_IMAGE_EXISTS" ] || { echo "Error: No such image" >&2; exit 1; }
                   echo " sha256:feed "; exit 0 ;;
  "buildx inspect") [ -e "$FAKE_STATE/builder-$3" ]; exit $? ;;
  "buildx create") touch "$FAKE_STATE/builder-$4"; exit 0 ;;
esac
case "$1" in
  ps) echo "Cannot connect to the Docker daemon" >&2; exit 1 ;;
  run) echo "payload in the environment: $TOVREL_BOOTSTRAP_JSON" >> "$FAKE_LOG"
       if [ -n "$FAKE_RUN_FAILS" ]; then echo "Unable to find image" >&2; exit 125; fi
       echo " cid123 "; exit 0 ;;
  port) if [ -n "$FAKE_PORT_FAILS" ]; then echo "Error: No public port '50051' published" >&2; exit 1; fi
        echo "127.0.0.1:49999"; exit 0 ;;
  inspect) if [ -n "$FAKE_EXITED" ]; then printf 'exited\n3\n\n'; else printf 'running\n0\n\n'; fi; exit 0 ;;
  logs) echo "ModuleNotFoundError: No module named 'gymnasium'" >&2; exit 0 ;;
  build|buildx)
    ls "$PWD" > "$FAKE_STATE/context"
    if [ -n "$FAKE_BUILD_FAILS" ]; then echo "step 1"; echo "no such base image" >&2; exit 1; fi
    touch "$FAKE_STATE/built"; exit 0 ;;
esac
exit 0
)";

class FakeDockerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tovrel-image-build-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place and creates a directory with a unique name, so
    // concurrent runs don't share state.
    root_ = ::mkdtemp(pattern.data());
    for (const char* dir : {"bin", "state", "tmp"}) fs::create_directories(root_ / dir);
    std::ofstream(root_ / "bin" / "docker") << fake_docker;
    // owner_all makes the script executable; without it the docker found on PATH could not run.
    fs::permissions(root_ / "bin" / "docker", fs::perms::owner_all);
    // Saved so that TearDown can put the real PATH back.
    saved_path_ = std::getenv("PATH");
    ::setenv("PATH", ((root_ / "bin").string() + ":" + saved_path_).c_str(), 1);
    ::setenv("FAKE_LOG", (root_ / "log").c_str(), 1);
    ::setenv("FAKE_STATE", (root_ / "state").c_str(), 1);
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    for (const char* name : {"FAKE_LOG", "FAKE_STATE", "TMPDIR", "FAKE_BUILD_FAILS", "FAKE_IMAGE_EXISTS",
                             "FAKE_RUN_FAILS", "FAKE_PORT_FAILS", "FAKE_EXITED"}) ::unsetenv(name);
    fs::remove_all(root_);
  }
  // Resolves the default CartPole source with only build_memory varied; a limit sends the build
  // through a buildx builder.
  static BuildSpec spec(std::optional<std::string> build_memory) {
    SandboxStartOptions options;
    options.build_memory = std::move(build_memory);
    return resolve_build_spec(SandboxSource::parse("gym://CartPole-v1").value(), options).value();
  }
  std::string log() const {
    std::ifstream file(root_ / "log");
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  }
  // True when any build context is left in TMPDIR.
  bool contexts_left() const { return !fs::is_empty(root_ / "tmp"); }

  fs::path root_;
  std::string saved_path_;
};

TEST_F(FakeDockerTest, BoundedBuildsCreateOneBuilderPerLimitAndLoadTheImage) {
  const BuildSpec bounded = spec("20G");
  const std::string tag = sandbox_image_tag(bounded);
  // The id is trimmed from the fake's padded " sha256:feed " output.
  EXPECT_EQ(build_sandbox_image(bounded).value(), "sha256:feed");
  // With a limit the build goes through buildx in this order: inspect the image, find no builder
  // for the limit, create one with equal memory and memory-swap, build with --load, then read the
  // new image id.
  EXPECT_EQ(log(), "image inspect --format {{.Id}} " + tag + "\nbuildx inspect tovrel-build-20g\n"
                   "buildx create --name tovrel-build-20g --driver docker-container --driver-opt memory=20G "
                   "--driver-opt memory-swap=20G\nbuildx build --builder tovrel-build-20g --load -t " + tag +
                   " .\nimage inspect --format {{.Id}} " + tag + "\n");
  EXPECT_FALSE(contexts_left());
  // Removing the built marker forces a second real build, so the 1.5gb builder is created under
  // its own name.
  fs::remove(root_ / "state" / "built");
  ASSERT_TRUE(build_sandbox_image(spec("1.5gb")).has_value());
  EXPECT_NE(log().find("buildx create --name tovrel-build-1-5gb "), std::string::npos);
}

TEST_F(FakeDockerTest, AnExistingImageIsReusedAndAFailedBuildIsDescribed) {
  ::setenv("FAKE_IMAGE_EXISTS", "1", 1);
  const BuildSpec plain = spec(std::nullopt);
  EXPECT_EQ(build_sandbox_image(plain).value(), "sha256:feed");
  // When the image already exists, one inspect is the only call and no build follows.
  EXPECT_EQ(log(), "image inspect --format {{.Id}} " + sandbox_image_tag(plain) + "\n");
  ::unsetenv("FAKE_IMAGE_EXISTS");

  ::setenv("FAKE_BUILD_FAILS", "1", 1);
  // The failure text labels stdout and stderr and trims each one.
  EXPECT_EQ(build_sandbox_image(plain).error().full_text(), "docker build failed:\nstdout:\nstep 1\nstderr:\nno such base image");
  std::ifstream context(root_ / "state" / "context");
  // The fake listed the build directory, which held only the Dockerfile for a plain pip package.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(context)), std::istreambuf_iterator<char>()), "Dockerfile\n");
  // The context is removed even when the build fails.
  EXPECT_FALSE(contexts_left());
}

TEST_F(FakeDockerTest, ABadBuildMemoryFailsAfterTheContextIsMadeAndLeavesNothing) {
  // The limit is parsed only during the build, after the context exists, and a bad value still
  // leaves no context behind.
  EXPECT_EQ(SandboxError::image_build_error(build_sandbox_image(spec("0g")).error()).to_string(),
            "sandbox image build failed: build_memory must be a docker size like \"20g\", or \"auto\"/\"off\"; got 0g");
  EXPECT_FALSE(contexts_left());
}

TEST_F(FakeDockerTest, WithoutDockerTheFirstLookupReportsTheMissingProgram) {
  ::setenv("PATH", (root_ / "state").c_str(), 1);
  EXPECT_EQ(SandboxError::image_build_error(build_sandbox_image(spec(std::nullopt)).error()).to_string(),
            "docker command failed: docker CLI not found: failed to inspect docker image id: No such file or directory "
            "(os error 2)");
}

TEST_F(FakeDockerTest, AFailedRunRemovesItsContainerByNameAfterAFailedReapAndBuild) {
  ::setenv("FAKE_RUN_FAILS", "1", 1);
  SandboxStartOptions options;
  // The value holds a quote to show that kwargs reach the container only through the environment,
  // never through the argument list.
  options.kwargs["secret"] = JsonValue{std::string("it's")};
  auto started = start_sandbox_env(SandboxSource::parse("CartPole-v1").value(), options);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().to_string(), "sandbox container failed to start: docker run failed:\nstderr:\nUnable to find image");
  const std::string text = log();
  // The reap failed and the start went on; the payload went through docker's environment.
  EXPECT_TRUE(text.starts_with("ps --all --no-trunc --filter label=tovrel.sandbox=1 --format ")) << text;
  // No limit was set, so the build is a plain docker build rather than buildx.
  EXPECT_NE(text.find("\nbuild -t tovrel-sandbox-cartpole-v1:"), std::string::npos) << text;
  EXPECT_NE(text.find("\npayload in the environment: {\"spec\":{\"kind\":\"gym\",\"env_id\":\"CartPole-v1\",\"imports\":[],"
                      "\"kwargs\":{\"secret\":\"it's\"},\"num_envs\":1,\"vectorization_mode\":\"sync\"}}\n"),
            std::string::npos)
      << text;
  const std::size_t run = text.find("\nrun -d ");
  ASSERT_NE(run, std::string::npos);
  const std::string run_line = text.substr(run + 1, text.find('\n', run + 1) - run - 1);
  // The kwargs value never appears on the logged run line.
  EXPECT_EQ(run_line.find("secret"), std::string::npos) << run_line;
  const std::size_t name_at = run_line.find(" --env TOVREL_BOOTSTRAP_JSON --name ");
  ASSERT_NE(name_at, std::string::npos) << run_line;
  // 36 is the length of the marker searched for above, so this takes the word right after --name.
  const std::string name = run_line.substr(name_at + 36, run_line.find(' ', name_at + 36) - name_at - 36);
  // The name is the slug prefix followed by 32 further characters.
  EXPECT_EQ(name.size(), std::string("tovrel-sandbox-cartpole-v1-").size() + 32) << name;
  // docker run printed no id, so cleanup removes the container by the name it was given.
  EXPECT_NE(text.find("\nrm " + name + "\n"), std::string::npos) << text;
}

TEST_F(FakeDockerTest, AnUnreadablePortStopsAndRemovesTheContainer) {
  ::setenv("FAKE_IMAGE_EXISTS", "1", 1);
  ::setenv("FAKE_PORT_FAILS", "1", 1);
  auto started = start_sandbox_env(SandboxSource::parse("CartPole-v1").value(), SandboxStartOptions{});
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().to_string(),
            "sandbox container failed to start: docker port failed: Error: No public port '50051' published");
  const std::string text = log();
  const std::string inspect = "inspect --format {{.State.Status}}\n{{.State.ExitCode}}\n{{.State.Error}} cid123\n";
  // After the port read fails, the state is inspected twice, then the container is stopped and
  // removed by its id.
  EXPECT_NE(text.find("\nport cid123 50051\n" + inspect + inspect + "stop cid123\nrm cid123\n"), std::string::npos) << text;
  // The image exists, so no build call was made.
  EXPECT_EQ(text.find("build"), std::string::npos);
}

// A container that exits before `docker port` can read its port gets the report a slower
// failure gets (state, logs, hint), not the bare "No public port" line.
TEST_F(FakeDockerTest, AContainerGoneBeforeItsPortIsReadGetsTheFullReport) {
  ::setenv("FAKE_IMAGE_EXISTS", "1", 1);
  ::setenv("FAKE_PORT_FAILS", "1", 1);
  ::setenv("FAKE_EXITED", "1", 1);
  // With the container reported exited, the port failure becomes the readiness report with state,
  // logs and hint.
  auto started = start_sandbox_env(SandboxSource::parse("CartPole-v1").value(), SandboxStartOptions{});
  ASSERT_FALSE(started.has_value());
  const std::string error = started.error().to_string();
  EXPECT_TRUE(error.starts_with("sandbox container failed to start: sandbox container did not become ready: sandbox "
                                "container exited before ready (container state: status=exited, exit_code=3)\n"
                                "container id: cid123\ncontainer name: tovrel-sandbox-cartpole-v1-"))
      << error;
  EXPECT_NE(error.find("\ncontainer state: status=exited, exit_code=3\ncontainer logs:\nModuleNotFoundError: No module "
                       "named 'gymnasium'\n"),
            std::string::npos)
      << error;
  EXPECT_NE(error.find("\nhint: the container installed "), std::string::npos) << error;
  // The container is removed by id on this path as well.
  EXPECT_NE(log().find("\nrm cid123\n"), std::string::npos) << log();
}

TEST_F(FakeDockerTest, StoppingTakesOnlyContainerIdsAndNamesNeverOptions) {
  // "--help" made every docker command print its help and succeed: a stop reported as done.
  for (const char* id : {"--help", "-f", "", "a b", "x\ny", "cid;rm"}) {
    auto stopped = stop_sandbox_env(id);
    ASSERT_FALSE(stopped.has_value()) << id;
    EXPECT_EQ(stopped.error().to_string(),
              std::string("invalid sandbox option: container_id must be a container id or name, got ") +
                  unicode::quoted(id));
  }
  EXPECT_EQ(log(), "");
  // Letters, digits, dash, underscore and dot are accepted, and stopping inspects the state, then
  // stops and removes.
  ASSERT_TRUE(stop_sandbox_env("tovrel-sandbox-cartpole-v1_0.a").has_value());
  EXPECT_EQ(log(), "inspect --format {{.State.Status}}\n{{.State.ExitCode}}\n{{.State.Error}} tovrel-sandbox-cartpole-v1_0.a\n"
                   "stop tovrel-sandbox-cartpole-v1_0.a\nrm tovrel-sandbox-cartpole-v1_0.a\n");
}

}  // namespace
}  // namespace tovrel::sandbox
