// What a TLS side of a connection is made of: the host's listeners and
// outbound endpoints, and ctgcall, each fill one from their own settings.
//
// A server (a listener) shows its certificate and, as verify asks, asks for
// the client's and checks it against ca. A client (an outbound endpoint,
// ctgcall) checks the server's certificate against ca (or the system's
// store when ca is empty) and the server name, as verify asks, and shows its
// own certificate when it has one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tls {

enum class Role { Server, Client };

// none: no peer certificate is asked for or checked; optional: one shown is
// checked, none is accepted; require: one must be shown and pass.
enum class Verify { None, Optional, Require };

struct Settings {
    std::string cert; // PEM: the certificate, then the chain up to the CA
    std::string key;  // PEM: its private key
    std::string ca;   // PEM: the authorities a peer's certificate must come from
    Verify verify = Verify::None;
    int minVersion = 0; // a TLS version number (0x0303 for 1.2); 0: 1.2
    std::string ciphers;      // TLS 1.2: OpenSSL's cipher list syntax; empty: defaultCiphers
    std::string ciphersuites; // TLS 1.3: OpenSSL's syntax; empty: OpenSSL's own
    std::string serverName;   // client: the name sent and the name the server's certificate must carry
};

// Forward secrecy and authenticated encryption only.
inline constexpr const char *defaultCiphers = "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL";

// "1.2" and "1.3", as a configuration writes them; nullopt for anything else.
std::optional<int> ParseVersion(std::string_view text);
// "none", "optional", "require".
std::optional<Verify> ParseVerify(std::string_view text);

} // namespace tls
