/*
 * Checks the path of a page's call from bridge message to answer. parse_bridge_message reads the
 * command and its arguments, the Router checks the calling page, the permission and the arguments,
 * then runs a registered operation or the application's handler, and the Responder delivers one
 * result. page_answer turns that result into JSON for the page. Most router cases use a Fixture
 * that records which bodies ran, so a refusal can be told from a call that ran and then failed.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/router.hpp"

namespace {

using shell::Caller;
using shell::CommandCall;

// Records what reaches deliver, the hook behind resolve and reject. Counting deliveries, instead
// of just keeping the last one, reveals a call that was answered twice or not at all.
class CountingResponder : public shell::Responder {
 public:
  int deliveries = 0;
  bool ok = false;
  std::string payload;

 protected:
  void deliver(bool o, std::string p) override {
    ++deliveries;
    ok = o;
    payload = std::move(p);
  }
};

// The bodies registered below capture this, so a Fixture has to stay where it was built; copying
// or moving it would leave them pointing at the old object.
struct Fixture {
  std::vector<std::string> ran;  // what actually ran, in order
  // Gives the window main the core defaults and the opener set, with addresses limited to https.
  // core:window.create is registered below but granted by neither set, which makes it the refused
  // operation.
  shell::Router router{{{{"main"}, true, {"core:default", "opener:default"}, {"https://*"}}}, [] {
                         auto t = shell::PermissionTable::core();
                         t.add_set("opener:default", {"opener:open_url"});
                         return t;
                       }()};

  Fixture() {
    router.add({"core:app.name", "", [this](CommandCall& call, const Caller&) {
                  ran.push_back("core:app.name");
                  call.responder->resolve("\"app\"");
                }});
    router.add({"core:window.create", "", [this](CommandCall& call, const Caller&) {
                  ran.push_back("core:window.create");
                  call.responder->resolve("null");
                }});
    // The second value names the argument that holds the address to check against the scope. An
    // empty one, as in the two entries above, means the operation has no such address.
    router.add({"opener:open_url", "url", [this](CommandCall& call, const Caller&) {
                  ran.push_back("opener:open_url");
                  call.responder->resolve("null");
                }});
    // Takes commands that are not registered operations. Returning false says the command is
    // unknown, which the router turns into "command logout not found"; returning true means the
    // handler has dealt with the call.
    router.set_handler([this](CommandCall& call) {
      if (call.name == "throws") throw std::runtime_error("body blew up");
      if (call.name != "login") return false;
      ran.push_back("login");
      call.responder->resolve("{}");
      return true;
    });
  }

  // Routes one call from the window main and returns its responder. The bodies here answer before
  // they return, so the result can be read at once.
  std::shared_ptr<CountingResponder> call(const std::string& name, nlohmann::json args,
                                          bool local = true) {
    auto responder = std::make_shared<CountingResponder>();
    // Label and locality are separate: a foreign page in the window main still has the right
    // label, so the refusal has to come from where the page was loaded.
    const Caller caller{1, "main",
                        local ? "corvane://localhost/index.html" : "https://evil.example/", local};
    router.route(CommandCall{name, std::move(args), responder, nullptr}, caller);
    return responder;
  }
};

struct Case {
  const char* name;
  const char* command;
  const char* args;
  bool local;
  bool ok;
  const char* payload;
  const char* ran;  // what must have run, or null for nothing
};

// The foreign-page rows give the same text for a known command, a granted operation and an unknown
// name, so the page is judged before the command is looked up. For a scoped operation the address
// has to be present and a string before its scope is checked; a missing url and the number 7 each
// get their own message.
TEST(Router, EveryCallSettlesOnceAndRefusalsRunNothing) {
  const Case cases[] = {
      {"launcher command", "login", "{}", true, true, "{}", "login"},
      {"shell operation", "core:app.name", "{}", true, true, "\"app\"", "core:app.name"},
      {"scoped operation in scope", "opener:open_url", R"({"url":"https://x"})", true, true, "null",
       "opener:open_url"},
      {"unknown command", "logout", "{}", true, false, "command logout not found", nullptr},
      {"case matters", "Login", "{}", true, false, "command Login not found", nullptr},
      {"operation not granted", "core:window.create", "{}", true, false,
       "core:window.create not allowed on window main: no permission of this window grants it",
       nullptr},
      {"scoped operation out of scope", "opener:open_url", R"({"url":"file:///etc/passwd"})", true,
       false,
       "opener:open_url not allowed on window main: the address is outside the allowed scope",
       nullptr},
      {"scoped operation without its address", "opener:open_url", "{}", true, false,
       "command opener:open_url missing required key url", nullptr},
      {"scoped operation with a number", "opener:open_url", R"({"url":7})", true, false,
       "invalid args `url` for command `opener:open_url`: invalid type: number, expected a string",
       nullptr},
      {"arguments not an object", "login", "[1]", true, false,
       "command login expects its arguments as an object", nullptr},
      {"body throws", "throws", "{}", true, false, "command throws failed: body blew up", nullptr},
      {"foreign page, launcher command", "login", "{}", false, false,
       "the page at https://evil.example/ may not call the application", nullptr},
      {"foreign page, shell operation", "core:app.name", "{}", false, false,
       "the page at https://evil.example/ may not call the application", nullptr},
      {"foreign page, unknown command", "nope", "{}", false, false,
       "the page at https://evil.example/ may not call the application", nullptr},
  };
  for (const auto& c : cases) {
    // A new Fixture for each row keeps ran free of entries from earlier calls.
    Fixture f;
    const auto answer = f.call(c.command, nlohmann::json::parse(c.args), c.local);
    EXPECT_EQ(answer->deliveries, 1) << c.name;
    EXPECT_EQ(answer->ok, c.ok) << c.name;
    EXPECT_EQ(answer->payload, c.payload) << c.name;
    if (c.ran == nullptr) {
      EXPECT_TRUE(f.ran.empty()) << c.name;
    } else {
      // Compares the whole list, so a second body or a repeated run fails as well.
      EXPECT_EQ(f.ran, std::vector<std::string>{c.ran}) << c.name;
    }
  }
}

// The first answer wins: after resolve, the reject neither reaches deliver nor changes ok. A body
// that answers and then fails therefore cannot give the page two results.
TEST(Router, ALaterAnswerIsDropped) {
  auto responder = std::make_shared<CountingResponder>();
  responder->resolve("1");
  responder->reject("late");
  EXPECT_EQ(responder->deliveries, 1);
  EXPECT_TRUE(responder->ok);
}

TEST(Router, BridgeMessages) {
  auto good = shell::parse_bridge_message(R"({"cmd":"login","args":{"username":"a"}})");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->command, "login");
  EXPECT_EQ(good->args, nlohmann::json::parse(R"({"username":"a"})"));

  auto bare = shell::parse_bridge_message(R"({"cmd":"sign_out"})");
  ASSERT_TRUE(bare);
  // Missing arguments become an empty object, so later code can look up keys without a special
  // case.
  EXPECT_EQ(bare->args, nlohmann::json::object());

  // A message is refused when cmd is absent, not a string or repeated. Repeated args are refused
  // too, because picking one of them would be a guess. The last entry has valid JSON behind a
  // byte-order mark and is still rejected.
  for (const char* bad :
       {"", "not json", "[]", R"({"args":{}})", R"({"cmd":3})",
        R"({"cmd":"login","cmd":"sign_out"})", R"({"cmd":"login","args":{},"args":{}})",
        "\xEF\xBB\xBF{\"cmd\":\"sign_out\"}"}) {
    EXPECT_FALSE(shell::parse_bridge_message(bad)) << bad;
  }

  // Keys repeated in the arguments go with the call, their paths from the arguments.
  auto repeated = shell::parse_bridge_message(
      R"({"cmd":"x","args":{"a":1,"a":2,"t":{"k":1,"k":2}},"other":{"z":1,"z":2}})");
  ASSERT_TRUE(repeated) << repeated.error();
  // Two entries for three repeated keys in the text: z is repeated under other, outside args, and
  // is left out.
  ASSERT_EQ(repeated->repeated.size(), 2u);
  EXPECT_EQ(repeated->repeated[0].path, std::vector<std::string>{});
  EXPECT_EQ(repeated->repeated[0].key, "a");
  EXPECT_EQ(repeated->repeated[1].path, std::vector<std::string>{"t"});
  EXPECT_EQ(repeated->repeated[1].key, "k");
}

// The JSON object can hold just one username, here "b", so the repetition is visible solely
// through the call's repeated list. string_argument consults it and refuses that key, while
// password, which is not listed, is returned as usual.
TEST(Router, ARepeatedArgumentCannotBeTaken) {
  CommandCall call{
      "login", {{"username", "b"}, {"password", "p"}}, nullptr, nullptr, {{{}, "username"}}};
  EXPECT_EQ(shell::string_argument(call, "username").error(),
            "invalid args `username` for command `login`: member `username` occurs twice");
  EXPECT_EQ(*shell::string_argument(call, "password"), "p");
}

// A success payload is already JSON and is placed under ok as it stands; an error payload is plain
// text and has to be quoted and escaped. Invalid bytes are replaced in both, as one bad byte would
// make the whole answer unreadable as JSON. The row with NUL passes its length of 3 because a C
// string would end after the a.
TEST(PageAnswer, EveryAnswerReachesThePageWholeAsUtf8Json) {
  struct Case {
    const char* name;
    bool ok;
    std::string payload;
    std::string expected;
  };
  const Case cases[] = {
      {"a value", true, R"({"version":"1.0"})", R"({"ok":{"version":"1.0"}})"},
      {"null", true, "null", R"({"ok":null})"},
      {"an error", false, "server returned 400 Bad Request: x",
       R"({"error":"server returned 400 Bad Request: x"})"},
      {"NUL kept", false, std::string("a\0b", 3), R"({"error":"a\u0000b"})"},
      {"a raw byte 0xE9 repaired", false, "caf\xE9 (x)", "{\"error\":\"caf\xEF\xBF\xBD (x)\"}"},
      {"a cut sequence repaired", false, "\xE2\x82", "{\"error\":\"\xEF\xBF\xBD\"}"},
      {"quotes and controls", false, "\"\\\n", R"({"error":"\"\\\n"})"},
      {"UTF-8 kept", false, "verf\xC3\xBCgbar", "{\"error\":\"verf\xC3\xBCgbar\"}"},
      {"a value's raw byte repaired", true, "\"\xFF\"", "{\"ok\":\"\xEF\xBF\xBD\"}"},
  };
  for (const auto& c : cases) {
    const std::string answer = shell::page_answer(c.ok, c.payload);
    EXPECT_EQ(answer, c.expected) << c.name;
    // Guards against an expected text that was itself mistyped as invalid JSON.
    EXPECT_TRUE(nlohmann::json::accept(answer)) << c.name;
  }
}

}  // namespace
