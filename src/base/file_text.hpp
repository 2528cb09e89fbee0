// A whole small file read into memory, for configuration and credential documents: nothing
// when the file does not exist, the operating-system error otherwise. Blocking; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error_chain.hpp"

namespace tovrel {

Chained<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path);

}  // namespace tovrel
