// `eval submit | list | get | wait | cancel`: evaluation requests on the platform. Replies are
// generic JSON read key by key; request documents pass through unread. Ids typed by the user
// go into paths as one percent-encoded segment, so they cannot re-target a request.
#include <unistd.h>

#include <cerrno>

#include "base/file_text.hpp"
#include "base/json.hpp"
#include "base/unicode.hpp"
#include "cli/commands.hpp"
#include "cli/platform_client.hpp"

namespace tovrel::cli {
namespace {

// Pads by code points rather than bytes, so a multi-byte value lines up with ASCII ones; text
// already at or over width comes back unchanged. pad_left("12", 6) gives four spaces, then "12".
std::string pad_left(std::string_view text, std::size_t width) {
  const auto count = unicode::count_code_points(text);
  return (width > count ? std::string(width - count, ' ') : std::string()) + std::string(text);
}

// Any value that is not a JSON string, including null or a missing key, yields fallback.
std::string string_or(const json::JsonValue& value, std::string_view fallback) {
  const auto* text = value.as_string();
  return text != nullptr ? *text : std::string(fallback);
}

// Writes the pretty JSON plus a trailing newline as one write; returning its error is left to the
// caller.
Chained<void> write_pretty(ByteWriter& out, const json::JsonValue& value) {
  return out.write(json::write_pretty(value) + "\n");
}

// One row of `eval list`: id, status (12 wide, coloured), done/total, label.
std::string list_row(Style style, const json::JsonValue& item) {
  // A missing or non-string status shows as "?". Padding happens before painting, so colour codes
  // never count toward the 12 columns.
  const std::string status = string_or(item["status"], "?");
  const std::string padded = pad_right(printable(status), 12);
  std::string status_cell = padded;
  if (status == "completed") {
    status_cell = paint_green(style, padded);
  } else if (status == "failed" || status == "cancelled") {
    status_cell = paint_yellow(style, padded);
  }
  const auto& progress = item["progress"];
  std::string label;
  // name wins over metadata.evaluationLabel; with neither, the label is empty.
  if (const auto* name = item["name"].as_string()) {
    label = *name;
  } else if (const auto* evaluation_label = item["metadata"]["evaluationLabel"].as_string()) {
    label = *evaluation_label;
  }
  // Progress counts are written as compact JSON, so 3 of 10 prints as five spaces, "3/10", then
  // four spaces; every piece shown to the user passes through printable.
  return printable(string_or(item["id"], "?")) + "  " + status_cell + "  " +
         pad_left(printable(json::write_compact(progress["completedEpisodes"])), 6) + "/" +
         pad_right(printable(json::write_compact(progress["totalEpisodes"])), 6) + "  " + printable(label) + "\n";
}

asio::awaitable<Chained<int>> submit(CommandContext& context, const EvalSubmitArgs& args) {
  // The request document is read and parsed before any session is opened, so a bad file fails
  // first.
  auto request = read_request_document(args.request);
  if (!request) co_return std::unexpected(request.error());
  auto platform = open_platform_session(context.store, args.profile.profile);
  if (!platform) co_return std::unexpected(platform.error());
  ByteWriter& out = context.out;
  const Style style = context.out_style;

  // --preview posts to the previews endpoint and returns there: nothing is submitted and --wait is
  // not reached.
  if (args.preview) {
    auto reply = platform->post_json("/v1/evaluation-previews", *request);
    if (!reply) co_return std::unexpected(reply.error());
    if (args.json) {
      if (auto written = write_pretty(out, *reply); !written) co_return std::unexpected(written.error());
      co_return 0;
    }
    // A reply without a workloads array reports 0 workloads.
    const auto* workloads = (*reply)["workloads"].as_array();
    Lines lines(out);
    lines.text(paint_bold(style, std::to_string(workloads != nullptr ? workloads->size() : 0) + " workloads") + "\n");
    lines.text(printable(json::write_pretty((*reply)["estimates"])) + "\n");
    // Warnings are printed only while lines is still ok after the earlier writes.
    if (lines.ok()) lines << print_warnings(lines, style, *reply);
    co_return lines.finish(0);
  }

  auto reply = platform->post_json("/v1/evaluations", *request);
  if (!reply) co_return std::unexpected(reply.error());
  const auto* id = (*reply)["id"].as_string();
  // Without a string id there is nothing to show or wait on, so the command fails even though the
  // POST succeeded.
  if (id == nullptr) co_return std::unexpected(ErrorChain("submit response has no id"));
  if (args.json) {
    if (auto written = write_pretty(out, *reply); !written) co_return std::unexpected(written.error());
  } else {
    Lines lines(out);
    lines << print_success(lines, style, "Submitted " + paint_bold(style, printable(*id)));
    // The dashboard link is a convenience: without it the submission still stands.
    if (auto info = platform->get_json("/v1/info")) {
      if (const auto* dashboard = (*info)["urls"]["dashboard"].as_string()) {
        lines.text("  " + printable(*dashboard) + "/evaluations/" + path_segment(*id) + "\n");
      }
    }
    if (lines.ok()) lines << print_warnings(lines, style, *reply);
    // A failed write ends the command here through finish, before any waiting.
    if (!lines.ok()) co_return lines.finish(0);
  }
  if (!args.wait) co_return 0;
  co_return co_await wait_for_evaluation(*platform, *id, out, style);
}

asio::awaitable<Chained<int>> list(CommandContext& context, const EvalListArgs& args) {
  auto platform = open_platform_session(context.store, args.profile.profile);
  if (!platform) co_return std::unexpected(platform.error());
  // Query pairs keep this order: limit, status, q, then each tag in the order given.
  QueryPairs query{{"limit", std::to_string(args.limit)}};
  if (args.status) query.emplace_back("status", *args.status);
  if (args.q) query.emplace_back("q", *args.q);
  for (const auto& tag : args.tags) {
    // Each tag is checked before any request is made, so --tag env fails locally while env:prod
    // passes.
    if (tag.find(':') == std::string::npos) {
      co_return std::unexpected(ErrorChain("--tag takes key:value, got " + quoted_name(tag)));
    }
    query.emplace_back("tag", tag);
  }
  auto reply = platform->get_json("/v1/evaluations", query);
  if (!reply) co_return std::unexpected(reply.error());
  ByteWriter& out = context.out;
  const Style style = context.out_style;
  if (args.json) {
    if (auto written = write_pretty(out, *reply); !written) co_return std::unexpected(written.error());
    co_return 0;
  }
  const auto* items = (*reply)["items"].as_array();
  Lines lines(out);
  if (items == nullptr || items->empty()) {
    lines.text(paint_dim(style, "no evaluations") + "\n");
    co_return lines.finish(0);
  }
  for (const auto& item : *items) lines.text(list_row(style, item));
  // A non-null nextCursor means more items exist; a hint is printed instead of following the
  // cursor.
  if (!(*reply)["nextCursor"].is_null()) {
    lines.text(paint_dim(style, "more: raise --limit or narrow the filter") + "\n");
  }
  co_return lines.finish(0);
}

asio::awaitable<Chained<int>> get(CommandContext& context, const EvalIdArgs& args) {
  auto platform = open_platform_session(context.store, args.profile.profile);
  if (!platform) co_return std::unexpected(platform.error());
  auto reply = platform->get_json("/v1/evaluations/" + path_segment(args.id));
  if (!reply) co_return std::unexpected(reply.error());
  if (auto written = write_pretty(context.out, *reply); !written) co_return std::unexpected(written.error());
  co_return 0;
}

asio::awaitable<Chained<int>> wait(CommandContext& context, const EvalIdArgs& args) {
  auto platform = open_platform_session(context.store, args.profile.profile);
  if (!platform) co_return std::unexpected(platform.error());
  co_return co_await wait_for_evaluation(*platform, args.id, context.out, context.out_style);
}

asio::awaitable<Chained<int>> cancel(CommandContext& context, const EvalIdArgs& args) {
  auto platform = open_platform_session(context.store, args.profile.profile);
  if (!platform) co_return std::unexpected(platform.error());
  // Cancellation is a POST of an empty object to the id's cancellations sub-resource; the printed
  // status falls back to "cancelling" when the reply has no status string.
  auto reply = platform->post_json("/v1/evaluations/" + path_segment(args.id) + "/cancellations", json::JsonObject{});
  if (!reply) co_return std::unexpected(reply.error());
  const std::string status = string_or((*reply)["status"], "cancelling");
  if (auto written = print_success(context.out, context.out_style, printable(args.id) + " is " + printable(status));
      !written) {
    co_return std::unexpected(written.error());
  }
  co_return 0;
}

}  // namespace

// Reads file descriptor 0 in 16 KiB chunks until end of file, retrying reads cut short by a
// signal. Any other read error returns errno as an OS error and drops what was read so far.
Chained<std::string> read_standard_input() {
  std::string out;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(0, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(ErrorChain::os_error(errno));
    if (got == 0) return out;
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

Chained<json::JsonValue> read_request_document(const std::string& request) {
  Chained<std::string> text;
  // "-" selects standard input; any other value is taken as a file path.
  if (request == "-") {
    text = with_context(read_standard_input(), "reading request from stdin");
  } else {
    text = with_context(read_file(request), "reading " + request);
  }
  if (!text) return std::unexpected(text.error());
  // The bytes are checked as UTF-8 before JSON parsing, under the same context as the read, so the
  // error names its source.
  if (!unicode::is_valid_utf8(*text)) {
    return std::unexpected(ErrorChain("stream did not contain valid UTF-8")
                               .context(request == "-" ? "reading request from stdin" : "reading " + request));
  }
  auto value = json::parse_json_value(*text);
  // The JSON error text becomes the message with "parsing <request> as JSON" as context; for stdin
  // that reads "parsing - as JSON".
  if (!value) return std::unexpected(ErrorChain(value.error().to_string()).context("parsing " + request + " as JSON"));
  return std::move(*value);
}

// Any alternative not matched by an earlier branch goes to cancel, so a new command type in
// EvalArgs reaches cancel unless it gets its own branch.
CommandResult run_eval(CommandContext& context, const EvalArgs& args) {
  return std::visit(
      [&](const auto& command) -> CommandResult {
        using T = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<T, EvalSubmitArgs>) {
          return submit(context, command);
        } else if constexpr (std::is_same_v<T, EvalListArgs>) {
          return list(context, command);
        } else if constexpr (std::is_same_v<T, EvalGet>) {
          return get(context, command);
        } else if constexpr (std::is_same_v<T, EvalWait>) {
          return wait(context, command);
        } else {
          return cancel(context, command);
        }
      },
      args.command);
}

}  // namespace tovrel::cli
