#include "shell/bridge_script.hpp"

namespace shell {

namespace {

// Every answer arrives as JSON text, {"ok": value} or {"error": text}: the
// page gets the value or the bare string. Anything else (the engine's own
// Error objects, a reply it could not pass) is a failure, never a success.
// Handlers are registered on the page before the shell is asked, so no
// event emitted after the shell's registration can slip past them.
constexpr std::string_view SCRIPT = R"js((() => {
  "use strict";
  const channel = window.webkit.messageHandlers[CHANNEL];
  const post = channel.postMessage.bind(channel);
  const text = (e) => (e instanceof Error ? e.message : typeof e === "string" ? e : String(e));
  const handlers = new Map();
  let nextHandler = 1;

  function invoke(cmd, args) {
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(text(e));
    }
    let sent;
    try {
      sent = post(message);
    } catch (e) {
      return Promise.reject(text(e));
    }
    return Promise.resolve(sent).then(
      (reply) => {
        let answer;
        try {
          answer = JSON.parse(reply);
        } catch (e) {
          throw text(e);
        }
        if (answer !== null && typeof answer === "object") {
          if (typeof answer.error === "string") throw answer.error;
          if ("ok" in answer) return answer.ok;
        }
        throw "the application's answer to " + String(cmd) + " was not understood";
      },
      (e) => {
        throw text(e);
      });
  }

  function listen(event, handler) {
    if (typeof handler !== "function") return Promise.reject("listen needs a handler function");
    const name = String(event);
    const id = nextHandler++;
    let mine = handlers.get(name);
    if (!mine) handlers.set(name, (mine = new Map()));
    mine.set(id, handler);
    const drop = () => {
      const set = handlers.get(name);
      if (!set) return;
      set.delete(id);
      if (set.size === 0) handlers.delete(name);
    };
    return invoke("core:event.listen", { event: name, handler: id }).then(
      () => {
        let active = true;
        return () => {
          if (!active) return;
          active = false;
          drop();
          invoke("core:event.unlisten", { event: name, handler: id }).catch(() => {});
        };
      },
      (e) => {
        drop();
        throw e;
      });
  }

  function deliver(batch) {
    for (const [event, payload] of JSON.parse(batch)) {
      const set = handlers.get(event);
      if (!set) continue;
      for (const handler of set.values()) {
        try {
          handler({ event, payload });
        } catch (e) {
          setTimeout(() => {
            throw e;
          });
        }
      }
    }
  }

  const fixed = { writable: false, configurable: false, enumerable: false };
  Object.defineProperty(window, "__SHELL__", { ...fixed, value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(window, "__SHELL_DELIVER__", { ...fixed, value: deliver });
})();
)js";

}  // namespace

std::string bridge_script(std::string_view channel) {
  constexpr std::string_view PLACEHOLDER = "CHANNEL";
  const std::size_t at = SCRIPT.find(PLACEHOLDER);
  std::string script;
  script.reserve(SCRIPT.size() + channel.size() + 2);
  script.append(SCRIPT.substr(0, at));
  script.append(1, '"').append(channel).append(1, '"');
  script.append(SCRIPT.substr(at + PLACEHOLDER.size()));
  return script;
}

}  // namespace shell
