// TLS sessions of the tests' own making: a key and a certificate for
// "localhost", made in the process with OpenSSL and written as PEM files
// into a folder of the test's, and a server and a client session over the
// two ends of a socket pair.
#pragma once

#include <memory>
#include <string>

#include "platform/tls/tls_session.h"

namespace tlstest {

struct PemFiles {
    std::string cert;
    std::string key;
};

// A self-signed EC certificate for CN=localhost (DNS:localhost), valid from
// now for a day, and its key, as cert.pem and key.pem under folder.
PemFiles MakeSelfSigned(const std::string &folder);

// Both sessions over a socket pair, the handshake not begun: the server's
// from files, the client's checking nothing.
struct SessionPair {
    explicit SessionPair(const PemFiles &files);
    SessionPair(const SessionPair &) = delete;
    SessionPair &operator=(const SessionPair &) = delete;
    int serverSocket = -1;
    int clientSocket = -1;
    std::unique_ptr<tls::Session> server;
    std::unique_ptr<tls::Session> client;
    ~SessionPair();
};

// Runs both handshakes to their end, the client's on a thread of its own;
// true when both completed.
bool ShakeHands(SessionPair &pair);

} // namespace tlstest
