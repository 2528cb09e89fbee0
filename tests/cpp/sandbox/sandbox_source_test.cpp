#include <gtest/gtest.h>

#include <string>

#include "sandbox/sandbox_source.hpp"

namespace tovrel::sandbox {
namespace {

TEST(SandboxSourceTest, ParsesAndPrintsAcceptedSources) {
  struct Case {
    const char* input;
    const char* text;  // the parsed source's text form
    const char* slug;
  };
  // The slug keeps owner, repo, suite and task but never the revision, so '@main' and '@v1.2'
  // leave no trace; '_', '/' and '.' all become '-', and whitespace around '@', ':' and '/' is
  // dropped when printing.
  const Case cases[] = {
      {"  CartPole-v1\n", "gym://CartPole-v1", "cartpole-v1"},
      {"gym://  LunarLander-v3 ", "gym://LunarLander-v3", "lunarlander-v3"},
      {"\u3000ALE/Pong-v5\u00a0", "gym://ALE/Pong-v5", "ale-pong-v5"},
      {"hf:/x", "gym://hf:/x", "hf-x"},  // one slash is not a scheme
      {"hf://Org/My_Env", "hf://Org/My_Env", "org-my-env"},
      {"hf://Org/My_Env@v1.2:train/easy", "hf://Org/My_Env@v1.2:train/easy", "org-my-env-train-easy"},
      {"hf://org/env@ 0123abc :\ttrain / easy ", "hf://org/env@0123abc:train/easy", "org-env-train-easy"},
      {"hf://org/env:suite", "hf://org/env:suite", "org-env-suite"},
      {"hf://org/env@main", "hf://org/env@main", "org-env"},
      {"hf://a.b/c_d@refs/pr/1", "hf://a.b/c_d@refs/pr/1", "a-b-c-d"},  // a revision may hold '/'
  };
  for (const Case& c : cases) {
    const auto source = SandboxSource::parse(c.input);
    ASSERT_TRUE(source.has_value()) << c.input << ": " << source.error().to_string();
    EXPECT_EQ(source->to_string(), c.text) << c.input;
    EXPECT_EQ(source_slug(*source), c.slug) << c.input;
    // The text form parses back to the same source.
    EXPECT_EQ(SandboxSource::parse(source->to_string()), *source) << c.input;
  }
  const auto full = SandboxSource::parse("hf://Org/My_Env@v1.2:train/easy");
  // hf() exposes the parsed parts in the order repo, revision, suite, task.
  EXPECT_EQ(*full->hf(), (HfSource{"Org/My_Env", "v1.2", "train", "easy"}));
}

TEST(SandboxSourceTest, RefusesMalformedSourcesWithTheFirstProblem) {
  const std::pair<const char*, const char*> cases[] = {
      {" \t", "sandbox source must not be empty"},
      {"gym://", "gym source must include an environment id"},
      {"gym://  \u2003", "gym source must include an environment id"},
      {"GYM://CartPole-v1", "unsupported sandbox source 'GYM://CartPole-v1'"},
      {" s3://bucket/env ", "unsupported sandbox source 's3://bucket/env'"},
      {"hf://", "hugging face source must include org/repo"},
      {"hf://  ", "hugging face source must include org/repo"},
      {"hf://org", "hugging face sources must look like hf://org/repo[@revision][:suite[/task]]"},
      {"hf://org/env/extra", "hugging face sources must look like hf://org/repo[@revision][:suite[/task]]"},
      {"hf:///env", "hugging face sources must look like hf://org/repo[@revision][:suite[/task]]"},
      {"hf://org/env@", "hugging face revision must look like @revision"},
      {"hf://@main", "hugging face revision must look like @revision"},
      {"hf://org/env@-rf", "revision must not start with '-'"},
      {"hf://org/env@a b", "revision must not contain whitespace"},
      {"hf://org/env:a/b/c", "hugging face selector must look like :suite or :suite/task"},
      {"hf://org/env:/task", "hugging face selector must look like :suite or :suite/task"},
      {"hf://org/env:suite/", "hugging face selector must look like :suite or :suite/task"},
      {"hf://org/env: /task", "suite must not be empty"},
      {"hf://org/env:s/-t", "task must not start with '-'"},
      {"hf://org/env:", "hugging face repo may only contain ASCII letters, digits, '-', '_', and '.'"},
      {"hf://-org/env", "owner must not start with '-'"},
      {"hf://org./env", "hugging face owner must not start or end with '-' or '.'"},
      {"hf://o..rg/env", "hugging face owner must not contain '--' or '..'"},
      {"hf://org/e--nv", "hugging face repo must not contain '--' or '..'"},
      {"hf://org /env", "hugging face owner may only contain ASCII letters, digits, '-', '_', and '.'"},
      {"hf://org/env @main", "hugging face repo may only contain ASCII letters, digits, '-', '_', and '.'"},
      {"hf://org/\u00e9nv", "hugging face repo may only contain ASCII letters, digits, '-', '_', and '.'"},
  };
  for (const auto& [input, message] : cases) {
    const auto source = SandboxSource::parse(input);
    ASSERT_FALSE(source.has_value()) << input << " parsed as " << source->to_string();
    EXPECT_EQ(source.error().kind(), SandboxError::Kind::InvalidSource) << input;
    EXPECT_EQ(source.error().message(), message) << input;
    // to_string is the kind's prefix followed by the bare message.
    EXPECT_EQ(source.error().to_string(), std::string("invalid sandbox source: ") + message) << input;
  }
}

TEST(SandboxSourceTest, ResolvedSourceAlwaysNamesItsCommit) {
  // A 40-hex-digit commit, which to_string prints after '@' even when there is no suite or task.
  const std::string commit = "0123456789abcdef0123456789abcdef01234567";
  EXPECT_EQ(ResolvedSandboxSource(GymSource{"CartPole-v1"}).to_string(), "gym://CartPole-v1");
  EXPECT_EQ(ResolvedSandboxSource(ResolvedHfSource{"org/env", commit, std::nullopt, std::nullopt}).to_string(),
            "hf://org/env@" + commit);
  const ResolvedSandboxSource full(ResolvedHfSource{"Org/My_Env", commit, "train", "easy"});
  EXPECT_EQ(full.to_string(), "hf://Org/My_Env@" + commit + ":train/easy");
  // The slug of a resolved source leaves out the commit, just as it leaves out a revision.
  EXPECT_EQ(source_slug(full), "org-my-env-train-easy");
  EXPECT_EQ(ResolvedSandboxSource(ResolvedHfSource{"org/env", commit, "s", std::nullopt}).to_string(),
            "hf://org/env@" + commit + ":s");
}

TEST(SandboxSourceTest, SlugifyKeepsLowerAsciiAlphanumerics) {
  // Each run of characters other than ASCII letters and digits becomes one '-', with every
  // non-ASCII character part of such a run; leading and trailing '-' are dropped, and an empty
  // result becomes "env".
  const std::pair<const char*, const char*> cases[] = {
      {"--__..", "env"},
      {"", "env"},
      {"a__b..c", "a-b-c"},
      {"-CartPole-", "cartpole"},
      {"caf\u00e9 \u00fcber", "caf-ber"},
      {"\u65e5\u672c", "env"},
      {"Ab9", "ab9"},
  };
  for (const auto& [text, slug] : cases) EXPECT_EQ(slugify(text), slug) << text;
}

TEST(SandboxErrorTest, KindsDisplayTheirPrefixes) {
  const std::pair<SandboxError::Kind, const char*> cases[] = {
      {SandboxError::Kind::InvalidSource, "invalid sandbox source: m"},
      {SandboxError::Kind::InvalidOption, "invalid sandbox option: m"},
      {SandboxError::Kind::HfPolicy, "hugging face source policy violation: m"},
      {SandboxError::Kind::HfResolve, "failed to resolve hugging face source: m"},
      {SandboxError::Kind::WheelResolution, "tovrel wheel resolution failed: m"},
      {SandboxError::Kind::ImageBuild, "sandbox image build failed: m"},
      {SandboxError::Kind::ContainerStart, "sandbox container failed to start: m"},
      {SandboxError::Kind::DockerCommand, "docker command failed: m"},
  };
  // Each kind displays as its fixed prefix, ': ' and the message.
  for (const auto& [kind, text] : cases) EXPECT_EQ(SandboxError(kind, "m").to_string(), text);
}

}  // namespace
}  // namespace tovrel::sandbox
