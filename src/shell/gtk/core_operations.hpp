#pragma once
// The shell's own operations, behind the permission check like a
// plug-in's: listen and unlisten of the event module, the application's
// name and version, and window creation (granted by no default set).

#include <vector>

#include "shell/router.hpp"

namespace shell {

class Application;

std::vector<Operation> core_operations(Application& app);

}  // namespace shell
