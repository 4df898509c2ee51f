#pragma once
// The one way work reaches the main thread: replies to the page and event
// batches both go through here, so they arrive in the order they were sent.

#include <functional>

namespace shell {

// Queues `work` to run on the main loop, after everything queued before
// it. Callable from any thread.
void post_to_main(std::function<void()> work);

}  // namespace shell
