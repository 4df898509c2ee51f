#pragma once
// A page's command call as the shell hands it to the launcher's handler.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app_handle.hpp"
#include "shell/runtime.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace shell {

// Answers one page call. The first answer wins; later ones are dropped, so a
// call settles exactly once whichever thread answers.
class Responder {
 public:
  virtual ~Responder() = default;
  void resolve(std::string result_json) { answer(true, std::move(result_json)); }
  void reject(std::string message) { answer(false, std::move(message)); }
  bool answered() const { return answered_.load(); }

 protected:
  // ok: payload is JSON text; otherwise payload is the bare error message.
  virtual void deliver(bool ok, std::string payload) = 0;

 private:
  void answer(bool ok, std::string payload) {
    if (answered_.exchange(true)) return;
    deliver(ok, std::move(payload));
  }
  std::atomic<bool> answered_{false};
};

struct CommandCall {
  std::string name;
  nlohmann::json args;  // always an object
  std::shared_ptr<Responder> responder;
  AppHandle* app = nullptr;
  // Keys the strict reader met twice, with paths from `args`: a repeated
  // argument cannot be taken; a key repeated inside one is for its reader.
  std::vector<support::RepeatedKey> repeated;
};

// Returns whether it took the call; one it did not take gets the shell's
// unknown-command error.
using CommandHandler = std::function<bool(CommandCall& call)>;

// One answer as the page's side of the bridge reads it: {"ok":VALUE} or
// {"error":"TEXT"}. Ill-formed UTF-8 is repaired and every character kept,
// NUL included: the engine turns a text that is not UTF-8 into `undefined`,
// which would reach the page as a success, and cuts a C string at a NUL.
std::string page_answer(bool ok, std::string_view payload);

std::string unknown_command_error(std::string_view command);
std::string missing_argument_error(std::string_view command, std::string_view key);
std::string invalid_argument_error(std::string_view command, std::string_view key,
                                   std::string_view description);

// A required argument of the call, with the errors above when it is
// missing, repeated or of another JSON type.
support::Result<const nlohmann::json*> find_argument(const CommandCall& call, std::string_view key);
// The keys met twice directly inside the argument's object.
std::vector<std::string> keys_repeated_in(const CommandCall& call, std::string_view key);
support::Result<std::string> string_argument(const CommandCall& call, std::string_view key);
support::Result<std::uint64_t> unsigned_argument(const CommandCall& call, std::string_view key);

}  // namespace shell
