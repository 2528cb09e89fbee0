// The pure parts of the commands: registry hosts, Docker's configuration file, the helper
// lookup on PATH, the credential-helper reply, viewtest's synthetic picture and the browser
// opener's URL rule (with a fake xdg-open; no desktop runs here).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "cli/browser.hpp"
#include "cli/cli.hpp"
#include "cli/docker_credentials.hpp"
#include "cli_test_support.hpp"
#include "support/eventually.hpp"

namespace tovrel::cli {
namespace {

namespace fs = std::filesystem;

// Reads the whole file byte for byte, with no newline translation, so expected texts compare
// exactly.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_text(const fs::path& path, const std::string& text) {
  // Missing parent directories are created first, so tests can write to fresh paths under the
  // temporary home.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  // Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits, so results
  // compare with plain modes such as 0600.
  return info.st_mode & 07777;
}

TEST(RegistryHost, FromServerAddresses) {
  const std::pair<const char*, const char*> cases[] = {
      {" HTTPS://127.0.0.1:5000/v2/ \n", "127.0.0.1:5000"},
      {"  hTTp://Reg.Example:5000/team?x#y", "reg.example:5000"},
      {"Reg.Example", "reg.example"},
      {"user@Host:1?q", "user@host:1"},
      {"host#frag/x", "host"},
      {"ftp://Host/x", "ftp:"},
      {"ÄBC.example/x", "Äbc.example"},
      {"", ""},
  };
  for (const auto& [input, host] : cases) EXPECT_EQ(registry_host_from_url(input), host) << input;
}

TEST(DockerConfig, PathFollowsDockerConfigThenHome) {
  testing::TempHome home;
  home.env().set("DOCKER_CONFIG", std::nullopt);
  // DOCKER_CONFIG names a directory holding config.json and wins over HOME; an empty value still
  // counts as set and gives a relative path.
  EXPECT_EQ(*docker_config_path(), home.path() / ".docker/config.json");
  home.env().set("DOCKER_CONFIG", "/x/y");
  EXPECT_EQ(*docker_config_path(), fs::path("/x/y/config.json"));
  home.env().set("DOCKER_CONFIG", "");
  EXPECT_EQ(*docker_config_path(), fs::path("config.json"));
}

TEST(DockerConfig, RegisteringCreatesOrMergesAtomically) {
  testing::TempHome home;
  const fs::path fresh = home.path() / "new/dir/config.json";
  auto created = configure_docker_credential_helper(fresh, "127.0.0.1:5000");
  ASSERT_TRUE(created) << created.error().full();
  // A new file gets its missing directories, mode 0600 and a credHelpers object mapping the host
  // to tovrel, written with two-space indentation and a final newline.
  EXPECT_EQ(read_text(fresh), "{\n  \"credHelpers\": {\n    \"127.0.0.1:5000\": \"tovrel\"\n  }\n}\n");
  EXPECT_EQ(mode_of(fresh), 0600u);

  // Members kept, keys sorted, another host's helper kept, the file's mode kept, and a
  // symlinked file updated where it points.
  const fs::path real = home.path() / "dotfiles/docker.json";
  // The existing document is rewritten with its keys sorted at every depth, including objects
  // inside arrays, and with members it does not know kept.
  write_text(real, R"({"zeta": [1, {"b": 2, "a": 1}], "credHelpers": {"other.io": "gcloud", "reg.io": "old"}, "auths": {}})");
  ::chmod(real.c_str(), 0640);
  const fs::path link = home.path() / "linked/config.json";
  fs::create_directories(link.parent_path());
  fs::create_symlink(real, link);
  // Writing through the link replaces the file it points to, keeps that file's 0640 mode and
  // leaves the link in place.
  ASSERT_TRUE(configure_docker_credential_helper(link, "reg.io"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(mode_of(real), 0640u);
  EXPECT_EQ(read_text(real),
            "{\n  \"auths\": {},\n  \"credHelpers\": {\n    \"other.io\": \"gcloud\",\n    \"reg.io\": \"tovrel\"\n  },\n"
            "  \"zeta\": [\n    1,\n    {\n      \"a\": 1,\n      \"b\": 2\n    }\n  ]\n}\n");
  // Only the real file remains in its directory, so the write leaves no temporary file behind.
  for (const auto& entry : fs::directory_iterator(real.parent_path())) EXPECT_EQ(entry.path(), real);

  const fs::path dangling = home.path() / "linked/dangling.json";
  // A link whose target does not exist yet is followed as well: the file is created at the target,
  // resolved from the link's directory, with mode 0600.
  fs::create_symlink("../dotfiles/later.json", dangling);
  ASSERT_TRUE(configure_docker_credential_helper(dangling, "h"));
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_EQ(mode_of(home.path() / "dotfiles/later.json"), 0600u);
}

TEST(DockerConfig, RefusesWhatItCannotMergeAndLeavesTheFile) {
  testing::TempHome home;
  const fs::path path = home.path() / "d/config.json";
  const std::pair<const char*, std::string> cases[] = {
      {R"({"credHelpers": "x"})", "credHelpers in docker config " + path.string() + " is not a JSON object"},
      {"[1]", "docker config " + path.string() + " is not a JSON object"},
      {"", "parsing docker config " + path.string() + ": EOF while parsing a value at line 1 column 0"},
      {"{} x", "parsing docker config " + path.string() + ": trailing characters at line 1 column 4"},
  };
  // Each refusal names the path and the reason, and the file keeps its exact text; an empty file
  // is a parse error, not an empty document.
  for (const auto& [text, message] : cases) {
    write_text(path, text);
    auto result = configure_docker_credential_helper(path, "h");
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error().full(), message);
    EXPECT_EQ(read_text(path), text);
  }
  const fs::path blocked = home.path() / "file/config.json";
  // A regular file where a parent directory should be makes the read fail with the system's error
  // text.
  write_text(home.path() / "file", "");
  EXPECT_TRUE(configure_docker_credential_helper(blocked, "h").error().full().starts_with(
      "reading docker config " + blocked.string() + ": Not a directory"));
  // A directory where the file should be is a read error, not an empty document.
  const fs::path directory = home.path() / "dir/config.json";
  fs::create_directories(directory);
  EXPECT_EQ(configure_docker_credential_helper(directory, "h").error().full(),
            "reading docker config " + directory.string() + ": Is a directory (os error 21)");
}

TEST(DockerConfig, HelperOnPathAndReplies) {
  // The lookup finds docker-credential-tovrel in a PATH entry: with PATH unset nothing is found, a
  // directory with that name does not count, and a symlink to a file does, even though the test
  // never makes the file executable.
  testing::TempHome home;
  const fs::path bin = home.path() / "bin";
  const fs::path dir_named = home.path() / "dirs";
  fs::create_directories(dir_named / "docker-credential-tovrel");
  write_text(home.path() / "real-helper", "#!/bin/sh\n");
  fs::create_directories(bin);
  home.env().set("PATH", std::nullopt);
  EXPECT_FALSE(credential_helper_on_path());
  home.env().set("PATH", dir_named.string() + "::" + bin.string());
  EXPECT_FALSE(credential_helper_on_path());
  fs::create_symlink(home.path() / "real-helper", bin / "docker-credential-tovrel");
  EXPECT_TRUE(credential_helper_on_path());

  // The username falls back to tovrel when there is no identity or its user is empty.
  EXPECT_EQ(helper_username(std::nullopt), "tovrel");
  EXPECT_EQ(helper_username(Identity{}), "tovrel");
  EXPECT_EQ(helper_username(Identity{"user_1"}), "user_1");
  // Values are JSON-escaped, as the quote in the username shows, and the server URL is passed
  // through as given, not lowercased.
  EXPECT_EQ(helper_credential_json("HTTPS://h/v2/", "u\"1", "tok"),
            R"({"ServerURL":"HTTPS://h/v2/","Username":"u\"1","Secret":"tok"})");

  // The list reply maps each profile's registry host to its username with the same fallback;
  // profile c, which has no registry host, is left out, the reply ends with a newline, and an
  // empty store gives {}.
  ProfileStore store;
  store.config.profiles["b"].registry_host = "y";
  store.config.profiles["a"].registry_host = "x";
  store.config.profiles["a"].identity = Identity{"user_a"};
  store.config.profiles["c"];
  CapturingWriter out;
  EXPECT_EQ(*write_helper_list_response(store, out), 0);
  EXPECT_EQ(out.text(), "{\"x\":\"user_a\",\"y\":\"tovrel\"}\n");
  CapturingWriter empty;
  EXPECT_EQ(*write_helper_list_response(ProfileStore{}, empty), 0);
  EXPECT_EQ(empty.text(), "{}\n");
}

TEST(Viewtest, SyntheticFrameAndBox) {
  // The buffer is RGB, three bytes per pixel and row by row; the at helper reads only the first
  // channel of a pixel.
  std::vector<std::uint8_t> pixels(std::size_t{kSyntheticWidth} * kSyntheticHeight * 3);
  SyntheticBox box;
  box.x = 100;
  box.y = 100;
  render_synthetic_frame(0, box, pixels);
  // The first pixel pins the background colour of frame 0.
  EXPECT_EQ((std::array{pixels[0], pixels[1], pixels[2]}), (std::array<std::uint8_t, 3>{127, 243, 31}));
  auto at = [&](std::uint32_t row, std::uint32_t column) { return pixels[(row * kSyntheticWidth + column) * 3]; };
  // A box at (100, 100) is drawn as a two-pixel outline of value 10 around a 255 interior,
  // covering rows and columns 100 to 147, 48 pixels in all.
  EXPECT_EQ(at(100, 100), 10);
  EXPECT_EQ(at(101, 120), 10);
  EXPECT_EQ(at(102, 102), 255);
  EXPECT_EQ(at(145, 145), 255);
  EXPECT_EQ(at(146, 140), 10);
  EXPECT_EQ(at(147, 147), 10);
  EXPECT_NE(at(148, 148), 10);

  SyntheticBox moving;
  // One move from a default SyntheticBox lands at (22.3, 21.7); drawing uses the truncated pixel,
  // column 22 and row 21, and the outline spans 48 pixels from there.
  move_synthetic_box(moving);
  EXPECT_FLOAT_EQ(moving.x, 22.3f);
  EXPECT_FLOAT_EQ(moving.y, 21.7f);
  render_synthetic_frame(1, moving, pixels);
  EXPECT_EQ(at(21, 22), 10);
  EXPECT_EQ(at(68, 69), 10);
  EXPECT_NE(at(69, 70), 10);
  EXPECT_NE(at(20, 21), 10);
  // The square bounces: it never leaves the picture however long it moves.
  for (int i = 0; i < 10000; ++i) {
    move_synthetic_box(moving);
    // The bounds are checked after every step, so a bounce that overshoots even once fails at that
    // step.
    ASSERT_GE(moving.x, 0.0f);
    ASSERT_LE(moving.x, 192.0f);
    ASSERT_GE(moving.y, 0.0f);
    ASSERT_LE(moving.y, 132.0f);
  }
}

TEST(Browser, OpensOnlyHttpsOrLoopbackHttpAsOneArgument) {
  testing::TempHome home;
  const fs::path log = home.path() / "opened";
  write_text(home.path() / "bin/xdg-open", "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> " + log.string() + "\n");
  ::chmod((home.path() / "bin/xdg-open").c_str(), 0755);
  home.env().set("PATH", (home.path() / "bin").string());
  const char* refused[] = {"http://evil.example/activate", "file:///etc/passwd", "javascript:alert(1)",
                           "-new-window", "ssh://host", ""};
  // Plain http to another host, other schemes, an option-like word and the empty string are all
  // refused.
  for (const char* url : refused) EXPECT_FALSE(open_in_browser(url)) << url;
  EXPECT_TRUE(open_in_browser("https://idp.example/activate?user_code=A;$(id)&x='y'"));
  EXPECT_TRUE(open_in_browser("http://127.0.0.1:8/x"));
  // Nobody waits for xdg-open: each line comes whenever its shell gets to it.
  const std::string https_line = "1|https://idp.example/activate?user_code=A;$(id)&x='y'\n";
  const std::string loopback_line = "1|http://127.0.0.1:8/x\n";
  std::string text;
  // eventually polls the log until both lines are there, in whatever order the two shells write
  // them.
  EXPECT_TRUE(tovrel::testing::eventually([&] {
    text = read_text(log);
    return text.find(https_line) != std::string::npos && text.find(loopback_line) != std::string::npos;
  })) << text;
  home.env().set("PATH", (home.path() / "nowhere").string());
  // With no xdg-open on PATH the call reports failure, so a true result means the opener was
  // started.
  EXPECT_FALSE(open_in_browser("https://idp.example/"));
}

}  // namespace
}  // namespace tovrel::cli
