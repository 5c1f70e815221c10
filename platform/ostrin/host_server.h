// The serving part of ostrin-host: listeners, one thread per conversation,
// outbound conversations, and the signals an operator sends.
//
// One control thread does everything but the conversations: it accepts, it
// reaps conversation threads that have ended, and it takes SIGHUP (reopen
// the log, the access log and the trace files, re-read the configuration and
// apply what can change while running, then request 4), SIGUSR1 (the
// statistics' summary to the log; the shutdown writes it too) and SIGTERM or
// SIGINT (stop accepting, end waiting receives, wait for every conversation
// to end). A second SIGTERM or SIGINT while conversations are still ending
// gives up on them and exits 1.
//
// With drain_seconds, SIGTERM or SIGINT first drains: the host answers
// /readyz 503 at once, so a load balancer sends new conversations elsewhere,
// and goes on accepting and serving for that long, so those it still sends
// meanwhile are served too; then it stops as above. A second SIGTERM or
// SIGINT ends the drain at once; SIGHUP still reloads, and a reload's
// drain_seconds moves the drain's end (counted from its start).
//
// An outbound endpoint's thread connects, and after a failed try logs it and
// tries again, waiting 1 s, then twice as long each time up to 60 s; the
// host's shutdown ends the wait at once. At the shutdown the log names each
// conversation still running, with its peer and how long it has run.
//
// The control thread never waits for a thread to be created: it hands each
// conversation to a conversation thread that stands ready, through a queue.
// The maker thread creates conversation threads ahead of need, keeping a few
// spare ready; a thread whose conversation has ended waits for the next one,
// or ends when enough others stand ready. When the host stops accepting, the
// ready threads and the maker end, and each busy one once its conversation has.
#pragma once

#include <pthread.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/host_services.h"
#include "platform/ostrin/host_config.h"
#include "platform/ostrin/host_runtime.h"
#include "platform/ostrin/log_limiter.h"
#include "platform/ostrin/metrics_listener.h"

namespace ostrin {

using ConnectorMainFunction = int32_t (*)(uint32_t request, ConversationContext *context);

class HostServer {
public:
    // configPath empty: the configuration is the built-in one.
    HostServer(std::string configPath, ConnectorMainFunction connectorMain);
    HostServer(const HostServer &) = delete;
    HostServer &operator=(const HostServer &) = delete;
    ~HostServer();

    // Binds, starts the gateways, writes the ready file, serves until told
    // to stop. The exit status: 0 after a clean stop, 1 when start-up failed.
    int Run(const std::string &readyFile);

    // Runs one conversation on the calling thread (a conversation thread).
    void Converse(HostEndpoint &endpoint, std::shared_ptr<HostConversation> conversation);
    // The life of a conversation thread, and of the maker of them.
    void ServeConversations();
    void MakeThreads();

private:
    // Why the host did not serve a connection: each cause's lines are
    // limited on their own, per listener.
    enum Refusal : size_t { RefusedByAllow, OverMaxConversations, OverPerPeer, AcceptPaused, RefusedProxySender,
                            refusals };

    struct Listener {
        HostEndpoint *endpoint;
        int socket;
        uint16_t port;
        std::array<LogLimiter, refusals> limiters;
    };

    bool BlockSignals();
    bool StartMetrics();
    void SetReady(bool ready); // what the metrics listener's /readyz answers
    void SetDraining(bool draining);
    bool BindListeners();
    bool StartGateways();
    bool WriteReadyFile() const;
    void ShowOutbound(const HostEndpoint &endpoint, bool connected);
    void StartOutbound();
    void Serve();
    void AcceptAll(Listener &listener);
    bool Refuse(Listener &listener, int socket, const sockaddr_storage &peer);
    void LogRefusal(Listener &listener, Refusal cause, const char *format, ...) QX_PRINTF_FORMAT(4, 5);
    void LogLeftOut(bool all);
    int LeftOutWait() const;
    void LogUnserved() const;
    bool StartMaker();
    int CreateThread(void *(*body)(void *));
    size_t ThreadsWanted() const;
    void StartThread(HostEndpoint &endpoint, std::shared_ptr<HostConversation> conversation);
    void EndThreads();
    void ConversationEnded();
    void Finished();
    void Reap();
    void Reload();
    void AnnounceConfiguration();
    int AnnounceWait() const;
    int PollWait() const;
    void StopAccepting();
    bool TakeSignal(bool &stop);
    bool Drain();
    int DrainWait() const;
    void JoinThreadsOnTheirWayOut();
    int WaitForConversations();

    std::string configPath_;
    ConnectorMainFunction connectorMain_;
    std::vector<Listener> listeners_;
    int signals_ = -1;
    int reapEvent_ = -1;
    bool acceptPaused_ = false;
    int stopSignal_ = 0; // the last SIGTERM or SIGINT taken
    // When the drain began, while it runs.
    std::optional<std::chrono::steady_clock::time_point> drainBegan_;
    // The connector stamps a configuration change with the second it comes
    // in, and a conversation re-reads its settings only when the stamp
    // moves: a change in the same second as the last stamp is announced
    // once that second is over.
    time_t lastStamp_ = 0;
    std::string announcePending_; // the source re-read, until request 4 is made

    // The ready file and the ports it lists, by endpoint: outbound
    // conversation threads rewrite it as they connect and end.
    std::mutex readyLock_;
    std::string readyFile_;
    std::map<const HostEndpoint *, uint16_t> readyPorts_;

    // The host's HTTP listener for statistics, health and readiness, when
    // [host] metrics names one.
    std::unique_ptr<MetricsListener> metrics_;

    // Every thread started from here (the maker and the conversation
    // threads), until it has been reaped; the maker holds the lock while it
    // creates one, so a thread is listed before it can end.
    std::mutex threadsLock_;
    std::set<pthread_t> running_;
    std::mutex finishedLock_;
    std::vector<pthread_t> finished_;

    // Conversations handed to the conversation threads, and those threads'
    // standing; the control thread takes this lock, never threadsLock_, to
    // hand one over.
    struct Handed {
        HostEndpoint *endpoint;
        std::shared_ptr<HostConversation> conversation; // null: outbound, connect first
    };
    std::mutex handLock_;
    std::condition_variable handedOver_; // a conversation is queued, or the threads end
    std::condition_variable wanted_;     // the maker's: a thread is wanted, or the threads end
    std::deque<Handed> handed_;
    size_t ready_ = 0;    // conversation threads waiting for a conversation
    size_t starting_ = 0; // created, not yet waiting
    bool makerFailed_ = false; // the last creation failed: no spares until a conversation is handed over
    bool threadsEnding_ = false;
};

} // namespace ostrin
