#include "platform/audio/AudioOutputDevice.h"

#include "platform/audio/HostClock.h"
#include "platform/audio/NullOutputDevice.h"
#include "platform/audio/PortAudioOutputDevice.h"
#include "platform/audio/PulseAudioOutputDevice.h"
#include "platform/Console.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <string>

namespace ostinel {

std::uint64_t AudioOutputDevice::currentHostTime() const noexcept { return HostClock::now(); }

void IdleWait::wake() noexcept {
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    condition_.notify_one();
}

bool IdleWait::wait(double timeoutSeconds) {
    std::unique_lock lock(mutex_);
    const bool woken = condition_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), [this] { return woken_; });
    woken_ = false;
    return woken;
}

void IdleWait::clear() noexcept {
    std::lock_guard lock(mutex_);
    woken_ = false;
}

namespace {

constexpr int renderPriority = 10;
constexpr int renderNice = -11;

// Threads that run real-time under a CPU-time limit: at the limit's soft half the kernel warns,
// and they go back to normal scheduling instead of being killed at its hard end, which would take
// the musician's unsaved work with it. A render thread blocks every few milliseconds, so only one
// that runs away ever gets here.
std::array<std::atomic<pid_t>, 8> limitedThreads{};

extern "C" void onRealtimeTimeWarning(int) {
    for (std::atomic<pid_t>& slot : limitedThreads) {
        const pid_t thread = slot.load();
        if (thread <= 0) continue;
        sched_param normal{};
        sched_setscheduler(thread, SCHED_OTHER, &normal);
    }
}

// Forgets the thread when it ends, so that a later thread given its number is never touched.
struct LimitedThread {
    std::atomic<pid_t>* slot = nullptr;
    ~LimitedThread() {
        if (slot) slot->store(0);
    }
};

}  // namespace

bool limitRealtimeTime(rlim_t microseconds) noexcept {
    if (microseconds < 2) return false;
    thread_local LimitedThread registered;
    if (!registered.slot) {
        for (std::atomic<pid_t>& slot : limitedThreads) {
            pid_t empty = 0;
            if (slot.compare_exchange_strong(empty, static_cast<pid_t>(syscall(SYS_gettid)))) {
                registered.slot = &slot;
                break;
            }
        }
        if (!registered.slot) return false;
    }
    static const bool handled = [] {
        struct sigaction action {};
        action.sa_handler = onRealtimeTimeWarning;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        return sigaction(SIGXCPU, &action, nullptr) == 0;
    }();
    if (!handled) return false;
    rlimit limit{};
    limit.rlim_cur = microseconds / 2;
    limit.rlim_max = microseconds;
    return setrlimit(RLIMIT_RTTIME, &limit) == 0;
}

namespace {

// A desktop user is usually granted neither a real-time priority nor a raised nice value of
// their own; the system's RealtimeKit daemon grants both on request over the system bus (as it
// does for the sound server's own clients). It only serves a process that limits its real-time
// threads' CPU time, so that a runaway one cannot hang the machine.
bool askRealtimeKit(bool realtime) noexcept {
    try {
        QDBusConnection bus = QDBusConnection::systemBus();
        if (!bus.isConnected()) return false;
        const QString service = QStringLiteral("org.freedesktop.RealtimeKit1");
        const QString path = QStringLiteral("/org/freedesktop/RealtimeKit1");
        const auto property = [&](const char* name) -> std::optional<long long> {
            QDBusMessage get = QDBusMessage::createMethodCall(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                              QStringLiteral("Get"));
            get << service << QString::fromLatin1(name);
            const QDBusMessage reply = bus.call(get, QDBus::Block, 1000);
            if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
            bool ok = false;
            const long long value = qvariant_cast<QDBusVariant>(reply.arguments().front()).variant().toLongLong(&ok);
            return ok ? std::optional<long long>(value) : std::nullopt;
        };
        const auto thread = static_cast<quint64>(syscall(SYS_gettid));
        QDBusMessage call;
        if (realtime) {
            const std::optional<long long> highest = property("MaxRealtimePriority");
            if (!highest || *highest < 1) return false;
            const std::optional<long long> longest = property("RTTimeUSecMax");
            rlimit limit{};
            if (getrlimit(RLIMIT_RTTIME, &limit) != 0) return false;
            const rlim_t most = rlim_t(longest && *longest > 0 ? *longest : 200000);
            if (!limitRealtimeTime(std::min(most, limit.rlim_max))) return false;
            call = QDBusMessage::createMethodCall(service, path, service, QStringLiteral("MakeThreadRealtime"));
            call << thread << static_cast<quint32>(std::min<long long>(renderPriority, *highest));
        } else {
            const std::optional<long long> lowest = property("MinNiceLevel");
            if (!lowest || *lowest >= 0) return false;
            call = QDBusMessage::createMethodCall(service, path, service, QStringLiteral("MakeThreadHighPriority"));
            call << thread << static_cast<qint32>(std::max<long long>(renderNice, *lowest));
        }
        return bus.call(call, QDBus::Block, 1000).type() == QDBusMessage::ReplyMessage;
    } catch (...) {
        return false;
    }
}

}  // namespace

void raiseRenderThreadPriority() noexcept {
    // A modest real-time priority: above every normal thread, below the kernel's own. Threads
    // this one creates (a sound server client's own, for a stream opened again) inherit it when
    // it is taken here, not when RealtimeKit grants it (which resets it for them).
    sched_param parameter{};
    parameter.sched_priority = renderPriority;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameter) == 0) return;
    if (askRealtimeKit(true)) return;
    // Not permitted (no RLIMIT_RTPRIO, no RealtimeKit): a raised nice value still wins over busy
    // neighbours where RLIMIT_NICE or RealtimeKit allows it; otherwise we stay as we are, and say
    // so once.
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), renderNice) == 0) return;
    if (askRealtimeKit(false)) return;
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) {
        try {
            consoleLine(QStringLiteral("The sound plays at normal priority (the system grants no raised one): "
                                       "a busy machine may interrupt it."));
        } catch (...) {
        }
    }
}

namespace {
// Without a sound server or a sound card there is nothing for PortAudio to find; asking it
// anyway costs a second of probing and a screen of ALSA warnings on CI machines.
bool soundSystemPresent() {
    std::error_code error;
    if (std::filesystem::exists("/dev/snd", error)) return true;
    if (std::getenv("PULSE_SERVER")) return true;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) {
        const std::filesystem::path dir(runtime);
        if (std::filesystem::exists(dir / "pulse" / "native", error) || std::filesystem::exists(dir / "pipewire-0", error))
            return true;
    }
    return false;
}
}  // namespace

std::unique_ptr<AudioOutputDevice> AudioOutputDevice::makeDefault() {
    const char* forced = std::getenv("OSTINEL_AUDIO_OUTPUT");
    const std::string choice = forced ? forced : "";
    if (choice == "null" || !soundSystemPresent()) return std::make_unique<NullOutputDevice>();
    // The sound server's own protocol first: it keeps a desktop-sized buffer filled without the
    // ALSA plug-in's extra period layer in between. "portaudio" asks for the ALSA/JACK path.
    if (choice != "portaudio") {
        if (auto device = PulseAudioOutputDevice::openDefault()) return device;
    }
    if (auto device = PortAudioOutputDevice::openDefault()) return device;
    return std::make_unique<NullOutputDevice>();
}

}  // namespace ostinel
