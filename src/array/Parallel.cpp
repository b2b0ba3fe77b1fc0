#include "array/Parallel.h"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ostinel::array {

namespace {

thread_local bool insideParallelLoop = false;

// Waiting threads spin this long before they block: the networks issue op after op with short
// serial gaps between them, and a futex sleep and wake-up per op (tens of microseconds each, more
// in a virtual machine) cost more than the spinning. Measured on a separation, spinning 40 µs
// instead of 1 ms left about 8 % of its time to wake-ups.
constexpr auto kSpinTime = std::chrono::milliseconds(1);

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// Spins until done() or kSpinTime has passed; reads the clock once per 64 pauses.
template <typename Done> bool spinUntil(Done done) {
    const auto until = std::chrono::steady_clock::now() + kSpinTime;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (done()) return true;
            cpuRelax();
        }
        if (std::chrono::steady_clock::now() >= until) return done();
    }
}

// One thread per core this process may run on (taskset and cgroup CPU sets count, not the cores
// of the whole machine). OSTINEL_ARRAY_WORKERS=n asks for n threads instead, up to that many
// cores; benchmarks use it to measure smaller machines.
int64_t configuredThreadCount() {
    int64_t cores = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) cores = CPU_COUNT(&set);
    if (cores <= 0) cores = static_cast<int64_t>(std::thread::hardware_concurrency());
    cores = std::max<int64_t>(1, cores);
    if (const char* asked = std::getenv("OSTINEL_ARRAY_WORKERS")) {
        char* end = nullptr;
        const long value = std::strtol(asked, &end, 10);
        if (end != asked && *end == '\0' && value >= 1) return std::min<int64_t>(cores, value);
    }
    return cores;
}

// One job at a time: the submitting thread takes chunks too, so a loop never waits for an idle
// worker to wake. Concurrent submitters queue on `submitMutex`.
class Pool {
public:
    Pool() {
        // OpenBLAS runs inside our loops, one thread per call: its own threads would double the
        // thread count and make the two schedulers fight over the cores.
        openblas_set_num_threads(1);
        threadCount_ = configuredThreadCount();
    }

    ~Pool() {
        std::unique_lock<std::mutex> lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
        retired_.wait(lock, [this] { return liveWorkers_ == 0; });
    }

    int64_t threadCount() const { return threadCount_; }
    int64_t liveWorkers() {
        std::lock_guard<std::mutex> lock(mutex_);
        return liveWorkers_;
    }
    std::chrono::milliseconds idleTimeout() {
        std::lock_guard<std::mutex> lock(mutex_);
        return idleTimeout_;
    }
    void setIdleTimeout(std::chrono::milliseconds timeout) {
        std::lock_guard<std::mutex> lock(mutex_);
        idleTimeout_ = timeout;
        wake_.notify_all();  // waiting workers take the new timeout
    }

    void execute(int64_t chunks, const std::function<void(int64_t)>& chunkBody) {
        std::lock_guard<std::mutex> submit(submitMutex_);
        bool anyAsleep;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            body_ = &chunkBody;
            chunkCount_ = chunks;
            nextChunk_ = 0;
            pending_.store(chunks);
            error_ = nullptr;
            ++generation_;
            published_.store(generation_, std::memory_order_release);
            anyAsleep = sleepers_ > 0;
            // Workers that ended while idle come back for the work (a worker that ends does so
            // under this lock, before it could see this generation, so none is counted twice).
            while (liveWorkers_ < threadCount_ - 1) {
                ++liveWorkers_;
                std::thread([this, seen = generation_ - 1] { run(seen); }).detach();
            }
        }
        // Spinning workers see the new generation by themselves; only sleepers need a wake-up.
        if (anyAsleep) wake_.notify_all();
        work();
        spinUntil([this] { return pending_.load(std::memory_order_acquire) == 0; });
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return pending_.load() == 0; });
        body_ = nullptr;
        if (error_) {
            std::exception_ptr e = error_;
            error_ = nullptr;
            std::rethrow_exception(e);
        }
    }

