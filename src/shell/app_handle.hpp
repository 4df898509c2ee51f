#pragma once
// What command bodies may ask of the running application.

#include <filesystem>
#include <string>
#include <string_view>

#include "shell/runtime.hpp"
#include "support/result.hpp"

namespace shell {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // The application data directory; "unknown path" when no home is known.
  // Never created here.
  virtual support::Result<std::filesystem::path> app_data_dir() = 0;
  // Sends an event to every listening page. Callable from any thread; false
  // when it could not be queued.
  virtual bool emit(std::string_view event, std::string payload_json) = 0;
  virtual Runtime& runtime() = 0;
};

}  // namespace shell
