// The host's notices to systemd, through libsystemd's sd_notify.
#include "platform/ostrin/service_notice.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace ostrin {

namespace {

using Clock = std::chrono::steady_clock;

struct ServiceNotice {
    // Stays false until StartServiceNotice runs, so a notice asked for before that is dropped.
    bool notifying = false; // NOTIFY_SOCKET is set
    bool stopping = false;
    std::chrono::microseconds watchdogEvery{0}; // half the watchdog's period; 0: none
    Clock::time_point watchdogDue{};
};

ServiceNotice &Notice()
{
    // Built on the first call and kept for the life of the process, with no lock around its
    // fields.
    static ServiceNotice notice;
    return notice;
}

void Send(const std::string &state)
{
    // The 0 leaves NOTIFY_SOCKET in the environment for the next notice. The result is ignored, so
    // a notice that can't be delivered doesn't stop the host.
    sd_notify(0, state.c_str());
}

} // namespace

void StartServiceNotice()
{
    ServiceNotice &notice = Notice();
    notice.notifying = std::getenv("NOTIFY_SOCKET") != nullptr;
    uint64_t period = 0;
    if (notice.notifying && sd_watchdog_enabled(0, &period) > 0 && period > 0) {
        // At least 1, since a period of 1 would halve to 0, which means no watchdog here.
        notice.watchdogEvery = std::chrono::microseconds(std::max<uint64_t>(period / 2, 1));
        // Due at once: the first TendWatchdog sends a keep-alive without waiting half a period.
        notice.watchdogDue = Clock::now();
    }
}

void NotifyReady(const std::string &status)
{
    ServiceNotice &notice = Notice();
    if (!notice.notifying)
        return;
    Send(notice.stopping ? "STATUS=" + status : "READY=1\nSTATUS=" + status);
}

// systemd 253 and later want the moment of the reload with it, on the
// monotonic clock.
void NotifyReloading()
{
    ServiceNotice &notice = Notice();
    if (!notice.notifying || notice.stopping)
        return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t microseconds =
        static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
    Send("RELOADING=1\nSTATUS=re-reading the configuration\nMONOTONIC_USEC=" + std::to_string(microseconds));
}

void NotifyStopping(const std::string &status)
{
    ServiceNotice &notice = Notice();
    if (!notice.notifying)
        return;
    Send(notice.stopping ? "STATUS=" + status : "STOPPING=1\nSTATUS=" + status);
    notice.stopping = true;
}

int WatchdogWait()
{
    const ServiceNotice &notice = Notice();
    if (notice.watchdogEvery.count() == 0)
        return -1;
    // Rounded up: with 0.4 ms left this gives 1. Rounding down would give 0, and a caller waiting
    // that long would spin until the keep-alive fell due.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(notice.watchdogDue - Clock::now());
    // An overdue keep-alive gives 0, because a negative wait would read as no watchdog.
    return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

void TendWatchdog()
{
    ServiceNotice &notice = Notice();
    if (notice.watchdogEvery.count() == 0 || Clock::now() < notice.watchdogDue)
        return;
    Send("WATCHDOG=1");
    // Counted from now and not from the missed moment, so a late round sends one keep-alive, not a
    // burst to catch up.
    notice.watchdogDue = Clock::now() + notice.watchdogEvery;
}

} // namespace ostrin
