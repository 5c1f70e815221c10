// A loopback peer of the tests' own that plays canned replies to ctgcall's
// conversation code: it accepts connections on 127.0.0.1, and for each one
// runs the test's script on the connected socket. Every wait it makes is
// bounded, so it ends by itself.
#pragma once

#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace ctgcalltest {

using Bytes = std::vector<uint8_t>;

class CannedPeer {
public:
    // script(socket, index): what the peer does on its index-th connection.
    CannedPeer(size_t connections, std::function<void(int socket, size_t index)> script);
    ~CannedPeer();
    uint16_t Port() const { return port_; }

    // Helpers for scripts.
    static Bytes ReadCtgPacket(int socket);   // empty when the client closed or went quiet
    static Bytes ReadP2PMessage(int socket);  // the message without its count
    static void Write(int socket, const Bytes &bytes, bool byteByByte = false);
    static bool ClientClosed(int socket);     // waits for the client to close its end

private:
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

} // namespace ctgcalltest
