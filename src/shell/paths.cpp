#include "shell/paths.hpp"

namespace shell {

support::Result<std::filesystem::path> resolve_app_data_dir(std::string_view) {
  return support::fail("unknown path");
}

}  // namespace shell
