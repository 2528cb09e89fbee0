// A whole small file read into memory, for configuration, credential and request documents:
// the operating-system error of the open or of a read is kept ("Is a directory (os error 21)"),
// never turned into a short or empty text. Blocking; any thread. The one whole-file reader
// of the profile and credential stores, the Docker configuration and `eval submit`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error_chain.hpp"

namespace tovrel {

// Nothing when the file does not exist.
Chained<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path);
// A missing file is an error like any other (ENOENT).
Chained<std::string> read_file(const std::filesystem::path& path);

}  // namespace tovrel