private:
    void run(uint64_t seen) {
        insideParallelLoop = true;
        // Long jobs (a split) run beside playback: below the desktop's interactive work, so they
        // take the spare cores and never the sound's (lowering our own priority always works).
        setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
        for (;;) {
            spinUntil([&] { return published_.load(std::memory_order_acquire) != seen; });
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ++sleepers_;
                const auto ready = [&] { return stopping_ || (generation_ != seen && nextChunk_ < chunkCount_); };
                // Idle for the timeout since its last work, the thread ends (a new timeout is
                // taken at once: setting it wakes the waiting workers).
                const auto idleSince = std::chrono::steady_clock::now();
                while (!ready()) {
                    const auto until = idleSince + idleTimeout_;
                    if (std::chrono::steady_clock::now() >= until) break;
                    wake_.wait_until(lock, until);
                }
                --sleepers_;
                if (stopping_ || !ready()) {
                    retire(lock);
                    return;
                }
                seen = generation_;
            }
            work();
        }
    }

    // Under the lock: the worker is gone. The last one hands the memory the work freed back to
    // the system (a split leaves hundreds of megabytes in the allocator's free lists).
    void retire(std::unique_lock<std::mutex>& lock) {
        const bool last = --liveWorkers_ == 0;
        const bool stopping = stopping_;
        retired_.notify_all();
        lock.unlock();
        if (last && !stopping) malloc_trim(0);
    }

    void work() {
        const bool wasInside = insideParallelLoop;
        insideParallelLoop = true;
        for (;;) {
            int64_t chunk;
            const std::function<void(int64_t)>* body;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (nextChunk_ >= chunkCount_) break;
                chunk = nextChunk_++;
                body = body_;
            }
            try {
                (*body)(chunk);
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!error_) error_ = std::current_exception();
            }
            if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                // Under the lock, so the submitter cannot miss this between its check and its wait.
                std::lock_guard<std::mutex> lock(mutex_);
                done_.notify_all();
            }
        }
        insideParallelLoop = wasInside;
    }

    int64_t threadCount_ = 1;
    int64_t liveWorkers_ = 0;
    std::chrono::milliseconds idleTimeout_{std::chrono::seconds(30)};
    std::condition_variable retired_;
    std::mutex submitMutex_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::function<void(int64_t)>* body_ = nullptr;
    int64_t chunkCount_ = 0;
    int64_t nextChunk_ = 0;
    std::atomic<int64_t> pending_{0};
    uint64_t generation_ = 0;
    std::atomic<uint64_t> published_{0};
    int64_t sleepers_ = 0;
    bool stopping_ = false;
    std::exception_ptr error_;
};

Pool& pool() {
    // Never destroyed: arrays computed in other objects' destructors at exit still find it, and
    // the blocked workers simply end with the process.
    static Pool* instance = new Pool();
    return *instance;
}

}  // namespace

int64_t workerCount() { return pool().threadCount(); }
int64_t liveWorkerCount() { return pool().liveWorkers(); }
std::chrono::milliseconds idleWorkerTimeout() { return pool().idleTimeout(); }
void setIdleWorkerTimeout(std::chrono::milliseconds timeout) { pool().setIdleTimeout(timeout); }

void parallelFor(int64_t count, int64_t grain, const std::function<void(int64_t, int64_t)>& body) {
    if (count <= 0) return;
    grain = std::max<int64_t>(1, grain);
    Pool& p = pool();
    const int64_t threads = p.threadCount();
    if (insideParallelLoop || threads == 1 || count <= grain) {
        body(0, count);
        return;
    }
    // A few chunks per thread balance uneven work without much scheduling overhead.
    int64_t chunks = std::min<int64_t>((count + grain - 1) / grain, threads * 4);
    chunks = std::max<int64_t>(1, chunks);
    const int64_t per = (count + chunks - 1) / chunks;
    chunks = (count + per - 1) / per;
    std::function<void(int64_t)> chunkBody = [&](int64_t c) {
        const int64_t begin = c * per;
        const int64_t end = std::min(count, begin + per);
        if (begin < end) body(begin, end);
    };
    p.execute(chunks, chunkBody);
}

}  // namespace ostinel::array
