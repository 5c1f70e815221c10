// The fixture of the host runtime's own tests: a runtime configured afresh
// for every test, its log in a directory of the test's own, and real
// conversations on loopback sockets whose far end the test holds.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/host_services.h"
#include "platform/ostrin/host_config.h"
#include "platform/ostrin/host_runtime.h"
#include "tests/support/loopback_peer.h"

namespace runtime_test {

using loopback::BigEndianCount;
using loopback::Bytes;
using loopback::FileLines;
using loopback::Join;
using loopback::ReceiveExactly;
using loopback::SendAll;
using loopback::Text;

// One conversation: the host's record and the peer's socket.
struct Connection {
    std::shared_ptr<ostrin::HostConversation> conversation;
    ConversationContext *context = nullptr;
    int peer = -1;
};

class RuntimeTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Configures the runtime: two endpoints (CTG1 type 2, ISC1 type 1), a
    // log in the test's directory, and whatever change makes of it.
    void Configure(const std::function<void(ostrin::HostConfig &)> &change = {});

    // A conversation of the endpoint (1 CTG1, 2 ISC1) on a loopback socket.
    Connection Connect(uint32_t endpointId = 1);
    void Release(Connection &connection);
    // The host ends the conversation as ostrin-host does, on this thread,
    // and lets go of it, so its socket closes; the peer's socket stays open
    // until the test ends.
    void EndByHost(Connection &connection);

    std::string Path(const std::string &name) const { return directory_ + "/" + name; }
    std::vector<std::string> LogLines() const;

    ostrin::Runtime &runtime = ostrin::Runtime::Instance();
    ostrin::HostConfig config;

private:
    void OpenPeerListener();

    std::string directory_;
    int listener_ = -1;
    std::vector<Connection> connections_;
};

} // namespace runtime_test
