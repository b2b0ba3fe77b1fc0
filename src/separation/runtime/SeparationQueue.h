#pragma once
// The one serial worker of the process on which separations run ("com.demucs.separation").
// Every separator shares it, so two separations never run at the same time and a second one
// waits for the first. Jobs run in submission order on a dedicated QThread, made on first use;
// `submit` may be called from any thread and returns at once. A job must not throw (the
// separator's jobs catch everything and post their outcome to the main thread).
// At application shutdown the worker finishes the job it is running, drops the rest and stops.

#include <functional>

namespace ostinel {

class SeparationQueue {
public:
    static constexpr const char* label = "com.demucs.separation";

    static void submit(std::function<void()> job);
    /// true when called from a job on the worker.
    static bool isWorkerThread();
};

}  // namespace ostinel
