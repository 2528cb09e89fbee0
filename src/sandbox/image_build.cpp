/*
 * Turns a BuildSpec into a local image id. build_sandbox_image first looks up the spec's tag and
 * returns the id of an image that already carries it. Otherwise it fills a fresh temporary
 * directory, owned by BuildContext, with the wheel, the fetched Hugging Face tree and the text
 * from generate_dockerfile, then runs docker build there. When parse_build_memory yields a limit,
 * create_bounded_builder supplies a buildx builder named after that limit, and the build runs
 * through buildx with --load. The id is then read back by tag. Apart from auto_build_memory, which
 * reads host memory, the helpers compute their results from their arguments alone.
 */
#include "sandbox/image_build.hpp"

#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/unicode.hpp"
#include "sandbox/command_runner.hpp"
#include "sandbox/container_launch.hpp"
#include "sandbox/decimal_text.hpp"
#include "sandbox/docker_commands.hpp"
#include "sandbox/hf_source_fetch.hpp"

namespace tovrel::sandbox {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t gib = 1024ull * 1024 * 1024;

// Removes the build context on every way out.
class BuildContext {
 public:
  explicit BuildContext(fs::path path) : path_(std::move(path)) {}
  // Errors are ignored because a destructor cannot report them, so a directory that cannot be
  // removed is left behind without notice.
  ~BuildContext() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // Copying is deleted so that only one object ever removes a given directory.
  BuildContext(const BuildContext&) = delete;
  BuildContext& operator=(const BuildContext&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// mkdtemp replaces the six X's in place with a unique suffix and creates the directory with
// owner-only permissions. This is why the path is built from the modified pattern buffer.
std::expected<fs::path, ErrorChain> make_context_directory() {
  std::error_code error;
  fs::path base = fs::temp_directory_path(error);
  if (error) return std::unexpected(ErrorChain::os_error(error.value()).context("failed to create sandbox build context"));
  std::string pattern = (base / "tovrel-sandbox-build-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    return std::unexpected(ErrorChain::os_error(errno).context("failed to create sandbox build context"));
  }
  return fs::path(pattern);
}

// A non-zero exit is read as "no such builder". Only a failure to start docker counts as an error.
std::expected<bool, ErrorChain> builder_exists(std::string_view name) {
  auto output = run_command(docker_program, {"buildx", "inspect", std::string(name)});
  if (!output) return std::unexpected(std::move(output.error()).context("failed to inspect docker buildx builder"));
  return output->status.success();
}

}  // namespace

// Inside single quotes sh takes every character literally. A quote is therefore written by closing
// the quotes, emitting it double-quoted and reopening them, so it's becomes 'it'"'"'s'.
std::string shell_quote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\"'\"'";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string generate_dockerfile(const BuildSpec& spec) {
  constexpr std::string_view install = "python -m pip install --no-cache-dir ";
  std::vector<std::string> steps = {"python -m pip install --no-cache-dir --upgrade pip"};
  if (const auto* pip = std::get_if<PipPackage>(&spec.package)) {
    steps.push_back(std::string(install) + shell_quote(pip->spec));
  } else {
    steps.push_back(std::string(install) + shell_quote(std::get<WheelPackage>(spec.package).install_path));
  }
  steps.push_back(std::string(install) + "gymnasium");
  if (spec.resolved_source.hf()) {
    steps.emplace_back(
        "if [ -f /opt/tovrel/source/requirements.txt ]; then python -m pip install --no-cache-dir -r "
        "/opt/tovrel/source/requirements.txt; fi");
  }
  if (!spec.packages.empty()) {
    std::string step(install);
    for (std::size_t i = 0; i < spec.packages.size(); ++i) {
      if (i) step += ' ';
      step += shell_quote(spec.packages[i]);
    }
    steps.push_back(std::move(step));
  }
  std::string command;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (i) command += " && ";
    command += steps[i];
  }

