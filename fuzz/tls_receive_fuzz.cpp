// The host's TLS receive path on random input, as a TLS listener's
// conversation meets it: the bytes a peer sends for its handshake, raw
// records after a real handshake, and any bytes as a CTG or ISC
// conversation's application data, through the host's own receive.
//
// The input's first byte picks what its rest is, the second the
// conversation's kind and the size of the pieces application data is
// written in.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "fuzz/fuzz_targets.h"
#include "platform/ostrin/host_config.h"
#include "platform/ostrin/host_runtime.h"
#include "platform/ostrin/tls_conversation.h"
#include "tests/support/tls_pair.h"

namespace fuzzing {

namespace {

enum Rest : uint8_t { HandshakeBytes, RawRecords, ApplicationData, rests };

// Most bytes of an input: all of them fit in the socket pair's buffers, so
// the peer's side never waits for the host's.
constexpr size_t mostBytes = 64 * 1024;

// The runtime, configured once: both endpoints over TLS with a certificate
// of the target's own, the log in a folder of its own.
struct TlsHost {
    std::shared_ptr<tls::Context> client; // the peer's side: checks nothing
    std::string error;
};

TlsHost &Host()
{
    static TlsHost &host = *[] {
        auto *made = new TlsHost;
        static char folder[] = "/tmp/tls-receive-fuzz-XXXXXX";
        if (mkdtemp(folder) == nullptr) {
            made->error = "no folder for the certificate";
            return made;
        }
        std::atexit([] { std::filesystem::remove_all(folder); });
        const tlstest::PemFiles files = tlstest::MakeSelfSigned(folder);
        ostrin::ConfigResult built = ostrin::BuiltInConfig();
        ostrin::HostConfig config = *built.config;
        config.log = std::string(folder) + "/host.log";
        for (ostrin::EndpointConfig &endpoint : config.endpoints) {
            endpoint.listen = "127.0.0.1:0";
            ostrin::EndpointTls &tls = endpoint.tls.emplace();
            tls.settings.cert = files.cert;
            tls.settings.key = files.key;
            tls.context = tls::Context::Make(tls::Role::Server, tls.settings, made->error);
        }
        if (made->error.empty())
            made->error = ostrin::Runtime::Instance().Configure(config);
        made->client = tls::Context::Make(tls::Role::Client, tls::Settings{}, made->error);
        return made;
    }();
    return host;
}

// The peer: its handshake (unless the rest is the handshake's bytes), the
// rest as it is or as application data, then the end of its stream.
void Peer(int socket, Rest rest, size_t piece, const uint8_t *data, size_t size)
{
    std::unique_ptr<tls::Session> session;
    if (rest != HandshakeBytes) {
        std::string error;
        session = tls::Session::Make(Host().client, socket, error);
        if (session == nullptr || session->Handshake(std::chrono::steady_clock::now() + std::chrono::seconds(30), -1,
                                                     error) != tls::Failure::None) {
            shutdown(socket, SHUT_WR);
            return;
        }
    }
    for (size_t sent = 0; sent < size;) {
        const size_t step = std::min(piece, size - sent);
        const ssize_t written = rest == ApplicationData ? session->Write(data + sent, step)
                                                        : send(socket, data + sent, step, MSG_NOSIGNAL);
        if (written <= 0)
            break;
        sent += static_cast<size_t>(written);
    }
    if (session != nullptr && rest == ApplicationData)
        session->Close();
    shutdown(socket, SHUT_WR);
}

// Receives as the connector would, taking every byte each time, until the
// receive ends; what went wrong, if anything did.
std::string ReceiveAll(ostrin::HostConversation &conversation)
{
    ConversationContext &context = conversation.context;
    for (int round = 0; round < 100000; ++round) {
        const int32_t result = round == 0 ? QxInitialReceive(&context) : QxReceiveAdditionalData(&context, 0);
        if (context.receivedLength > conversation.receiveCapacity)
            return "the receive says it holds more than its buffer";
        if (result == ResultCommsError) {
            char text[80];
            QxXnlErrorText(0, &context, text, sizeof text);
        }
        if (result != ResultOk)
            return {};
        context.receivedLength = 0;
    }
    return "the receive never ended";
}

} // namespace

std::string TlsReceive(const uint8_t *data, size_t size)
{
    if (size < 2 || size > mostBytes)
        return {};
    TlsHost &host = Host();
    if (!host.error.empty())
        return "the host cannot be set up: " + host.error;
    const auto rest = static_cast<Rest>(data[0] % rests);
    const uint32_t endpointId = 1 + (data[1] & 1u);
    const size_t piece = 1 + (data[1] >> 1) * 64;
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0)
        return {};
    sockaddr_storage peer{};
    auto &v4 = reinterpret_cast<sockaddr_in &>(peer);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ostrin::Runtime &runtime = ostrin::Runtime::Instance();
    std::shared_ptr<ostrin::HostConversation> conversation =
        runtime.Admit(*runtime.Endpoint(endpointId), sockets[0], DirectionInbound, peer);
    std::thread peerSide(Peer, sockets[1], rest, piece, data + 2, size - 2);
    std::string problem;
    if (conversation != nullptr && ostrin::AcceptTls(*conversation))
        problem = ReceiveAll(*conversation);
    if (conversation != nullptr)
        runtime.Release(conversation, false);
    peerSide.join();
    close(sockets[1]);
    return problem;
}

} // namespace fuzzing
