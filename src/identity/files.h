// File helpers of the store, one implementation per platform. Paths are UTF-8 text.
#pragma once

#include <optional>
#include <string>

#include "base/errors.h"

namespace identity {

// The whole file, or nothing when it does not exist.
base::Result<std::optional<std::string>> readWholeFile(const std::string& path);
// Creates the folder of path with missing parents (owner-only where modes apply).
base::Status makeParentDirs(const std::string& path);
// Writes bytes to path + ".tmp" (owner read and write only) and renames it over path.
base::Status writeFileReplacing(const std::string& path, const std::string& bytes);
// Removes the file; a missing file is no error.
base::Status removeFile(const std::string& path);

}  // namespace identity
