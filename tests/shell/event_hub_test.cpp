#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "shell/event_hub.hpp"

namespace {

using shell::EventHub;
using Delivered = std::vector<std::pair<std::string, std::string>>;  // name, compact payload

// The engine's side: work posted to the main thread waits until the test
// runs it, and each view's scripts are kept, decoded, in the order they came.
struct Engine {
  std::vector<std::function<void()>> posted;
  std::map<std::uint64_t, std::vector<Delivered>> scripts;
  EventHub hub{[this](std::function<void()> work) { posted.push_back(std::move(work)); },
               [this](std::uint64_t view, const std::string& script) {
                 scripts[view].push_back(decode(script));
               }};

  void run_posted() {
    for (auto& work : std::exchange(posted, {})) work();
  }

  static Delivered decode(const std::string& script) {
    const std::string prefix = "window.__SHELL_DELIVER__&&window.__SHELL_DELIVER__(";
    EXPECT_TRUE(script.starts_with(prefix));
    const auto literal = script.substr(prefix.size(), script.size() - prefix.size() - 1);
    Delivered events;
    for (const auto& pair :
         nlohmann::json::parse(nlohmann::json::parse(literal).get<std::string>()))
      events.emplace_back(pair[0].get<std::string>(), pair[1].dump());
    return events;
  }
};

TEST(EventHub, ABatchReachesEachViewOnceWithOnlyTheEventsItListensFor) {
  Engine engine;
  for (std::uint64_t view : {1, 2, 3}) engine.hub.add_view(view);
  engine.hub.listen(1, "progress", 10);
  engine.hub.listen(1, "progress", 11);
  engine.hub.listen(2, "other", 20);

  EXPECT_TRUE(engine.hub.emit("progress", R"({"n":1})"));
  EXPECT_TRUE(engine.hub.emit("other", "2"));
  EXPECT_TRUE(engine.hub.emit("progress", R"({"n":3})"));
  EXPECT_TRUE(engine.hub.emit("nobody", "4"));
  EXPECT_FALSE(engine.hub.emit("progress", "{not json"));
  ASSERT_EQ(engine.posted.size(), 1u);
  EXPECT_TRUE(engine.scripts.empty());
  engine.run_posted();

  const std::map<std::uint64_t, std::vector<Delivered>> expected = {
      {1, {{{"progress", R"({"n":1})"}, {"progress", R"({"n":3})"}}}},
      {2, {{{"other", "2"}}}},
  };
  EXPECT_EQ(engine.scripts, expected);
}

// Listening is per view and per document: a handler counts once, the last
// one gone ends the event's delivery, and a new document or a closed view
// starts from nothing. A view the hub was not given takes no listener.
TEST(EventHub, RegistrationsFollowListenUnlistenAndTheViewsLife) {
  Engine engine;
  engine.hub.add_view(1);
  engine.hub.listen(1, "a", 1);
  engine.hub.listen(1, "a", 1);
  engine.hub.listen(1, "a", 2);
  engine.hub.listen(1, "b", 3);
  engine.hub.listen(7, "a", 4);
  EXPECT_EQ(engine.hub.registrations(1), 3u);
  EXPECT_EQ(engine.hub.registrations(7), 0u);

  engine.hub.unlisten(1, "a", 1);
  engine.hub.unlisten(1, "a", 9);
  EXPECT_EQ(engine.hub.registrations(1), 2u);
  engine.hub.unlisten(1, "a", 2);
  (void)engine.hub.emit("a", "1");
  (void)engine.hub.emit("b", "2");
  engine.run_posted();
  EXPECT_EQ(engine.scripts[1], (std::vector<Delivered>{{{"b", "2"}}}));

  engine.hub.forget_listeners(1);
  EXPECT_EQ(engine.hub.registrations(1), 0u);
  engine.hub.listen(1, "b", 5);
  engine.hub.remove_view(1);
  EXPECT_EQ(engine.hub.registrations(1), 0u);
  (void)engine.hub.emit("b", "3");
  engine.run_posted();
  EXPECT_EQ(engine.scripts[1].size(), 1u);
}

// A burst larger than a script may carry goes out in order, as several
// scripts, in the one pass that took it.
TEST(EventHub, AHugeBurstIsSplitIntoScriptsWithinOnePass) {
  Engine engine;
  engine.hub.add_view(1);
  engine.hub.listen(1, "wanted", 1);
  const std::size_t count = 2 * EventHub::EVENTS_PER_SCRIPT + 1;
  for (std::size_t i = 0; i < count; ++i) {
    (void)engine.hub.emit("wanted", std::to_string(i));
    (void)engine.hub.emit("unwanted", std::to_string(i));
  }
  ASSERT_EQ(engine.posted.size(), 1u);
  engine.run_posted();

  const auto& scripts = engine.scripts[1];
  ASSERT_EQ(scripts.size(), 3u);
  std::size_t next = 0;
  for (const Delivered& script : scripts) {
    EXPECT_LE(script.size(), EventHub::EVENTS_PER_SCRIPT);
    for (const auto& [name, payload] : script) {
      ASSERT_EQ(name, "wanted");
      ASSERT_EQ(payload, std::to_string(next++));
    }
  }
  EXPECT_EQ(next, count);
  EXPECT_TRUE(engine.posted.empty());
}

}  // namespace
