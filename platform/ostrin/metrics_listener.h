// The host's own HTTP listener, for the operator's scraper and load balancer:
// GET /metrics answers the statistics exposition, GET /healthz "ok" while the
// process serves, GET /readyz 200 only while the host takes conversations
// (503 while it starts, after a failed start, while it drains, and once its
// shutdown begins).
//
// It runs on threads of its own (one accepting, one watching the requests
// as they arrive, a few answering), so neither a slow scraper nor a
// conversation holds the other, and a flood of checks or of idle connections
// makes no more of them. Only peers inside its allow list are answered; any
// other gets 403 and no statistics. A client has one request on its
// connection, a few seconds for it to arrive whole and a bound on what it
// sends, then a few seconds for each write of the answer and for the whole;
// only a whole request is given to an answering thread. A bounded number of
// connections are held while their requests arrive, the oldest let go for a
// newer one, so that however many idle connections a flood holds, a load
// balancer's fresh check is answered. Its threads run nicer than the
// conversations', so a flood of checks takes only what they leave.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ostrin/address_filter.h"

namespace httplib {
class Server;
}

namespace ostrin {

class MetricsListener {
public:
    MetricsListener();
    MetricsListener(const MetricsListener &) = delete;
    MetricsListener &operator=(const MetricsListener &) = delete;
    ~MetricsListener(); // stops and joins its threads

    // Binds the address ("host:port", port 0 picks a free one); empty on
    // success, else what went wrong.
    std::string Bind(const std::string &address);
    uint16_t Port() const { return port_; }
    // Serves on its own threads from now on, not yet ready.
    void Start();
    // Ends the serving and joins every thread of it.
    void Stop();

    void SetReady(bool ready) { ready_.store(ready); }
    // Not ready, and /readyz says why: the host drains before it stops.
    void SetDraining(bool draining) { draining_.store(draining); }
    // The peers served from now on (a reload's).
    void SetAllow(std::vector<AddressRange> allow);

private:
    bool Allowed(const std::string &address) const;
    void Route();

    std::unique_ptr<httplib::Server> server_;
    std::thread serving_;
    uint16_t port_ = 0;
    std::atomic<bool> ready_{false};
    std::atomic<bool> draining_{false};
    std::atomic<bool> ended_{false}; // the accepting loop has returned
    mutable std::mutex allowLock_;
    std::vector<AddressRange> allow_;
};

} // namespace ostrin
