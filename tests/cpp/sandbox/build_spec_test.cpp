/*
 * Tests how resolve_build_spec turns a parsed sandbox source, start options and three environment
 * variables into a BuildSpec. It also checks how that spec feeds the manifest, digest, image tag,
 * bootstrap payload, Dockerfile and docker run arguments. The fixture clears the variables before
 * and after each test, so no test sees another's settings. resolve expects success and returns the
 * spec, while failure expects an error and returns its text. A separate BuildMemoryTest covers
 * memory limit parsing, builder names and reading total memory from meminfo text.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "sandbox/build_spec.hpp"
#include "sandbox/container_launch.hpp"
#include "sandbox/image_build.hpp"

namespace tovrel::sandbox {
namespace {

namespace fs = std::filesystem;

// Each test starts with none of the sandbox variables set and leaves none behind.
class BuildSpecTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  // Called from both SetUp and TearDown, so a variable left by a failing test is still removed
  // before the next one runs.
  static void clear() {
    for (const char* name : {"TOVREL_SANDBOX_BASE_IMAGE", "TOVREL_SANDBOX_TOVREL_PACKAGE", "TOVREL_SANDBOX_BUILD_MEMORY"}) {
      ::unsetenv(name);
    }
  }
  // Takes value() of the parse directly, so callers pass only source strings that parse; on a
  // failed resolve the expectation logs the error text.
  static BuildSpec resolve(std::string_view source, const SandboxStartOptions& options = {}) {
    auto spec = resolve_build_spec(SandboxSource::parse(source).value(), options);
    EXPECT_TRUE(spec.has_value()) << (spec ? "" : spec.error().to_string());
    return std::move(spec.value());
  }
  // Returns an empty string when resolve succeeds, so the equality check that follows also fails.
  static std::string failure(std::string_view source, const SandboxStartOptions& options) {
    auto spec = resolve_build_spec(SandboxSource::parse(source).value(), options);
    EXPECT_FALSE(spec.has_value());
    return spec ? "" : spec.error().to_string();
  }
};

TEST_F(BuildSpecTest, DefaultOptionsGiveTheDocumentedManifestDigestAndTag) {
  const BuildSpec spec = resolve("gym://CartPole-v1");
  const std::string manifest =
      R"({"schema_version":1,"source":{"kind":"gym","env_id":"CartPole-v1"},"base_image":"python:3.11-slim",)"
      R"("tovrel_package":{"kind":"pip","spec":"tovrel==0.1.0rc10"},"packages":[],"imports":[]})";
  // The manifest holds only the source, base image, package, packages and imports. That is why the
  // kwargs, num_envs and vectorization mode set below leave the digest unchanged.
  EXPECT_EQ(build_manifest(spec.resolved_source, spec.base_image, spec.package, {}, {}).value(), manifest);
  // The digest is the hex SHA-256 of the manifest text, so any byte change in the manifest changes
  // both the digest and the tag.
  EXPECT_EQ(spec.digest, sha256_hex(manifest));
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The tag joins a lowercased slug of the env id with the first 12 hex characters of the digest.
  EXPECT_EQ(sandbox_image_tag(spec), "tovrel-sandbox-cartpole-v1:" + spec.digest.substr(0, 12));
  EXPECT_EQ(default_package_spec(), "tovrel==0.1.0rc10");
  EXPECT_FALSE(spec.build_memory.has_value());

  SandboxStartOptions other;
  other.kwargs["max_episode_steps"] = JsonValue{JsonNumber{"5"}};
  other.num_envs = 4;
  other.vectorization_mode = VectorizationMode::Async;
  EXPECT_EQ(resolve("CartPole-v1", other).digest, spec.digest);
  other.imports = {"extra_envs"};
  // Imports are part of the manifest, so adding one gives a different image.
  EXPECT_NE(resolve("CartPole-v1", other).digest, spec.digest);
}

TEST_F(BuildSpecTest, OptionsAndVariablesFallBackInTheirOrder) {
  ::setenv("TOVREL_SANDBOX_BASE_IMAGE", "python:3.12-slim", 1);
  ::setenv("TOVREL_SANDBOX_BUILD_MEMORY", " 20g ", 1);
  ::setenv("TOVREL_SANDBOX_TOVREL_PACKAGE", "  ", 1);
  // Environment values are trimmed, so " 20g " becomes "20g". A blank package variable counts as
  // unset, so the default pip spec is used.
  const BuildSpec from_environment = resolve("CartPole-v1");
  EXPECT_EQ(from_environment.base_image, "python:3.12-slim");
  EXPECT_EQ(from_environment.build_memory, "20g");
  EXPECT_EQ(std::get<PipPackage>(from_environment.package).spec, "tovrel==0.1.0rc10");

  SandboxStartOptions blank;
  blank.base_image = " ";
  blank.build_memory = "";
  blank.packages = {" numpy \n"};
  // The variables set above are still in force, yet blank options give the built-in base image and
  // no memory limit. An option that is set, even blank, wins over the environment, and packages
  // are trimmed of surrounding whitespace and newlines.
  const BuildSpec from_options = resolve("CartPole-v1", blank);
  EXPECT_EQ(from_options.base_image, "python:3.11-slim");
  EXPECT_FALSE(from_options.build_memory.has_value());
  EXPECT_EQ(from_options.packages, std::vector<std::string>{"numpy"});

  blank.tovrel_package = " ";
  // A blank tovrel_package option does not fall back to the default as a blank base image does; it
  // is an error.
  EXPECT_EQ(failure("CartPole-v1", blank), "tovrel wheel resolution failed: tovrel_package must not be empty");
  SandboxStartOptions bad_package;
  bad_package.packages = {"a\nb"};
  // Newlines are checked after trimming, so only interior ones are refused.
  EXPECT_EQ(failure("CartPole-v1", bad_package), "invalid sandbox option: packages must not contain newlines");
  SandboxStartOptions no_envs;
  no_envs.num_envs = 0;
  EXPECT_EQ(failure("CartPole-v1", no_envs), "invalid sandbox option: num_envs must be at least 1");
}

TEST_F(BuildSpecTest, HuggingFacePolicyChecksTrustThenPinThenEnvCount) {
  // Mixed-case hex is accepted as a full SHA, since the same string resolves successfully further
  // down.
  const std::string sha = "0123456789ABCDEF0123456789abcdef01234567";
  SandboxStartOptions options;
  // num_envs starts invalid to show that the policy checks come first: each failure below reports
  // an earlier rule while num_envs is still 0.
  options.num_envs = 0;
  EXPECT_EQ(failure("hf://org/env@" + sha, options),
            "hugging face source policy violation: hf:// sandbox sources execute remote code from env.py and "
            "requirements.txt; pass trust_remote_code=True only for sources you trust");
  options.trust_remote_code = true;
  EXPECT_EQ(failure("hf://org/env", options),
            "hugging face source policy violation: hf:// sandbox sources must pin a full 40-character git SHA by "
            "default; pass allow_unpinned_hf=True to opt into branch/tag resolution");
  // A branch or tag name such as main is treated as unpinned, like a missing revision, but gets
  // its own message.
  EXPECT_EQ(failure("hf://org/env@main", options),
            "hugging face source policy violation: hf:// sandbox revision must be a full 40-character git SHA by "
            "default; pass allow_unpinned_hf=True to opt into branch/tag resolution");
  EXPECT_EQ(failure("hf://org/env@" + sha, options), "invalid sandbox option: num_envs must be at least 1");
  options.num_envs = 1;
  // A full SHA is taken without asking git; the slug has the suite and task, not the revision.
  const BuildSpec spec = resolve("hf://Org/My_Env@" + sha + ":train/easy", options);
  EXPECT_EQ(spec.resolved_source.to_string(), "hf://Org/My_Env@" + sha + ":train/easy");
  // The slug is lowercased, with underscores and slashes turned into dashes: Org/My_Env plus
  // train/easy gives org-my-env-train-easy.
  EXPECT_TRUE(sandbox_image_tag(spec).starts_with("tovrel-sandbox-org-my-env-train-easy:"));
  // The hf payload names a source_subdir in place of the repository and leaves out the revision.
  EXPECT_EQ(bootstrap_payload(spec),
            R"({"spec":{"kind":"hf","source_subdir":"source","suite":"train","task":"easy","imports":[],"kwargs":{},)"
            R"("num_envs":1,"vectorization_mode":"sync"}})");
}

TEST_F(BuildSpecTest, PayloadKeepsKwargsSortedAndEscapedAndTheRunCommandHidesIt) {
  SandboxStartOptions options;
  options.kwargs["max_episode_steps"] = JsonValue{JsonNumber{"500"}};
  // The env id holds a quote and a newline to show that the payload escapes them as JSON.
  const BuildSpec spec = resolve("gym://Quote\"d\nEnv", options);
  EXPECT_EQ(bootstrap_payload(spec),
            R"({"spec":{"kind":"gym","env_id":"Quote\"d\nEnv","imports":[],"kwargs":{"max_episode_steps":500},)"
            R"("num_envs":1,"vectorization_mode":"sync"}})");

  // The owner pid 42 and the pid namespace become label values, and the payload "{}" travels only
  // in env_additions.
  const DockerRunCommand with_ns = docker_run_command("n", "img", "{}", 42, "pid:[1]");
  // With a namespace there are 19 arguments and without one 17, so the namespace adds two
  // arguments ending at index 11.
  EXPECT_EQ(with_ns.args.size(), 19u);
  EXPECT_EQ(with_ns.args[9], "tovrel.sandbox.owner-pid=42");
  EXPECT_EQ(with_ns.args[11], "tovrel.sandbox.owner-pid-ns=pid:[1]");
  EXPECT_EQ(std::vector<std::string>(with_ns.args.begin() + 12, with_ns.args.end()),
            (std::vector<std::string>{"--env", "TOVREL_BOOTSTRAP_JSON", "--name", "n", "-p", "127.0.0.1:0:50051", "img"}));
  EXPECT_EQ(with_ns.env_additions, (std::vector<std::pair<std::string, std::string>>{{"TOVREL_BOOTSTRAP_JSON", "{}"}}));
  EXPECT_EQ(docker_run_command("n", "img", "{}", 42, std::nullopt).args.size(), 17u);
  // Reads this process's own pid namespace, which is expected to exist here and to have the
  // pid:[N] form.
  EXPECT_TRUE(owner_pid_namespace().value_or("").starts_with("pid:["));
}

TEST_F(BuildSpecTest, DockerfileQuotesEveryInstallArgument) {
  SandboxStartOptions options;
  options.packages = {"it's", "b"};
  const BuildSpec spec = resolve("CartPole-v1", options);
  // Each install argument is shell-quoted, then the whole command is quoted again for sh -lc, so
  // each inner single quote is escaped once per level.
  EXPECT_EQ(generate_dockerfile(spec),
            "# syntax=docker/dockerfile:1.7\n\nFROM python:3.11-slim\n\nENV TOVREL_PORT=50051\nENV PYTHONUNBUFFERED=1\n\n"
            "WORKDIR /opt/tovrel\n\n"
            "RUN sh -lc 'python -m pip install --no-cache-dir --upgrade pip && python -m pip install --no-cache-dir "
            "'\"'\"'tovrel==0.1.0rc10'\"'\"' && python -m pip install --no-cache-dir gymnasium && python -m pip install "
            "--no-cache-dir '\"'\"'it'\"'\"'\"'\"'\"'\"'\"'\"'s'\"'\"' '\"'\"'b'\"'\"''\n\n"
            "EXPOSE 50051\nENTRYPOINT [\"python\", \"-m\", \"tovrel._bootstrap.sandbox_env\"]\n");
  // A single quote inside closes the quoted run, adds a double-quoted quote, and reopens the run.
  EXPECT_EQ(shell_quote("it's"), "'it'\"'\"'s'");
}

TEST(BuildMemoryTest, ParsesSizesAndNamesBuilders) {
  // Each pair is an input and the expected limit. OFF, None and unbounded in any case mean no
  // limit, and accepted sizes keep their case after trimming.
  const std::pair<std::optional<std::string>, std::optional<std::string>> accepted[] = {
      {std::nullopt, std::nullopt}, {"OFF", std::nullopt}, {"None", std::nullopt}, {"unbounded", std::nullopt},
      {"20g", "20g"},               {" 20G ", "20G"},      {"1.5gb", "1.5gb"},     {"512M", "512M"},
      {"1e3", "1e3"},
  };
  for (const auto& [value, limit] : accepted) EXPECT_EQ(parse_build_memory(value).value(), limit) << value.value_or("-");
  // Zero, a unit with no number, negatives, unknown units and non-finite values are all refused
  // with one message that quotes the raw input.
  for (const char* value : {"0g", "g", "b", "-1g", "20x", "infg", "nan"}) {
    EXPECT_EQ(parse_build_memory(std::string(value)).error(),
              std::string("build_memory must be a docker size like \"20g\", or \"auto\"/\"off\"; got ") + value);
  }
  // Builder names lowercase the limit and replace the dot with a dash, so each distinct limit gets
  // its own builder.
  EXPECT_EQ(builder_name("20G"), "tovrel-build-20g");
  EXPECT_EQ(builder_name("1.5gb"), "tovrel-build-1-5gb");
  // Only the MemTotal line counts, and a leading plus is allowed: 16777216 kB times 1024 gives
  // 17179869184 bytes.
  EXPECT_EQ(parse_meminfo_total("MemFree: 1 kB\nMemTotal:  +16777216 kB\n"), 17179869184ull);
  EXPECT_EQ(parse_meminfo_total("MemTotal: lots\n"), std::nullopt);
  // 99999999999999999 kB times 1024 exceeds 64 bits, so no result is given instead of a wrapped
  // value.
  EXPECT_EQ(parse_meminfo_total("MemTotal: 99999999999999999 kB\n"), std::nullopt);
  // The automatic limit is expected to be at least 4 GiB on the test host.
  EXPECT_GE(auto_build_memory(), 4ull << 30);
}

}  // namespace
}  // namespace tovrel::sandbox
