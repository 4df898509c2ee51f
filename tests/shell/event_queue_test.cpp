/*
 * Checks the queue that gathers emitted events between flushes, and the script that hands a batch
 * to a page. A push reports whether its caller must schedule a flush, and a take empties the queue
 * so that the following push reports it again. The tests run that cycle on one thread, then with
 * several emitters against one flusher, and last decode a delivery script back into its events.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "shell/event_queue.hpp"

namespace {

using shell::Event;
using shell::EventQueue;

TEST(EventQueue, OneFlushIsScheduledPerBatch) {
  EventQueue queue;
  EXPECT_TRUE(queue.push({"a", "1"}));
  EXPECT_FALSE(queue.push({"a", "2"}));
  EXPECT_FALSE(queue.push({"b", "3"}));
  const auto batch = queue.take();
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0].payload, "1");
  EXPECT_EQ(batch[1].payload, "2");
  EXPECT_EQ(batch[2].name, "b");
  EXPECT_TRUE(queue.take().empty());
  // After a flush the next emission schedules the next one.
  EXPECT_TRUE(queue.push({"a", "4"}));
}

// Emitters on several threads, a flusher woken once per scheduled flush:
// nothing is lost, nothing is taken twice, each emitter's order holds, and
// there is never more than one flush pending.
TEST(EventQueue, ConcurrentEmittersKeepTheirOrder) {
  constexpr int THREADS = 4;
  constexpr int EACH = 20000;
  EventQueue queue;
  std::mutex mutex;
  std::condition_variable wake;
  int scheduled = 0;
  int max_scheduled = 0;
  bool done = false;
  std::vector<std::vector<int>> seen(THREADS);

  std::thread flusher([&] {
    std::unique_lock lock(mutex);
    while (true) {
      // The condition is tested under the lock before sleeping, so a notify sent while the flusher
      // is busy taking is not lost.
      wake.wait(lock, [&] { return scheduled > 0 || done; });
      if (scheduled == 0 && done) return;
      // Counted down before the take: only a take lets a push return true again, so counting down
      // afterwards could let the next schedule raise the count to 2 and fail the check for 1.
      --scheduled;
      lock.unlock();
      for (const Event& event : queue.take()) {
        // No lock is needed here: only the flusher writes seen, and the test reads it after the
        // join.
        seen[static_cast<std::size_t>(std::stoi(event.name))].push_back(std::stoi(event.payload));
      }
      lock.lock();
    }
  });
  std::vector<std::thread> emitters;
  emitters.reserve(THREADS);
  for (int t = 0; t < THREADS; ++t) {
    emitters.emplace_back([&, t] {
      for (int i = 0; i < EACH; ++i) {
        if (queue.push({std::to_string(t), std::to_string(i)})) {
          std::lock_guard lock(mutex);
          max_scheduled = std::max(max_scheduled, ++scheduled);
          wake.notify_one();
        }
      }
    });
  }
  for (auto& e : emitters) e.join();
  {
    // Set only after the emitters have joined, so no schedule can follow it; the flusher still
    // serves a pending one before it returns.
    std::lock_guard lock(mutex);
    done = true;
    wake.notify_one();
  }
  flusher.join();

  EXPECT_EQ(max_scheduled, 1);
  for (int t = 0; t < THREADS; ++t) {
    const auto& values = seen[static_cast<std::size_t>(t)];
    ASSERT_EQ(values.size(), static_cast<std::size_t>(EACH)) << "emitter " << t;
    for (int i = 0; i < EACH; ++i)
      ASSERT_EQ(values[static_cast<std::size_t>(i)], i) << "emitter " << t;
  }
}

// The script's one argument is a string literal; decoding it as JSON must
// give back exactly the names and payloads, whatever characters they hold.
TEST(EventQueue, DeliveryScriptCarriesTheBatchAsData) {
  const std::vector<Event> events = {
      {"download-progress", R"({"downloaded":1,"total":2})"},
      {"quote\"back\\slash", R"("</script><script>alert(1)</script>")"},
      {"line\nbreak\u2028", R"([null,true,"\u0000"])"},
  };
  std::vector<const Event*> batch;
  batch.reserve(events.size());
  for (const auto& e : events) batch.push_back(&e);
  const std::string script = shell::delivery_script(batch);
  const std::string prefix = "window.__SHELL_DELIVER__&&window.__SHELL_DELIVER__(";
  ASSERT_TRUE(script.starts_with(prefix));
  ASSERT_TRUE(script.ends_with(")"));
  const std::string literal = script.substr(prefix.size(), script.size() - prefix.size() - 1);
  ASSERT_EQ(literal.find('\n'), std::string::npos);
  // Parsed twice: the inner parse turns the literal into the array's text, the outer one turns
  // that text into [name, payload] pairs.
  const auto array = nlohmann::json::parse(nlohmann::json::parse(literal).get<std::string>());
  ASSERT_EQ(array.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(array[i][0], events[i].name);
    EXPECT_EQ(array[i][1], nlohmann::json::parse(events[i].payload));
  }
}

}  // namespace
