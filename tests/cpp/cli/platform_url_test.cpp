// Platform addresses, loopback hosts, and where credentials may be sent.
#include <gtest/gtest.h>

#include "cli/output.hpp"
#include "cli/platform_url.hpp"
#include "cli_test_support.hpp"

namespace tovrel::cli {
namespace {

// Normalising trims spaces and trailing slashes. A bare host gets https, or http when it is
// loopback. A given scheme and host keep their letter case, and "/" or empty input becomes an
// empty string.
TEST(PlatformUrl, Normalising) {
  const std::pair<const char*, const char*> cases[] = {
      {"  platform.example/ ", "https://platform.example"},
      {"localhost:8080", "http://localhost:8080"},
      {"127.0.0.1", "http://127.0.0.1"},
      {"[::1]:9000/", "http://[::1]:9000"},
      {"HTTP://Example.COM//", "HTTP://Example.COM"},
      {"/", ""},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(normalize_platform_url(input), expected) << input;
  // Loopback covers subdomains of localhost, hosts with user info and a port, a bare ::1, the
  // whole 127.x.x.x range and any letter case.
  for (const char* loopback : {"app.localhost", "user@localhost:80/x", "::1", "127.9.9.9:1", "LOCALHOST"}) {
    EXPECT_TRUE(is_loopback_host(loopback)) << loopback;
  }
  // Names that merely contain or end near "localhost", and addresses just outside 127.x.x.x, are
  // not loopback.
  for (const char* other : {"localhost.example", "128.0.0.1", "xlocalhost", "10.0.0.1"}) {
    EXPECT_FALSE(is_loopback_host(other)) << other;
  }
}

// HTTPS is accepted in any letter case. Plain http is accepted only when the host is loopback as
// libcurl parses the URL.
TEST(PlatformUrl, CredentialsGoOnlyToHttpsOrLoopbackHttpAsLibcurlParsesTheHost) {
  EXPECT_TRUE(require_secure_endpoint("HTTPS://idp.example/token", "token endpoint"));
  EXPECT_TRUE(require_secure_endpoint("http://127.0.0.1:5000/token", "token endpoint"));
  // The surrounding spaces are trimmed before the endpoint is quoted in the message.
  EXPECT_EQ(require_secure_endpoint(" http://idp.example/t ", "token endpoint").error().full(),
            "the platform advertised a non-https token endpoint (http://idp.example/t); refusing to send credentials to it");
  EXPECT_TRUE(require_credential_platform("http://localhost:1"));
  EXPECT_TRUE(require_credential_platform("https://platform.example"));
  // Each of these reads as loopback to a text check but reaches another host.
  for (const char* url : {"http://10.1.2.3", "http://localhost@10.1.2.3", "http://127.0.0.1.nip.example",
                          "http://10.1.2.3#@localhost", "ftp://localhost", "http://[::ffff:10.1.2.3]"}) {
    EXPECT_EQ(require_credential_platform(url).error().full(),
              std::string("refusing to send credentials to the non-https platform ") + url);
    EXPECT_FALSE(require_secure_endpoint(url, "token endpoint")) << url;
  }
  // An unbracketed IPv6 host is the cause to name, not the scheme.
  EXPECT_EQ(require_credential_platform(normalize_platform_url("::1")).error().full(),
            "the platform URL http://::1 has an IPv6 host without brackets; write it as http://[::1] (a port goes after "
            "the closing bracket: http://[::1]:8080)");
  // For a host that is not loopback, the message gives no "write it as" form. The port example
  // always uses [::1]:8080 whatever the host.
  EXPECT_EQ(require_credential_platform("https://fe80::1:x:443/p").error().full(),
            "the platform URL https://fe80::1:x:443/p has an IPv6 host without brackets (a port goes after the closing "
            "bracket: https://[::1]:8080)");
  EXPECT_TRUE(require_credential_platform(normalize_platform_url("[::1]:8080")));
}

// Colour is used only when requested, NO_COLOR is unset or empty, and TERM is not exactly "dumb".
// The match is case-sensitive, so "Dumb" still enables colour.
TEST(Output, StylesPaddingAndControlCharacters) {
  testing::ScopedEnv env;
  env.set("NO_COLOR", std::nullopt).set("TERM", "xterm");
  EXPECT_TRUE(use_colour(true).colour);
  EXPECT_FALSE(use_colour(false).colour);
  env.set("NO_COLOR", "");
  EXPECT_TRUE(use_colour(true).colour);
  env.set("NO_COLOR", "1");
  EXPECT_FALSE(use_colour(true).colour);
  env.set("NO_COLOR", std::nullopt).set("TERM", "dumb");
  EXPECT_FALSE(use_colour(true).colour);
  env.set("TERM", "Dumb");
  EXPECT_TRUE(use_colour(true).colour);

  const Style on{true, true};
  EXPECT_EQ(paint_dim(on, "x"), "\x1b[2mx\x1b[0m");
  EXPECT_EQ(paint_error(on, "Error:"), "\x1b[1;31mError:\x1b[0m");
  // With a default Style no escape codes are written; a success message gains a leading check
  // mark.
  EXPECT_EQ(paint_success(Style{}, "Removed profile a"), "✓ Removed profile a");
  // Padding counts visible width and ignores escape codes: "● signed in" is 11 visible characters,
  // so one space pads it to 12.
  EXPECT_EQ(pad_visible(paint_green(on, "● signed in"), 12), paint_green(on, "● signed in") + " ");
  // A string wider than the requested width is returned whole, never cut.
  EXPECT_EQ(pad_visible("longer than width", 3), "longer than width");
  // ESC, BEL and the two-byte UTF-8 C1 character U+009B each become U+FFFD, while tab and newline
  // pass through.
  EXPECT_EQ(printable("a\x1b]0;title\x07" "b\tc\n\xc2\x9b"), "a\xEF\xBF\xBD]0;title\xEF\xBF\xBD" "b\tc\n\xEF\xBF\xBD");

  CapturingWriter out;
  ASSERT_TRUE(print_row(out, Style{}, "Version", "1"));
  ASSERT_TRUE(print_row(out, on, "Distribution!", "x"));
  // The label is padded to 12 visible characters and then followed by two spaces. "Version" (7)
  // gets 5 + 2 spaces; "Distribution!" (13) is too long for padding and gets only the 2.
  EXPECT_EQ(out.text(), "  Version       1\n  \x1b[2mDistribution!\x1b[0m  x\n");
}

}  // namespace
}  // namespace tovrel::cli
