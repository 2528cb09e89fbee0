// This tool as Docker's credential helper for the platform's registry: the registry host a
// server address names, Docker's configuration file and its "credHelpers" entry, and the
// replies of the helper protocol. Docker's file is rewritten atomically, keeping its mode (a
// new one gets 0600, as Docker writes it); other members are kept, keys sorted.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error_chain.hpp"
#include "cli/output.hpp"
#include "cli/profile_store.hpp"

namespace tovrel::cli {

inline constexpr std::string_view kCredentialHelperProgram = "docker-credential-tovrel";

// Trimmed, without "https://"/"http://" (any case), cut at the first "/", "?" or "#", ASCII
// letters lowered: " HTTPS://Reg.Example:5000/v2/ " gives "reg.example:5000".
std::string registry_host_from_url(std::string_view url);

// $DOCKER_CONFIG/config.json when DOCKER_CONFIG is set (even empty), else ~/.docker/config.json.
Chained<std::filesystem::path> docker_config_path();

// Sets credHelpers[host] = "tovrel" in the file at `path`, creating it (and its directory).
Chained<void> configure_docker_credential_helper(const std::filesystem::path& path, const std::string& host);

// Whether docker-credential-tovrel (or .exe) is a regular file in a directory of PATH.
bool credential_helper_on_path();

// The identity's user id when it has one, else "tovrel".
std::string helper_username(const std::optional<Identity>& identity);

// {"ServerURL":…,"Username":…,"Secret":…} in that order, compact.
std::string helper_credential_json(std::string_view server_url, std::string_view username, std::string_view secret);

// One line: each registry host held by a profile mapped to its user name, hosts sorted.
Chained<int> write_helper_list_response(const ProfileStore& store, ByteWriter& out);

}  // namespace tovrel::cli
