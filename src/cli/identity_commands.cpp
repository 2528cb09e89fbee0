// `version`, `logout`, `whoami` and `token`.
#include "base/json.hpp"
#include "cli/command_tree.hpp"
#include "cli/commands.hpp"
#include "cli/credential_store.hpp"
#include "cli/platform_client.hpp"
#include "cli/session.hpp"

namespace tovrel::cli {
namespace {

// Maps the three sign-in states to a marked label; SignedOut breaks out of the switch, so it and
// any value outside the enum both get the dim "signed out" mark.
std::string badge(Style style, SignInState state) {
  switch (state) {
    case SignInState::SignedIn: return paint_green(style, "● signed in");
    case SignInState::Incomplete: return paint_yellow(style, "◐ incomplete");
    case SignInState::SignedOut: break;
  }
  return paint_dim(style, "○ signed out");
}

// The session check of whoami; its error is shown, not raised.
Chained<void> verify_session(CommandContext& context, const ResolvedProfile& profile, std::optional<Identity>& held) {
  // Checked before any credential is read, so a profile without a platform fails without touching
  // the store.
  if (!profile.platform_url) {
    return std::unexpected(ErrorChain("profile " + quoted_name(profile.name) + " has no configured platform"));
  }
  const std::string& platform = *profile.platform_url;
  auto stored = load_credentials(context.store, profile.name);
  if (!stored) return std::unexpected(stored.error());
  auto credentials = require_credentials(*stored, profile);
  if (!credentials) return std::unexpected(credentials.error());
  auto client = build_http_client();
  if (!client) return std::unexpected(client.error());
  // Any failure of this first fetch, not only an expired token, leads to one refresh and one
  // retry; a failure of the refresh or of the retry becomes the result.
  auto identity = fetch_identity(**client, platform, credentials->access_token, held);
  if (!identity) {
    auto session = refresh_session(**client, context.store, profile, std::nullopt);
    if (!session) return std::unexpected(session.error());
    // The refreshed session's identity replaces held before the retry, so the second fetch, the
    // final sync and the rows whoami prints all see it.
    held = session->identity;
    identity = fetch_identity(**client, platform, session->credentials.access_token, held);
    if (!identity) return std::unexpected(identity.error());
  }
  // Whichever fetch succeeded, the stored profile is reconciled with the fetched identity, and the
  // result of that step is the verification's outcome.
  return sync_profile_identity(context.store, profile.name, held, *identity);
}

}  // namespace

std::string sign_in_badge(Style style, SignInState state) { return badge(style, state); }

Chained<int> run_version(ByteWriter& out, Style style) {
  Lines lines(out);
  lines << print_heading(lines, style, "Tovrel CLI");
  lines << print_row(lines, style, "Version", kCliVersion);
  lines << print_row(lines, style, "Edition", kCliEdition);
  lines << print_row(lines, style, "Distribution", distribution_label());
  // Returns 0, or the first failed write recorded by Lines.
  return lines.finish(0);
}

Chained<int> run_logout(CommandContext& context, const ProfileArgs& args) {
  const ResolvedProfile profile = effective_profile_name(context.store, args.profile);
  // removed tells whether anything was deleted; only a store failure is an error, so logging out
  // twice exits 0 both times.
  auto removed = delete_credentials(context.store, profile.name);
  if (!removed) return std::unexpected(removed.error());
  Lines lines(context.out);
  if (*removed) {
    lines << print_success(lines, context.out_style, "Signed out of profile " + quoted_name(profile.name));
  } else {
    lines.text(paint_dim(context.out_style, "Profile " + quoted_name(profile.name) + " is already signed out.") + "\n");
  }
  return lines.finish(0);
}

Chained<int> run_whoami(CommandContext& context, const ProfileArgs& args) {
  const ResolvedProfile profile = effective_profile_name(context.store, args.profile);
  auto state = profile_sign_in_state(context.store, profile.name);
  if (!state) return std::unexpected(state.error());
  // A copy of the profile's recorded identity, which verify_session may replace with a fresher one
  // before the rows are printed.
  std::optional<Identity> held = profile.identity;

  std::optional<Chained<void>> verification;
  // Only a signed-in profile is checked against the platform; Incomplete and SignedOut leave
  // verification empty and end with the sign-in hint.
  if (*state == SignInState::SignedIn) verification = verify_session(context, profile, held);

  const Style style = context.out_style;
  ByteWriter& out = context.out;
  Lines lines(out);
  lines << print_heading(lines, style, "Authentication");
  lines << print_row(lines, style, "Profile",
                     profile.is_default ? printable(profile.name) + " " + paint_dim(style, "(default)") : printable(profile.name));
  lines << print_row(lines, style, "Platform", profile.platform_url ? printable(*profile.platform_url) : "not configured");
  lines << print_row(lines, style, "Status", badge(style, *state));
  // Email and user id are skipped when empty, while Organization is printed even when it is empty.
  if (*state == SignInState::SignedIn && held) {
    if (!held->email.empty()) lines << print_row(lines, style, "Account", printable(held->email));
    if (!held->user_id.empty()) lines << print_row(lines, style, "User", printable(held->user_id));
    lines << print_row(lines, style, "Organization", printable(held->organization_id));
  }
  // Exit 0 only when verification ran and succeeded; a failed check is shown as a row and exits 1
  // rather than being returned, and a profile that is not signed in also exits 1.
  if (verification) {
    if (*verification) {
      lines << print_row(lines, style, "Session", paint_green(style, "✓ verified"));
      return lines.finish(0);
    }
    lines << print_row(lines, style, "Session",
                       paint_yellow(style, "not verified — " + printable(verification->error().full())));
    return lines.finish(1);
  }
  lines.text("\n  Run " + paint_bold(style, login_command_hint(profile)) + " to sign in.\n");
  return lines.finish(1);
}

Chained<int> run_token(CommandContext& context, const TokenArgs& args) {
  // The printed token is the one refresh_session returns inside open_platform_session, not one
  // read straight from the store.
  auto client = open_platform_session(context.store, args.profile.profile);
  if (!client) return std::unexpected(client.error());
  std::string line;
  // Each value is written as a JSON string literal by append_string_literal, giving one object per
  // line such as {"platform":"P","token":"T"}.
  if (args.json) {
    line = "{\"platform\":";
    json::append_string_literal(line, client->platform);
    line += ",\"token\":";
    json::append_string_literal(line, client->access_token);
    line += "}\n";
  } else {
    line = client->access_token + "\n";
  }
  // A single write with no flush; a failed write is the command's error, otherwise the exit code
  // is 0.
  if (auto written = context.out.write(line); !written) return std::unexpected(written.error());
  return 0;
}

}  // namespace tovrel::cli
