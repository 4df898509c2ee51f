#include "shell/command.hpp"

namespace shell {

std::string unknown_command_error(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

std::string missing_argument_error(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string invalid_argument_error(std::string_view command, std::string_view key,
                                   std::string_view description) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(description);
}

}  // namespace shell
