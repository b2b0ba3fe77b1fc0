#pragma once

// The array library's one threading model: a fixed pool of worker threads (one per core) runs
// every parallel loop, and OpenBLAS and oneDNN (through OpenMP) are held to a single thread and
// called from inside those loops. Large products are split into blocks across the pool; small
// batched products (heads, LSTM steps) run one block per worker. So there is exactly one set of
// threads and neither library spawns its own on top of ours.
//
// parallelFor may be called from any thread, also from inside a parallel loop (the nested loop
// then runs on the calling thread). It returns when every chunk is done; an exception thrown by
// a chunk is rethrown to the caller (the first one; the others are dropped).
//
// The workers exist only while there is work: one that has waited idleWorkerTimeout() for a loop
// ends, and when the last one has ended the memory the work freed is handed back to the system.
// The next loop starts them again.

#include <chrono>
#include <cstdint>
#include <functional>

namespace ostinel::array {

// Number of threads that run parallel loops (at least 1).
int64_t workerCount();

// Worker threads running now (none once they have been idle for the timeout).
int64_t liveWorkerCount();
// How long an idle worker waits for work before it ends (30 s; tests set less).
std::chrono::milliseconds idleWorkerTimeout();
void setIdleWorkerTimeout(std::chrono::milliseconds timeout);

// Calls body(begin, end) over [0, count) in chunks of at least `grain` items.
void parallelFor(int64_t count, int64_t grain, const std::function<void(int64_t begin, int64_t end)>& body);

}  // namespace ostinel::array