  // base_image is inserted unquoted. build_sandbox_image rejects a base image containing CR or LF
  // before it writes this text.
  std::string text = "# syntax=docker/dockerfile:1.7\n\nFROM " + spec.base_image + "\n\n";
  text += fmt::format("ENV TOVREL_PORT={}\nENV PYTHONUNBUFFERED=1\n\nWORKDIR /opt/tovrel\n", container_port);
  if (spec.resolved_source.hf()) text += "COPY source /opt/tovrel/source\n";
  if (std::holds_alternative<WheelPackage>(spec.package)) text += "COPY packages /opt/tovrel/packages\n";
  // The joined command is quoted again as a whole for sh -lc, so each argument's own quoting nests
  // inside it and every ' is escaped a second time.
  text += "\nRUN sh -lc " + shell_quote(command) + "\n\n";
  text += fmt::format("EXPOSE {}\n", container_port);
  text += "ENTRYPOINT [\"python\", \"-m\", \"tovrel._bootstrap.sandbox_env\"]\n";
  return text;
}

// For example, " 20G " trims to "20G", lowercases to "20g", has "g" removed and parses as 20, and
// the result is "20G" as written. "auto" gives a decimal byte count. "0", "-3g" and a bare "g"
// fail.
std::expected<std::optional<std::string>, std::string> parse_build_memory(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string trimmed(unicode::trim_white_space(*value));
  std::string lower = trimmed;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower.empty() || lower == "off" || lower == "none" || lower == "unbounded") return std::nullopt;
  if (lower == "auto") return std::optional<std::string>(std::to_string(auto_build_memory()));

  std::string_view number = lower;
  // At most one trailing 'b' and then one unit letter (k, m, g or t) are removed. "20gib" is left
  // as "20gi", which does not parse and fails.
  if (number.ends_with('b')) number.remove_suffix(1);
  if (!number.empty() && std::string_view("kmgt").find(number.back()) != std::string_view::npos) number.remove_suffix(1);
  double amount = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), amount,
                                            std::chars_format::general);
  // The parsed amount only validates the text. Zero, negative and non-finite values fail, and
  // docker itself interprets the returned text.
  if (number.empty() || error != std::errc() || end != number.data() + number.size() || !std::isfinite(amount) ||
      !(amount > 0)) {
    return std::unexpected(
        fmt::format("build_memory must be a docker size like \"20g\", or \"auto\"/\"off\"; got {}", trimmed));
  }
  return std::optional<std::string>(trimmed);
}

// For example, "MemTotal:       16303452 kB" gives 16303452 × 1024 = 16694734848 bytes. A missing
// line, a missing number or a non-number gives nothing.
std::optional<std::uint64_t> parse_meminfo_total(std::string_view meminfo) {
  for (std::string_view line : split_lines(meminfo)) {
    if (!line.starts_with("MemTotal:")) continue;
    line.remove_prefix(9);
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) return std::nullopt;
    line.remove_prefix(start);
    auto kib = parse_unsigned_decimal(line.substr(0, line.find_first_of(" \t")));
    if (!kib) return std::nullopt;
    return checked_mul<std::uint64_t>(*kib, 1024);  // a total past 64 bits counts as unknown
  }
  return std::nullopt;
}

// The total comes from /proc/meminfo first, then from sysctl hw.memsize, and is assumed to be 12
// GiB when neither answers.
std::uint64_t auto_build_memory() {
  std::optional<std::uint64_t> total;
  if (std::ifstream meminfo("/proc/meminfo"); meminfo) {
    const std::string text((std::istreambuf_iterator<char>(meminfo)), std::istreambuf_iterator<char>());
    total = parse_meminfo_total(text);
  }
  if (!total) {
    if (auto output = run_command("sysctl", {"-n", "hw.memsize"}); output && output->status.success()) {
      total = parse_unsigned_decimal(output_text(output->out()));
    }
  }
  const std::uint64_t bytes = total.value_or(12 * gib);
  // The limit leaves 8 GiB to the host but is never below 4 GiB. For example, 16 GiB gives 8 GiB,
  // and both 12 GiB and 10 GiB give 4 GiB. The comparison keeps the subtraction from wrapping on
  // small totals.
  return std::max(bytes > 8 * gib ? bytes - 8 * gib : 0, 4 * gib);
}

// Letters are lowercased, and each character outside a-z and 0-9 becomes '-', so "20G" gives
// "tovrel-build-20g" and "1.5g" gives "tovrel-build-1-5g".
std::string builder_name(std::string_view limit) {
  std::string name = "tovrel-build-";
  for (char c : limit) {
    if (c >= 'A' && c <= 'Z') name += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) name += c;
    else name += '-';
  }
  return name;
}

