// `org list` and `org switch ID`: the signed-in user's organisations, and moving a profile's
// session to another one through a refresh scoped to it.
#include "cli/commands.hpp"
#include "cli/platform_client.hpp"
#include "cli/session.hpp"

namespace tovrel::cli {
namespace {

// Refreshes the profile's session with no organisation scope, then reads the memberships from
// /v1/me/organizations with the refreshed token.
Chained<int> org_list(CommandContext& context, const OrgList& args) {
  const ResolvedProfile profile = effective_profile_name(context.store, args.profile.profile);
  auto client = build_http_client();
  if (!client) return std::unexpected(client.error());
  auto session = refresh_session(**client, context.store, profile, std::nullopt);
  if (!session) return std::unexpected(session.error());
  auto reply = fetch_platform_document<MeOrganizationsResponse>(
      **client, profile.platform_url.value_or("") + "/v1/me/organizations", "listing organizations",
      session->credentials.access_token, parse_me_organizations);
  if (!reply) return std::unexpected(reply.error());

  ByteWriter& out = context.out;
  const Style style = context.out_style;
  Lines lines(out);
  lines << print_heading(lines, style, "Organizations");
  for (const auto& membership : reply->organizations) {
    // The active organisation gets a green dot and the others a space, so the names stay aligned.
    const std::string marker = membership.active ? paint_green(style, "●") : " ";
    const std::string registry = membership.registry_namespace.empty()
                                     ? paint_dim(style, "not provisioned")
                                     : paint_dim(style, "registry " + printable(membership.registry_namespace));
    // Names, provider ids and namespaces come from the server, so each is passed through
    // printable; an empty namespace is shown as not provisioned.
    lines.text("  " + marker + " " + paint_bold(style, printable(membership.name)) + " " +
               printable(membership.provider_id) + "  " + registry + "\n");
  }
  lines.text("\n  Switch with " + paint_bold(style, "tovrel org switch <org_id>") + ".\n");
  return lines.finish(0);
}

Chained<int> org_switch(CommandContext& context, const OrgSwitch& args) {
  const ResolvedProfile profile = effective_profile_name(context.store, args.profile.profile);
  auto client = build_http_client();
  if (!client) return std::unexpected(client.error());
  // Passing args.id scopes the refresh to that organisation; the identity fetched with the new
  // token then shows whether the platform actually switched.
  auto session = refresh_session(**client, context.store, profile, args.id);
  if (!session) return std::unexpected(session.error());
  auto identity =
      fetch_identity(**client, profile.platform_url.value_or(""), session->credentials.access_token, session->identity);
  if (!identity) return std::unexpected(identity.error());
  // If the platform kept another organisation active, the command fails and the profile is left as
  // it was; update_profile runs only after this check passes.
  if (identity->organization_id != args.id) {
    return std::unexpected(ErrorChain("the platform kept " + quoted_name(identity->organization_id) + " active; is " +
                                      quoted_name(args.id) + " an organization you belong to?"));
  }
  if (auto updated = update_profile(context.store, profile.name, *identity); !updated) {
    return std::unexpected(updated.error());
  }
  const std::string organization = identity->organization_name.empty()
                                       ? printable(args.id)
                                       : printable(identity->organization_name) + " (" + printable(args.id) + ")";
  if (auto written = print_success(context.out, context.out_style,
                                   "Profile " + quoted_name(profile.name) + " now uses " + organization);
      !written) {
    return std::unexpected(written.error());
  }
  return 0;
}

}  // namespace

CommandResult run_org(CommandContext& context, const OrgArgs& args) {
  // Only OrgList is tested explicitly; anything else is read with std::get<OrgSwitch>.
  if (const auto* list = std::get_if<OrgList>(&args.command)) co_return org_list(context, *list);
  co_return org_switch(context, std::get<OrgSwitch>(args.command));
}

}  // namespace tovrel::cli
