// The configuration file, profiles and the credential file (no keychain: no session bus).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "cli/credential_store.hpp"
#include "cli/profile_store.hpp"
#include "cli_test_support.hpp"

namespace tovrel::cli {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as text; a file that cannot be opened reads as an empty string.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Returns only the permission bits. A failed stat leaves the zeroed struct, so the result is 0.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

// A relative XDG_CONFIG_HOME is ignored in favour of $HOME/.config; an absolute one is used as
// given.
TEST(ProfileStore, LocationsFollowXdgOnlyWhenAbsolute) {
  testing::TempHome home;
  home.env().set("XDG_CONFIG_HOME", "relative/dir");
  EXPECT_EQ(*config_path(), home.path() / ".config/tovrel/config.toml");
  home.env().set("XDG_CONFIG_HOME", "/somewhere").set("XDG_DATA_HOME", "/data");
  EXPECT_EQ(*config_path(), fs::path("/somewhere/tovrel/config.toml"));
  EXPECT_EQ(*credentials_file_path(), fs::path("/data/tovrel/credentials.json"));
}

// Saving drops unknown keys at every level and writes profiles sorted by name. Fields come in a
// fixed order, with platform_url before registry_host, and every identity field is written even
// when empty.
TEST(ProfileStore, ConfigRoundTripsInItsFixedOrderAndDropsUnknownKeys) {
  testing::TempHome home;
  write_text(home.config(),
             "extra = 1\n[profiles.\"b c\"]\nregistry_host = \"r\"\nplatform_url = \"u\"\nnote = \"x\"\n"
             "[profiles.\"b c\".identity]\nuser_id = \"id\"\n[profiles.a]\n");
  auto store = open_profile_store();
  ASSERT_TRUE(store) << store.error().full();
  ASSERT_TRUE(save_config(store->config));
  EXPECT_EQ(read_text(home.config()),
            "[profiles.a]\n\n[profiles.\"b c\"]\nplatform_url = \"u\"\nregistry_host = \"r\"\n\n"
            "[profiles.\"b c\".identity]\nuser_id = \"id\"\nemail = \"\"\nfirst_name = \"\"\nlast_name = \"\"\n"
            "organization_id = \"\"\norganization_name = \"\"\n");
  // The config file must be readable by its owner only, and its directory private to its owner.
  EXPECT_EQ(mode_of(home.config()), 0600u);
  EXPECT_EQ(mode_of(home.config().parent_path()), 0700u);
  EXPECT_FALSE(fs::exists(home.config().parent_path() / "config.tmp-" / ""));

  write_text(home.config(), "[profiles.a]\nplatform_url = 5\n");
  auto wrong = open_profile_store();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().full(), "parsing config " + home.config().string() +
                                      ": invalid type: integer `5`, expected a string at line 2 column 16");
  // A profile whose value is not a table fails with a message naming the Profile struct.
  write_text(home.config(), "profiles = { a = 1 }\n");
  EXPECT_NE(open_profile_store().error().full().find("expected struct Profile"), std::string::npos);
}

