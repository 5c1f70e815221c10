// The serving part of ostrin-host: listeners, one thread per conversation,
// outbound conversations, and the signals an operator sends.
//
// One control thread does everything but the conversations: it accepts, it
// reaps conversation threads that have ended, and it takes SIGHUP (reopen
// the log and the trace files, re-read the configuration and apply what can
// change while running, then request 4) and SIGTERM or
// SIGINT (stop accepting, end waiting receives, wait for every conversation
// to end). A second SIGTERM or SIGINT while conversations are still ending
// gives up on them and exits 1.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "host/host_services.h"
#include "platform/ostrin/host_config.h"
#include "platform/ostrin/host_runtime.h"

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

private:
    struct Listener {
        HostEndpoint *endpoint;
        int socket;
        uint16_t port;
    };

    bool BlockSignals();
    bool BindListeners();
    bool StartGateways();
    bool WriteReadyFile(const std::string &path) const;
    void StartOutbound();
    void Serve();
    void AcceptAll(const Listener &listener);
    void StartThread(HostEndpoint &endpoint, std::shared_ptr<HostConversation> conversation);
    void Finished();
    void Reap();
    void Reload();
    void AnnounceConfiguration();
    int AnnounceWait() const;
    void StopAccepting();
    bool TakeSignal(bool &stop);
    int WaitForConversations();

    std::string configPath_;
    ConnectorMainFunction connectorMain_;
    std::vector<Listener> listeners_;
    int signals_ = -1;
    int reapEvent_ = -1;
    bool acceptPaused_ = false;
    // The connector stamps a configuration change with the second it comes
    // in, and a conversation re-reads its settings only when the stamp
    // moves: a change in the same second as the last stamp is announced
    // once that second is over.
    time_t lastStamp_ = 0;
    std::string announcePending_; // the source re-read, until request 4 is made

    std::mutex threadsLock_;
    std::set<pthread_t> running_;
    std::vector<pthread_t> finished_;
};

} // namespace ostrin
