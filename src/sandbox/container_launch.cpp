/*
 * Builds what launching a sandbox container needs from a BuildSpec. bootstrap_payload writes the
 * JSON the container reads. docker_run_command assembles docker's arguments and puts that payload
 * in docker's own environment under bootstrap_variable. owner_pid_namespace supplies the optional
 * namespace label.
 */
#include "sandbox/container_launch.hpp"

#include <unistd.h>

#include "sandbox/command_runner.hpp"

namespace tovrel::sandbox {

// Keys are written in a fixed order; an hf source always gets source_subdir "source" and null for
// an absent suite or task, while kwargs goes through append_json.
std::string bootstrap_payload(const BuildSpec& spec) {
  std::string out;
  out.reserve(128);
  out += R"({"spec":{"kind":)";
  if (const GymSource* gym = spec.resolved_source.gym()) {
    out += R"("gym","env_id":)";
    append_json_string(out, gym->env_id);
  } else {
    const ResolvedHfSource& hf = *spec.resolved_source.hf();
    out += R"("hf","source_subdir":"source","suite":)";
    hf.suite ? append_json_string(out, *hf.suite) : void(out += "null");
    out += R"(,"task":)";
    hf.task ? append_json_string(out, *hf.task) : void(out += "null");
  }
  out += R"(,"imports":[)";
  for (std::size_t i = 0; i < spec.imports.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, spec.imports[i]);
  }
  out += R"(],"kwargs":)";
  append_json(out, JsonValue{spec.kwargs});
  out += R"(,"num_envs":)";
  out += std::to_string(spec.num_envs);
  out += R"(,"vectorization_mode":")";
  out += vectorization_mode_text(spec.vectorization_mode);
  out += R"("}})";
  return out;
}

// readlink does not terminate the buffer, so only length bytes are used; a longer target is cut at
// the buffer size, and bytes that are not UTF-8 are replaced.
std::optional<std::string> owner_pid_namespace() {
  char buffer[256];
  const ssize_t length = ::readlink("/proc/self/ns/pid", buffer, sizeof buffer);
  if (length < 0) return std::nullopt;
  return decode_lossy(std::string_view(buffer, static_cast<std::size_t>(length)));
}

DockerRunCommand docker_run_command(std::string_view name, std::string_view image, std::string_view payload,
                                    std::uint32_t owner_pid, const std::optional<std::string>& pid_namespace) {
  DockerRunCommand command;
  command.args = {"run",     "-d",          "--cap-drop", "ALL", "--security-opt", "no-new-privileges",
                  "--label", "tovrel.sandbox=1", "--label", "tovrel.sandbox.owner-pid=" + std::to_string(owner_pid)};
  if (pid_namespace) {
    command.args.push_back("--label");
    command.args.push_back("tovrel.sandbox.owner-pid-ns=" + *pid_namespace);
  }
  for (std::string_view arg : {std::string_view("--env"), bootstrap_variable, std::string_view("--name"), name,
                               std::string_view("-p"), std::string_view("127.0.0.1:0:50051"), image}) {
    command.args.emplace_back(arg);
  }
  command.env_additions.emplace_back(std::string(bootstrap_variable), std::string(payload));
  return command;
}

}  // namespace tovrel::sandbox
