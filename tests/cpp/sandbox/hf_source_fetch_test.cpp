#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "sandbox/command_runner.hpp"
#include "sandbox/hf_source_fetch.hpp"

namespace tovrel::sandbox {
namespace {

namespace fs = std::filesystem;

std::string shell(const std::string& script) {
  auto output = run_command("sh", {"-ec", script});
  EXPECT_TRUE(output && output->status.success()) << script << "\n" << (output ? output->err() : "");
  // output_text trims the output, so the newline after rev-parse is not part of the commit id.
  return output ? output_text(output->out()) : "";
}

// Local bare repositories stand in for the Hugging Face site: git maps its address onto
// them through url.<base>.insteadOf, set for this process only.
class HfSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tovrel-hf-test-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    ::setenv("GIT_CONFIG_COUNT", "1", 1);
    ::setenv("GIT_CONFIG_KEY_0", ("url.file://" + root_.string() + "/.insteadOf").c_str(), 1);
    ::setenv("GIT_CONFIG_VALUE_0", "https://huggingface.co/", 1);
    const std::string git = "git -c user.name=t -c user.email=t@example.com";
    // org/env: tag "main" on the first commit, branch "main" (HEAD) on the second.
    tag_commit_ = shell("cd " + root_.string() + " && git init -q --bare -b main org/env && git clone -q org/env work 2>/dev/null"
                        " && cd work && echo 'x = 1' > env.py && git add env.py && " + git + " commit -qm one && git tag main"
                        " && git rev-parse HEAD");
    branch_commit_ = shell("cd " + root_.string() + "/work && echo 'y = 2' >> env.py && " + git + " commit -qam two"
                           " && git push -q origin HEAD:refs/heads/main refs/tags/main 2>/dev/null && git rev-parse HEAD");
    // org/bare has only a README and is used to check the env.py requirement.
    shell("cd " + root_.string() + " && git init -q --bare -b main org/bare && git clone -q org/bare plain 2>/dev/null && cd plain"
          " && echo hi > README && git add README && " + git + " commit -qm r && git push -q origin HEAD:main 2>/dev/null");
  }
  void TearDown() override {
    for (const char* name : {"GIT_CONFIG_COUNT", "GIT_CONFIG_KEY_0", "GIT_CONFIG_VALUE_0"}) ::unsetenv(name);
    fs::remove_all(root_);
  }

  fs::path root_;
  std::string tag_commit_;
  std::string branch_commit_;
};

TEST_F(HfSourceTest, ResolvesHeadTagsBeforeBranchesAndRefusesUnknownRevisions) {
  // With no revision, HEAD is resolved, which is the branch's second commit.
  EXPECT_EQ(resolve_hf_revision(HfSource{"org/env", std::nullopt, {}, {}}).value(), branch_commit_);
  // For a name that is both a tag and a branch, the tag wins.
  EXPECT_EQ(resolve_hf_revision(HfSource{"org/env", "main", {}, {}}).value(), tag_commit_);
  EXPECT_EQ(resolve_hf_revision(HfSource{"org/env", "nope", {}, {}}).error().full_text(),
            "unable to resolve revision 'nope' to a tag or branch for https://huggingface.co/org/env");
  const std::string sha(40, 'A');
  // A full 40-character SHA is returned unchanged, so the missing repository is never contacted.
  EXPECT_EQ(resolve_hf_revision(HfSource{"org/missing", sha, {}, {}}).value(), sha);  // no git run
  // A leading dash is refused so that the revision cannot be read as a git option.
  EXPECT_EQ(resolve_hf_revision(HfSource{"org/env", "-x", {}, {}}).error().full_text(),
            "revision must not start with '-': '-x'");
  EXPECT_EQ(resolve_hf_revision(HfSource{"org/env", "a~1", {}, {}}).error().full_text(),
            "revision contains characters that are not allowed in a tag or branch name: 'a~1'");
  EXPECT_TRUE(resolve_hf_revision(HfSource{"org/missing", "main", {}, {}}).error().full_text().starts_with(
      "git ls-remote failed for https://huggingface.co/org/missing: "));
}

TEST_F(HfSourceTest, FetchesThePinnedTreeWithoutGitMetadata) {
  const fs::path destination = root_ / "context" / "source";
  // The stale directory shows that the destination is emptied before the tree is written.
  fs::create_directories(destination / "stale");
  ASSERT_TRUE(fetch_hf_source(HfSource{"org/env", "main", {}, {}}, tag_commit_, destination).has_value());
  std::ifstream env(destination / "env.py");
  std::string text((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "x = 1\n");
  EXPECT_FALSE(fs::exists(destination / ".git"));
  EXPECT_FALSE(fs::exists(destination / "stale"));
  // The required env.py is checked at the repository root after the fetch.
  EXPECT_EQ(fetch_hf_source(HfSource{"org/bare", std::nullopt, {}, {}}, "HEAD", root_ / "other").error().full_text(),
            "hf://org/bare must contain env.py at the repository root");
}

TEST(LsRemoteOutputTest, TakesOneFullCommitIdPerPattern) {
  const std::string sha1(40, 'a');
  const std::string sha256(64, 'b');
  // Empty output means no match, not an error.
  EXPECT_EQ(parse_ls_remote("", "HEAD").value(), std::nullopt);
  EXPECT_EQ(parse_ls_remote(sha1 + "\tHEAD\r\n\n", "HEAD").value(), sha1);
  // 64-character ids are accepted as well as 40-character ones.
  EXPECT_EQ(parse_ls_remote(sha256 + "\trefs/tags/v1\n", "refs/tags/v1").value(), sha256);
  // Two result lines make the revision ambiguous, whatever their ref names.
  EXPECT_EQ(parse_ls_remote(sha1 + "\ta\n" + sha1 + "\tb\n", "refs/heads/x").error().full_text(),
            "revision 'refs/heads/x' is ambiguous: it matched multiple refs");
  EXPECT_EQ(parse_ls_remote("no tab here\n", "HEAD").error().full_text(), "unexpected git ls-remote output: no tab here");
  // The first field must be a commit id, so option-like text there is refused as unexpected
  // output.
  EXPECT_EQ(parse_ls_remote("--upload-pack=x\tHEAD\n", "HEAD").error().full_text(),
            "unexpected git ls-remote output: --upload-pack=x\tHEAD");
}

}  // namespace
}  // namespace tovrel::sandbox