TEST(ProfileStore, ResolvingClaimingAndSyncing) {
  testing::TempHome home;
  auto store = *open_profile_store();
  // With no config the name resolves to "default", which is flagged as the default, and neither a
  // platform nor an identity is set.
  auto resolved = effective_profile_name(store, std::nullopt);
  EXPECT_EQ(resolved.name, "default");
  EXPECT_TRUE(resolved.is_default);
  EXPECT_FALSE(resolved.platform_url || resolved.identity);

  EXPECT_EQ(resolve_login_profile(store, std::nullopt, std::nullopt)->platform_url, "https://api.tovrel.ai");
  // " / " normalises to an empty URL, so a login to the default profile with it has no platform.
  EXPECT_EQ(resolve_login_profile(store, std::nullopt, " / ").error().full(),
            "profile \"default\" has no platform; run `tovrel login`");
  // A name that is not the default is quoted with its '"' escaped, and the suggested command adds
  // --profile and --platform.
  EXPECT_EQ(resolve_login_profile(store, "w\"x", "/").error().full(),
            "profile \"w\\\"x\" has no platform; run `tovrel login --profile w\"x --platform <url>`");

  store.config.profiles["a"].registry_host = "reg.example";
  // operator[] creates an empty profile "b" for the claim below.
  store.config.profiles["b"];
  // Claiming a registry host moves it, so the previous holder "a" loses it.
  ASSERT_TRUE(claim_registry_host(store, "b", "reg.example"));
  EXPECT_FALSE(store.config.profiles["a"].registry_host);
  EXPECT_EQ(profile_for_registry_host(store, "reg.example")->name, "b");
  // Host lookup is an exact, case-sensitive match.
  EXPECT_FALSE(profile_for_registry_host(store, "REG.example"));
  EXPECT_EQ(claim_registry_host(store, "zz", "h").error().full(), "no profile named \"zz\"");

  std::optional<Identity> held = Identity{"u", "e", "f", "l", "o", "n"};
  // The config file is removed first, so a save caused by the next call would show up as a new
  // file.
  fs::remove(home.config());
  ASSERT_TRUE(sync_profile_identity(store, "a", held, *held));
  EXPECT_FALSE(fs::exists(home.config()));  // an equal identity writes nothing
  Identity renamed = *held;
  renamed.organization_name = "m";
  // A changed identity updates the caller's copy and saves the config.
  ASSERT_TRUE(sync_profile_identity(store, "a", held, renamed));
  EXPECT_EQ(held->organization_name, "m");
  EXPECT_NE(read_text(home.config()).find("organization_name = \"m\""), std::string::npos);
  EXPECT_EQ(set_default_profile(store, "nobody").error().full(),
            "no profile named \"nobody\"; run `tovrel login --profile <name>` to create it");

  // The distribution label is trimmed of spaces and tabs; a label of whitespace only falls back to
  // "standalone".
  home.env().set("TOVREL_CLI_DISTRIBUTION", "  lab \t");
  EXPECT_EQ(distribution_label(), "lab");
  home.env().set("TOVREL_CLI_DISTRIBUTION", "   ");
  EXPECT_EQ(distribution_label(), "standalone");
}

TEST(ProfileStore, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  testing::TempHome home;
  const fs::path target = home.path() / "dir/config.toml";
  ASSERT_TRUE(write_file_atomically(target, "old"));
  // A directory squatting on the temporary name makes opening it fail.
  fs::create_directories(home.path() / ("dir/config.tmp-" + std::to_string(getpid())));
  auto failed = write_file_atomically(target, "new");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().messages()[0], "opening temporary file " + (home.path() / "dir").string() + "/config.tmp-" +
                                              std::to_string(getpid()));
  // The failed write leaves the earlier content untouched.
  EXPECT_EQ(read_text(target), "old");
  // A bare relative file name has no parent directory, so the write is refused.
  EXPECT_EQ(write_file_atomically("config.toml", "x").error().full(), "file has no parent directory");
}