// An existing builder with this name is reused without checking its settings. Setting memory-swap
// equal to memory gives the build container no swap beyond the limit.
std::expected<std::string, ErrorChain> create_bounded_builder(std::string_view limit) {
  const std::string name = builder_name(limit);
  auto exists = builder_exists(name);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (*exists) return name;
  auto created = run_command(docker_program, {"buildx", "create", "--name", name, "--driver", "docker-container",
                                              "--driver-opt", fmt::format("memory={}", limit), "--driver-opt",
                                              fmt::format("memory-swap={}", limit)});
  if (!created) return std::unexpected(std::move(created.error()).context("failed to create bounded docker buildx builder"));
  if (created->status.success()) return name;
  // Another start may have created it meanwhile.
  exists = builder_exists(name);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (*exists) return name;
  // The builder is still missing at this point, so the create command's own output is reported.
  return std::unexpected(ErrorChain("failed to create bounded docker buildx builder:\n" + output_description(*created)));
}

// Any image already carrying the tag is returned as it is, without a build or a check of its
// contents.
std::expected<std::string, ErrorChain> build_sandbox_image(const BuildSpec& spec, const KeepGoing& keep_going) {
  const std::string tag = sandbox_image_tag(spec);
  auto existing = lookup_image_id(tag);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (*existing) return std::move(**existing);

  auto directory = make_context_directory();
  if (!directory) return std::unexpected(std::move(directory.error()));
  // From here on every return, failures included, removes the directory through this object's
  // destructor.
  const BuildContext context(std::move(*directory));

  if (const auto* wheel = std::get_if<WheelPackage>(&spec.package)) {
    // A path without a filename would give the copied wheel no name inside packages.
    if (!wheel->source_path.has_filename()) return std::unexpected(ErrorChain("Tovrel wheel path must have a filename"));
    std::error_code error;
    fs::create_directories(context.path() / "packages", error);
    if (error) {
      return std::unexpected(ErrorChain::os_error(error.value()).context("failed to create sandbox package build context"));
    }
    fs::copy_file(wheel->source_path, context.path() / "packages" / wheel->source_path.filename(), error);
    if (error) {
      return std::unexpected(ErrorChain::os_error(error.value())
                                 .context(fmt::format("failed to copy Tovrel wheel {}", wheel->source_path.string())));
    }
  }
  if (const ResolvedHfSource* resolved = spec.resolved_source.hf()) {
    const HfSource* requested = spec.requested_source.hf();
    if (!requested) return std::unexpected(ErrorChain("resolved HF source did not match requested source"));
    // The tree goes under "source", which is the directory the Dockerfile's COPY line reads.
    if (auto fetched = fetch_hf_source(*requested, resolved->resolved_revision, context.path() / "source"); !fetched) {
      return std::unexpected(std::move(fetched.error()));
    }
  }
  // A newline in the FROM line would start a new Dockerfile instruction.
  if (spec.base_image.find_first_of("\n\r") != std::string::npos) {
    return std::unexpected(ErrorChain("base_image must not contain newlines"));
  }
  {
    std::ofstream dockerfile(context.path() / "Dockerfile", std::ios::binary);
    dockerfile << generate_dockerfile(spec);
    dockerfile.close();
    // The stream is checked only after close, so a failure while flushing also counts. A stream
    // error may leave errno at zero, so EIO stands in for it.
    if (!dockerfile) return std::unexpected(ErrorChain::os_error(errno ? errno : EIO).context("failed to write generated Dockerfile"));
  }
  // The limit is parsed only after the context is filled, so a bad build_memory is reported after
  // the wheel copy and any clone have already run.
  auto limit = parse_build_memory(spec.build_memory);
  if (!limit) return std::unexpected(ErrorChain(std::move(limit.error())));

  std::vector<std::string> build_args{"build", "-t", tag, "."};
  std::string invoked = "failed to invoke docker build";
  if (*limit) {
    auto builder = create_bounded_builder(**limit);
    if (!builder) return std::unexpected(std::move(builder.error()));
    // --load puts the built image into the local image store, where the lookup by tag below can
    // find it.
    build_args = {"buildx", "build", "--builder", *builder, "--load", "-t", tag, "."};
    invoked = "failed to invoke docker buildx build";
  }
  // keep_going is passed in the run options, so it is consulted while docker runs.
  RunOptions in_context{{}, context.path(), std::nullopt, keep_going};
  auto built = run_command(docker_program, build_args, in_context);
  if (!built) return std::unexpected(std::move(built.error()).context(invoked));
  if (!built->status.success()) return std::unexpected(ErrorChain("docker build failed:\n" + output_description(*built)));

  auto id = lookup_image_id(tag);
  if (!id) return std::unexpected(std::move(id.error()));
  if (!*id) return std::unexpected(ErrorChain("docker build completed but image id was not found"));
  return std::move(**id);
}

}  // namespace tovrel::sandbox
