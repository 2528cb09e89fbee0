// `profile list`, `profile use` and `profile remove`.
#include <algorithm>

#include "base/unicode.hpp"
#include "cli/commands.hpp"
#include "cli/credential_store.hpp"

namespace tovrel::cli {

// Works on a copy of the store's config and asks for the sign-in state of each profile in turn, so
// a failed state lookup aborts the whole listing.
Chained<std::string> render_profile_list(ProfileStore& store, Style style) {
  const Config config = store.config;
  if (config.profiles.empty()) {
    return paint_dim(style, "No profiles configured.") + "\n\n  Run " + paint_bold(style, "tovrel login") +
           " to create one.\n";
  }
  struct Row {
    std::string name;
    std::string platform;
    SignInState state;
  };
  std::vector<Row> rows;
  // Widths start at the header widths ("PROFILE" is 7, "PLATFORM" is 8) and grow to the widest
  // cell counted in code points, so names with multi-byte characters still line up.
  std::size_t name_width = 7;
  std::size_t platform_width = 8;
  for (const auto& [name, profile] : config.profiles) {
    auto state = profile_sign_in_state(store, name);
    if (!state) return std::unexpected(state.error());
    // A profile without a platform URL shows a dash.
    Row row{printable(name), profile.platform_url ? printable(*profile.platform_url) : "—", *state};
    name_width = std::max(name_width, unicode::count_code_points(row.name));
    platform_width = std::max(platform_width, unicode::count_code_points(row.platform));
    rows.push_back(std::move(row));
  }
  constexpr std::size_t status_width = 12;
  // With no default_profile set, the profile named "default" is treated as the default, the same
  // fallback effective_profile_name uses.
  const std::string default_name = config.default_profile.value_or("default");

  std::string out = paint_bold(style, "Profiles") + "\n";
  out += "   " + paint_dim(style, pad_right("PROFILE", name_width)) + "  " + paint_dim(style, pad_right("PLATFORM", platform_width)) +
         "  " + paint_dim(style, pad_right("STATUS", status_width)) + "\n";
  std::string rule;
  // The 7 extra characters are the 3-column marker lead plus two 2-space gaps.
  for (std::size_t i = 0; i < name_width + platform_width + status_width + 7; ++i) rule += "─";
  out += paint_dim(style, rule) + "\n";
  // rows was filled in the map's iteration order, so advancing this iterator in step pairs each
  // row with its original key. The default must be compared with that key, because row.name holds
  // only the printable form.
  auto name_of = config.profiles.begin();
  for (const auto& row : rows) {
    const bool is_default = name_of->first == default_name;
    ++name_of;
    const std::string marker = is_default ? paint_yellow(style, "◆") : " ";
    const std::string name_cell =
        is_default ? paint_yellow(style, pad_right(row.name, name_width)) : paint_cyan(style, pad_right(row.name, name_width));
    out += marker + "  " + name_cell + "  " + pad_right(row.platform, platform_width) + "  " +
           pad_visible(sign_in_badge(style, row.state), status_width) + "\n";
  }
  out += '\n';
  out += paint_dim(style, "◆ default profile");
  out += '\n';
  return out;
}

Chained<int> run_profile_list(CommandContext& context) {
  auto text = render_profile_list(context.store, context.out_style);
  if (!text) return std::unexpected(text.error());
  if (auto written = context.out.write(*text); !written) return std::unexpected(written.error());
  return 0;
}

Chained<int> run_profile_use(CommandContext& context, const std::string& name) {
  // set_default_profile checks that the profile exists and saves the config; nothing is printed
  // unless both steps succeed.
  if (auto set = set_default_profile(context.store, name); !set) return std::unexpected(set.error());
  if (auto written = print_success(context.out, context.out_style, "Using profile " + quoted_name(name) + " by default");
      !written) {
    return std::unexpected(written.error());
  }
  return 0;
}

Chained<int> run_profile_remove(CommandContext& context, const std::string& name) {
  auto removed = remove_profile(context.store, name);
  if (!removed) return std::unexpected(removed.error());
  const auto [was_removed, default_cleared] = *removed;
  // Finding no matching profile is not an error from remove_profile itself; this command turns it
  // into one.
  if (!was_removed) return std::unexpected(ErrorChain("no profile named " + quoted_name(name)));
  if (auto written = print_success(context.out, context.out_style, "Removed profile " + quoted_name(name)); !written) {
    return std::unexpected(written.error());
  }
  // The hint appears only when the removed profile was the default and other profiles remain to
  // choose from.
  if (default_cleared && !context.store.config.profiles.empty()) {
    const std::string hint = "  " + paint_dim(context.out_style, "Choose a new default with `tovrel profile use <name>`.") + "\n";
    if (auto written = context.out.write(hint); !written) return std::unexpected(written.error());
  }
  return 0;
}

}  // namespace tovrel::cli
