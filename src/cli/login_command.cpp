// `login`: the OAuth 2.0 device authorization grant. Shows a URL and a code, polls the token
// endpoint at the pace the identity provider asks for until the user approves, then records
// the profile and stores its tokens. Nothing is written to disk before the approval.
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>

#include "base/checked.hpp"
#include "cli/browser.hpp"
#include "cli/commands.hpp"
#include "cli/platform_url.hpp"
#include "cli/session.hpp"

namespace tovrel::cli {
namespace {

using Clock = std::chrono::steady_clock;

// Shared by both deadline checks in the poll loop and by the expired_token denial.
const char* const kExpired = "the sign-in code expired; run `tovrel login` again";

// now + seconds, held at the clock's last instant instead of overflowing.
Clock::time_point saturating_deadline(Clock::time_point now, std::uint64_t seconds) {
  // room is the whole seconds left before the clock's maximum, truncated down; any request of room
  // seconds or more returns max, so now plus seconds is only formed when it fits.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
  if (seconds >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
  return now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

// Ceiling division: 0 gives 0, 60 gives 1 and 61 gives 2, so the minutes shown never understate
// the code's lifetime.
std::uint64_t minutes_rounded_up(std::uint64_t seconds) { return seconds / 60 + (seconds % 60 != 0 ? 1 : 0); }

Chained<DeviceAuthorization> request_device_code(HttpClient& client, const PlatformInfo& config) {
  const std::string what = "requesting device authorization";
  auto reply = client.send({"POST",
                            config.device_authorization_endpoint,
                            {{"Content-Type", "application/x-www-form-urlencoded"}},
                            form_encode({{"client_id", config.client_id}})});
  // A transport failure keeps its own chain with this step added as context; a non-2xx reply
  // becomes a new error carrying the status and the API's detail.
  if (!reply) return std::unexpected(std::move(reply.error()).context(what));
  if (!reply->is_success()) {
    return std::unexpected(ErrorChain(what + " failed with HTTP " + status_text(reply->status) + ": " +
                                      api_error_detail(reply->body)));
  }
  auto device = parse_device_authorization(reply->body);
  if (!device) return std::unexpected(ErrorChain(device.error().to_string()).context("parsing " + what + " response"));
  return std::move(*device);
}

// Polls until the user approves (the token response), refuses or the code expires.
asio::awaitable<Chained<TokenResponse>> poll_for_approval(HttpClient& client, const PlatformInfo& config,
                                                          const DeviceAuthorization& device, ByteWriter& out,
                                                          Style style) {
  // The deadline counts expires_in from the moment polling starts.
  const Clock::time_point deadline = saturating_deadline(Clock::now(), device.expires_in);
  // With no interval from the provider the wait is 5 seconds, and 0 is raised to 1 so the loop
  // does not poll back to back.
  std::uint64_t interval = device.interval.value_or(5);
  if (interval == 0) interval = 1;
  const std::string form = form_encode({{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                        {"device_code", device.device_code},
                                        {"client_id", config.client_id}});
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (Clock::now() >= deadline) co_return std::unexpected(ErrorChain(kExpired));
    const auto left = deadline - Clock::now();
    const auto whole_seconds_left = std::chrono::duration_cast<std::chrono::seconds>(left).count();
    // The last wait is cut to the time left: with 3.7 s left and interval 5, whole_seconds_left is
    // 3, so the timer runs 3.7 s and the check after it ends with kExpired instead of sleeping
    // past the deadline.
    if (interval > static_cast<std::uint64_t>(whole_seconds_left)) {
      timer.expires_after(left);
    } else {
      timer.expires_after(std::chrono::seconds(static_cast<std::int64_t>(interval)));
    }
    co_await timer.async_wait(asio::use_awaitable);
    // Checked again after waking so that no request is sent once the code has expired.
    if (Clock::now() >= deadline) co_return std::unexpected(ErrorChain(kExpired));

    auto reply = client.send(
        {"POST", config.token_endpoint, {{"Content-Type", "application/x-www-form-urlencoded"}}, form});
    if (!reply) co_return std::unexpected(std::move(reply.error()).context("polling for sign-in approval"));
    if (reply->is_success()) {
      auto response = parse_token_response(reply->body);
      if (!response) co_return std::unexpected(ErrorChain(response.error().to_string()).context("parsing token response"));
      // A token that cannot travel in a header would only fail later, after being stored.
      if (auto usable = bearer_header(response->access_token); !usable) {
        co_return std::unexpected(std::move(usable.error()).context("parsing token response"));
      }
      co_return std::move(*response);
    }
    auto denial = parse_token_denial(reply->body);
    // A body that parse_token_denial rejects does not end the loop; only the deadline stops it
    // then.
    if (!denial) continue;  // not a refusal the grant defines: keep waiting for the deadline
    const std::string& code = denial->error;
    // An empty error code is treated like authorization_pending; on a terminal each pending reply
    // prints and flushes one dot as progress.
    if (code == "authorization_pending" || code.empty()) {
      if (style.terminal) {
        if (auto written = out.write("."); !written) co_return std::unexpected(written.error());
        if (auto flushed = out.flush(); !flushed) co_return std::unexpected(flushed.error());
      }
    } else if (code == "slow_down") {
      // slow_down lengthens every later wait by 5 seconds, so 5 becomes 10, saturating instead of
      // wrapping.
      interval = saturating_add<std::uint64_t>(interval, 5);
    } else if (code == "access_denied") {
      co_return std::unexpected(ErrorChain("sign-in was declined"));
    } else if (code == "expired_token") {
      co_return std::unexpected(ErrorChain(kExpired));
    } else {
      // Any other code ends polling with its description, passed through printable because it
      // comes from the server.
      co_return std::unexpected(
          ErrorChain("the token endpoint rejected the sign-in: " + printable(describe_token_denial(*denial))));
    }
  }
}

}  // namespace

CommandResult run_login(CommandContext& context, const LoginArgs& args) {
  auto target = resolve_login_profile(context.store, args.profile.profile, args.platform);
  if (!target) co_return std::unexpected(target.error());
  if (!target->platform_url) co_return std::unexpected(ErrorChain("resolved login has no platform"));
  const std::string platform = *target->platform_url;
  auto client = build_http_client();
  if (!client) co_return std::unexpected(client.error());

  ByteWriter& out = context.out;
  const Style style = context.out_style;
  Lines lines(out);
  lines << print_heading(lines, style, "Sign in to Tovrel");
  lines << print_row(lines, style, "Profile", printable(target->name));
  lines << print_row(lines, style, "Platform", printable(platform));
  // The heading is flushed before the sign-in config and device code are fetched, so the user sees
  // the profile and platform while those requests run.
  lines.text("\n").flush();
  // When a write has failed, finish(0) returns that write error rather than exit 0, and no request
  // has been sent yet.
  if (!lines.ok()) co_return lines.finish(0);

  if (auto ok = require_credential_platform(platform); !ok) co_return std::unexpected(ok.error());
  auto config = fetch_sign_in_config(**client, platform);
  if (!config) co_return std::unexpected(config.error());
  auto device = request_device_code(**client, *config);
  if (!device) co_return std::unexpected(device.error());

  // The complete verification URI is preferred when the provider sends one, with the plain URI as
  // the fallback.
  const std::string url = device->verification_uri_complete.value_or(device->verification_uri);
  // The browser is only tried on a terminal; the URL is printed in every case.
  if (style.terminal && open_in_browser(url)) {
    lines << print_success(lines, style, "Browser opened");
    lines.text("  If it did not open, visit:\n");
  } else {
    lines.text("Open this URL in your browser:\n");
  }
  lines.text("  " + paint_cyan(style, printable(url)) + "\n\n");
  lines << print_row(lines, style, "Confirm code", paint_bold(style, printable(device->user_code)));
  lines.text("\n");
  lines.text(paint_dim(style, "◌") + " Waiting for approval (expires in " +
             std::to_string(minutes_rounded_up(device->expires_in)) + " min)");
  lines.flush();
  if (!lines.ok()) co_return lines.finish(0);

  // lines is passed as the writer, so the progress dots also stop at the first failed write; the
  // newline after it ends the dotted line whether or not approval came.
  auto approved = co_await poll_for_approval(**client, *config, *device, lines, style);
  lines.text("\n");
  // A failed poll is returned before the writer is checked, so its error takes precedence over a
  // write failure.
  if (!approved) co_return std::unexpected(approved.error());
  if (!lines.ok()) co_return lines.finish(0);

  Session session = session_from_token_response(*approved);
  // A failed identity fetch is not fatal; the session then keeps the identity derived from the
  // token response.
  auto identity = fetch_identity(**client, platform, session.credentials.access_token, session.identity);
  if (identity) session.identity = std::move(*identity);
  // The profile and tokens are written only here, after approval; stored_in holds a path when the
  // credentials went to a file instead of the keychain.
  auto stored_in = record_login(context.store, *target, session.identity, session.credentials);
  if (!stored_in) co_return std::unexpected(stored_in.error());

  lines.text("\n");
  lines << print_success(lines, style, "Signed in as profile " + quoted_name(target->name));
  if (*stored_in) {
    lines.text("  " + paint_dim(style, "No usable OS keychain; credentials stored in " + (*stored_in)->string() +
                                           " (mode 0600)") +
               "\n");
  }
  lines.text("  " + paint_dim(style, "Next: tovrel registry login") + "\n");
  co_return lines.finish(0);
}

}  // namespace tovrel::cli
