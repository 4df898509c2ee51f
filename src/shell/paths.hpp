#pragma once

#include <filesystem>
#include <string_view>

#include "support/result.hpp"

namespace shell {

// The local data home joined with `identifier`: $XDG_DATA_HOME when it is
// absolute, else .local/share below $HOME (when set and not empty) or below
// the account's home directory. "unknown path" when no home is known.
support::Result<std::filesystem::path> resolve_app_data_dir(std::string_view identifier);

}  // namespace shell
