#pragma once
// Hands work to the main thread's event loop, in order: two calls posted from one thread run
// in the order they were posted. Callable from any thread. Without an application object there
// is no main loop to post to, so the call runs at once on the caller's thread.

#include <functional>

namespace ostinel {

void postToMainThread(std::function<void()> work);

}  // namespace ostinel
