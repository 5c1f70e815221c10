// What the host tells systemd when it runs as a Type=notify service: ready
// once every listener is bound and every gateway started, reloading and
// ready again around a SIGHUP, stopping from the first moment of the
// shutdown (a drain's start, when there is one), a status line an operator
// reads in `systemctl status`, and the watchdog's keep-alive while the
// control thread goes round its loop.
//
// Only the control thread calls these. Without NOTIFY_SOCKET in the
// environment (not started by systemd) each is a test of one flag.
#pragma once

#include <string>

namespace ostrin {

// Reads the environment systemd gave: the notify socket, and the
// watchdog's period when it wants one for this process.
void StartServiceNotice();

// READY=1, with the status.
void NotifyReady(const std::string &status);
// RELOADING=1 before a reload, then NotifyReady after it; while the host
// stops, only the status changes.
void NotifyReloading();
// STOPPING=1, with the status; once only.
void NotifyStopping(const std::string &status);

// Milliseconds until the watchdog wants its next keep-alive; -1 without a
// watchdog.
int WatchdogWait();
// WATCHDOG=1 when it is due: every half of the watchdog's period.
void TendWatchdog();

} // namespace ostrin
