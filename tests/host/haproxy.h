// HAProxy in front of a host, as operators run it: TCP mode, one server
// line naming the host's listener and how the PROXY header is sent
// (send-proxy, send-proxy-v2). Its frontend is a listening socket of the
// test's own on 127.0.0.1, handed over as descriptor 3 (bind fd@3): a
// client's connection waits in its backlog until HAProxy takes it, so
// nothing waits for HAProxy to start. HAProxy connects to the host from
// 127.0.0.2 (its server line's source), so the balancer's address is never
// the client's.
#pragma once

#include <cstdint>
#include <string>

#include "tests/e2e/child_process.h"
#include "tests/host/host_process.h"

namespace host_test {

// The address HAProxy's connections to the host come from.
inline constexpr const char *haproxySource = "127.0.0.2";

class Haproxy {
public:
    // serverOptions: what the server line adds, "send-proxy-v2" for one.
    Haproxy(const HostProcess &host, uint16_t hostPort, const std::string &serverOptions);
    Haproxy(const Haproxy &) = delete;
    Haproxy &operator=(const Haproxy &) = delete;
    ~Haproxy();
    uint16_t Port() const { return port_; }

private:
    e2e::ChildProcess child_;
    int listening_ = -1;
    uint16_t port_ = 0;
};

// A connection to 127.0.0.1:port from the given loopback address, with
// TCP_NODELAY.
int ConnectFrom(const char *from, uint16_t port);

} // namespace host_test
