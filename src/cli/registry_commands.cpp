// `registry login` (makes Docker use this tool for the platform's registry) and the hidden
// `registry credential-helper OPERATION` that Docker runs as docker-credential-tovrel.
#include "base/unicode.hpp"
#include "cli/commands.hpp"
#include "cli/docker_credentials.hpp"
#include "cli/platform_client.hpp"
#include "cli/session.hpp"

namespace tovrel::cli {
namespace {

// Needs a configured platform but not stored tokens up front; a missing sign-in surfaces from the
// refresh below with its own hint. The order is fixed: refresh the session, then fetch
// /v1/registry/info with the new access token, then record that this profile owns the host, and
// only then touch Docker's config. Neither the profile's host nor Docker is changed until a
// non-empty host is known.
Chained<int> registry_login(CommandContext& context, const RegistryLogin& args) {
  const ResolvedProfile profile = effective_profile_name(context.store, args.profile.profile);
  if (!profile.platform_url) {
    return std::unexpected(ErrorChain("profile " + quoted_name(profile.name) + " has no configured platform; run `" +
                                      login_command_hint(profile) + "`"));
  }
  const std::string& platform = *profile.platform_url;
  ByteWriter& out = context.out;
  const Style style = context.out_style;
  Lines lines(out);
  lines << print_heading(lines, style, "Container registry");
  lines << print_row(lines, style, "Profile", printable(profile.name));
  lines << print_row(lines, style, "Platform", printable(platform));
  // Progress lines are flushed at once so they are visible while the network calls below wait. A
  // failed write ends the command through finish before any request is made.
  lines.text("\n").text(paint_dim(style, "◌") + " Refreshing session…\n").flush();
  if (!lines.ok()) return lines.finish(0);

  auto client = build_http_client();
  if (!client) return std::unexpected(client.error());
  auto session = refresh_session(**client, context.store, profile, std::nullopt);
  if (!session) return std::unexpected(session.error());

  lines.text(paint_dim(style, "◌") + " Looking up registry…\n").flush();
  if (!lines.ok()) return lines.finish(0);
  auto info = fetch_platform_document<RegistryInfo>(**client, platform + "/v1/registry/info", "fetching registry info",
                                                    session->credentials.access_token, parse_registry_info);
  if (!info) return std::unexpected(info.error());
  const std::string host = registry_host_from_url(info->host);
  // An empty host would make Docker send this session to whatever registry it talks to.
  if (host.empty()) {
    return std::unexpected(ErrorChain("fetching registry info returned no registry host (" + printable(info->host) + ")"));
  }

  // The claim comes before Docker's config is written, so any host Docker is told to ask about
  // already maps back to this profile when the helper's get looks it up.
  if (auto claimed = claim_registry_host(context.store, profile.name, host); !claimed) {
    return std::unexpected(claimed.error());
  }
  auto docker_config = docker_config_path();
  if (!docker_config) return std::unexpected(docker_config.error());
  if (auto configured = configure_docker_credential_helper(*docker_config, host); !configured) {
    return std::unexpected(configured.error());
  }

  const std::string shown_host = printable(host);
  lines << print_success(lines, style, "Docker will authenticate to " + shown_host + " with the tovrel credential helper");
  lines.text("  " + paint_dim(style, "Registered in " + docker_config->string()) + "\n");
  // Only a warning: the registration is already written and stays in place.
  if (!credential_helper_on_path()) {
    lines.text("  " + paint_yellow(style, "Warning: " + std::string(kCredentialHelperProgram) +
                                              " is not on PATH; docker cannot invoke it. Install it alongside the "
                                              "tovrel binary.") +
               "\n");
  }
  // Each namespace the platform lists is shown as a full push target under the printable host,
  // e.g. host/team.
  if (!info->namespaces.empty()) {
    lines.text("\n").text(paint_bold(style, "Push targets") + "\n");
    for (const auto& name : info->namespaces) lines.text("  • " + shown_host + "/" + printable(name) + "\n");
  }
  return lines.finish(0);
}

// Standard input is read and checked as UTF-8 before the operation is examined, so every operation
// consumes what Docker writes. store and erase succeed without doing anything: get mints its reply
// from a freshly refreshed session, so nothing Docker hands over is kept.
Chained<int> credential_helper(CommandContext& context, const CredentialHelperArgs& args) {
  auto input = read_standard_input();
  if (!input || !unicode::is_valid_utf8(*input)) {
    ErrorChain cause = input ? ErrorChain("stream did not contain valid UTF-8") : input.error();
    return std::unexpected(std::move(cause).context("reading credential-helper input"));
  }
  const std::string& operation = args.operation;
  if (operation == "store" || operation == "erase") return 0;
  if (operation == "list") return write_helper_list_response(context.store, context.out);
  if (operation != "get") {
    return std::unexpected(ErrorChain("unknown credential-helper operation " + quoted_name(operation)));
  }

  // For get, Docker sends the server URL; its host picks the profile that claimed it during
  // registry login.
  const std::string server(unicode::trim_white_space(*input));
  const auto profile = profile_for_registry_host(context.store, registry_host_from_url(server));
  if (!profile) {
    // The not-found text with exit status 1 is what Docker's credential-helper protocol expects
    // when a helper holds nothing for the server.
    if (auto written = context.out.write("credentials not found in native keychain\n"); !written) {
      return std::unexpected(written.error());
    }
    return 1;
  }
  auto client = build_http_client();
  if (!client) return std::unexpected(client.error());
  auto session = refresh_session(**client, context.store, *profile, std::nullopt);
  if (!session) {
    // A failed refresh is reported on standard output as one printable line with exit status 1,
    // the same way as the not-found reply.
    if (auto written = context.out.write(printable(session.error().full()) + "\n"); !written) {
      return std::unexpected(written.error());
    }
    return 1;
  }
  // Every get refreshes the session first, so the secret is a newly rotated access token, paired
  // with the server URL exactly as Docker sent it.
  const std::string reply =
      helper_credential_json(server, helper_username(session->identity), session->credentials.access_token);
  if (auto written = context.out.write(reply + "\n"); !written) return std::unexpected(written.error());
  return 0;
}

}  // namespace

// Dispatches on the subcommand the parsed arguments hold; anything that is not a login is the
// credential helper.
CommandResult run_registry(CommandContext& context, const RegistryArgs& args) {
  if (const auto* login = std::get_if<RegistryLogin>(&args.command)) co_return registry_login(context, *login);
  co_return credential_helper(context, std::get<CredentialHelperArgs>(args.command));
}

}  // namespace tovrel::cli
