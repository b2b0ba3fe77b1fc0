#pragma once
// What the benches that listen through a private sound server share: running the event loop for
// a while, this process's threads, and the level of one tone in a recording.

#include "SoundServer.h"

#include <QEventLoop>
#include <QTimer>

#include <dirent.h>
#include <sys/types.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <set>
#include <vector>

namespace ostinel::testing {

// Runs the event loop (the engine's timers and queued calls) for `seconds`, sleeping between.
inline void pump(double seconds) {
    QEventLoop loop;
    QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
}

// This process's threads.
inline std::set<pid_t> threadIds() {
    std::set<pid_t> ids;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* e = readdir(tasks))
            if (e->d_name[0] != '.') ids.insert(pid_t(std::atoi(e->d_name)));
        closedir(tasks);
    }
    return ids;
}

// The level of `hz` on the left channel of interleaved `stereo` over 10 ms centred on `at` (the
// window holds whole periods of the tones used here, 400 and 600 Hz).
inline double levelAt(const std::vector<float>& stereo, std::int64_t at, double hz) {
    constexpr double rate = SoundServer::sampleRate;
    const auto n = std::int64_t(0.01 * rate);
    double re = 0.0, im = 0.0;
    for (std::int64_t k = 0; k < n; ++k) {
        const double phase = 2.0 * std::numbers::pi * hz * double(k) / rate;
        const double x = stereo[2 * std::size_t(at - n / 2 + k)];
        re += x * std::cos(phase);
        im += x * std::sin(phase);
    }
    return 2.0 * std::hypot(re, im) / double(n);
}

}  // namespace ostinel::testing