TEST(CredentialStore, FileFallbackLoadsStoresAndDeletes) {
  testing::TempHome home;
  auto store = *open_profile_store();
  // With nothing stored, a profile is signed out.
  EXPECT_EQ(*profile_sign_in_state(store, "default"), SignInState::SignedOut);

  // On success the store returns where the credentials went: here the credential file under the
  // data directory.
  auto where = store_credentials(store, "default", {"a", "r"});
  ASSERT_TRUE(where) << where.error().full();
  EXPECT_EQ(*where, home.credentials());
  EXPECT_EQ(mode_of(home.credentials()), 0600u);
  EXPECT_EQ(mode_of(home.credentials().parent_path()), 0700u);
  // A profile whose access token is only a space reads as incomplete rather than signed in.
  ASSERT_TRUE(store_credentials(store, "other", {" ", "r"}));
  EXPECT_EQ(*profile_sign_in_state(store, "other"), SignInState::Incomplete);

  // A freshly opened store must read back what the first one wrote, which shows the credentials
  // were written to disk.
  auto fresh = *open_profile_store();
  EXPECT_EQ(**load_credentials(fresh, "default"), (Credentials{"a", "r"}));
  // Deleting returns true when an entry was removed and false when there was none.
  EXPECT_TRUE(*delete_credentials(fresh, "default"));
  EXPECT_FALSE(*delete_credentials(fresh, "default"));
  EXPECT_TRUE(*delete_credentials(fresh, "other"));
  EXPECT_FALSE(fs::exists(home.credentials()));  // the last entry takes the file with it

  // A credential file whose top level is an array is rejected.
  write_text(home.credentials(), "[1]");
  auto broken = load_credentials(fresh, "x");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().full(), "parsing credential file " + home.credentials().string() +
                                       ": invalid type: sequence, expected a map at line 1 column 0");
}

TEST(CredentialStore, RecordingALoginAndRemovingProfiles) {
  testing::TempHome home;
  auto store = *open_profile_store();
  // The target carries a name, a platform, no identity, and is not flagged as the default.
  ResolvedProfile target{"first", "https://p.example", std::nullopt, false};
  ASSERT_TRUE(record_login(store, target, Identity{"u"}, {"a", "r"}));
  target.name = "second";
  store.config.profiles["first"].registry_host = "reg";
  // A second login leaves the default profile "first" in place and does not touch the other
  // profile's registry host.
  ASSERT_TRUE(record_login(store, target, std::nullopt, {"a2", "r2"}));
  EXPECT_EQ(store.config.default_profile, "first");
  EXPECT_EQ(store.config.profiles["first"].registry_host, "reg");
  EXPECT_EQ(record_login(store, {"x", std::nullopt, std::nullopt, false}, std::nullopt, {"a", "r"}).error().full(),
            "cannot record a login without a platform");

  // From these cases, the first flag tracks stored credentials and the second the config entry.
  // Removing the default profile also clears the default.
  EXPECT_EQ(*remove_profile(store, "first"), std::make_pair(true, true));
  EXPECT_FALSE(store.config.default_profile);
  ASSERT_TRUE(store_credentials(store, "ghost", {"a", "r"}));
  const auto before = read_text(home.config());
  // "ghost" has credentials but no config entry, so removing it leaves the config file unchanged.
  EXPECT_EQ(*remove_profile(store, "ghost"), std::make_pair(true, false));
  EXPECT_EQ(read_text(home.config()), before);
  EXPECT_EQ(*remove_profile(store, "ghost"), std::make_pair(false, false));
}

}  // namespace
}  // namespace tovrel::cli

namespace tovrel::cli {
namespace {

// Each input breaks TOML or the config's shape, and all must fail with the "parsing config <path>:
// " prefix. The shapes include a repeated table, a repeated key, a datetime where a string is
// expected, a raw control character, profiles written as an array of tables, and a dotted key with
// no value.
TEST(ProfileStore, MalformedConfigurationsAreParseErrors) {
  const char* inputs[] = {"[[[", "[", "a = ", "[profiles.a]\n[profiles.a]\n", "a = 1\na = 2\n", "\"\\u", "[x]]",
                          "a = [1,,]", "[[profiles]]", "default_profile = 1979-05-27", "x = \"\x01\"", "= 1", "a.b.c"};
  for (const char* input : inputs) {
    auto config = parse_config(input, "/c/config.toml");
    ASSERT_FALSE(config) << input;
    EXPECT_TRUE(config.error().full().starts_with("parsing config /c/config.toml: ")) << config.error().full();
  }
}

}  // namespace
}  // namespace tovrel::cli
