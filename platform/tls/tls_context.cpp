// Building an SSL_CTX from the settings: every file is loaded and checked
// here, so a fault is found at start or at the reload, never at a peer's
// connection.
#include "platform/tls/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <string_view>

namespace tls {

namespace {

// OpenSSL's reason for the failure on this thread: the first error queued,
// the cause, not what the calls above it made of it; the queue emptied.
std::string LastReason()
{
    unsigned long code = ERR_peek_error();
    std::string reason;
    if (code != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        // "error:0A000086:SSL routines::certificate verify failed": the part
        // after the library's name says it.
        std::string_view view(text);
        const size_t routines = view.find("::");
        reason = routines != std::string_view::npos ? std::string(view.substr(routines + 2)) : std::string(view);
    }
    ERR_clear_error();
    return reason.empty() ? "unknown reason" : reason;
}

bool Fail(std::string &error, const std::string &what)
{
    error = what + ": " + LastReason();
    return false;
}

bool LoadIdentity(SSL_CTX *native, const Settings &settings, std::string &error)
{
    if (settings.cert.empty())
        return true;
    if (SSL_CTX_use_certificate_chain_file(native, settings.cert.c_str()) != 1)
        return Fail(error, "cannot load the certificate " + settings.cert);
    if (SSL_CTX_use_PrivateKey_file(native, settings.key.c_str(), SSL_FILETYPE_PEM) != 1) {
        // OpenSSL's decoders say "unsupported" of a file with no key in it.
        if (ERR_GET_LIB(ERR_peek_error()) == ERR_LIB_OSSL_DECODER) {
            ERR_clear_error();
            error = "cannot load the key " + settings.key + ": it holds no PEM private key";
            return false;
        }
        return Fail(error, "cannot load the key " + settings.key);
    }
    if (SSL_CTX_check_private_key(native) != 1)
        return Fail(error, "the key " + settings.key + " does not match the certificate " + settings.cert);
    return true;
}

// OpenSSL fills in a certificate's cached extensions the first time a
// verification looks at it, and some of its readers do not wait for that:
// the authorities that every connection's handshake shares get theirs now,
// before connections on many threads verify against them at once.
void SettleAuthorities(SSL_CTX *native)
{
    STACK_OF(X509_OBJECT) *objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(native));
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
        if (X509 *authority = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)); authority != nullptr)
            X509_check_purpose(authority, -1, 0);
}

bool LoadAuthorities(SSL_CTX *native, Role role, const Settings &settings, std::string &error)
{
    if (settings.verify == Verify::None)
        return true;
    if (settings.ca.empty()) {
        // A client with no CA of its own trusts the system's store.
        if (role == Role::Client && SSL_CTX_set_default_verify_paths(native) == 1) {
            SettleAuthorities(native);
            return true;
        }
        return Fail(error, "no ca to verify peers with");
    }
    if (SSL_CTX_load_verify_locations(native, settings.ca.c_str(), nullptr) != 1)
        return Fail(error, "cannot load the ca " + settings.ca);
    SettleAuthorities(native);
    if (role == Role::Server) {
        // The CAs a client is told it may show a certificate of.
        STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(settings.ca.c_str());
        if (names == nullptr)
            return Fail(error, "cannot read the CA names of " + settings.ca);
        SSL_CTX_set_client_CA_list(native, names);
    }
    return true;
}

int VerifyMode(Role role, Verify verify)
{
    if (verify == Verify::None)
        return SSL_VERIFY_NONE;
    if (role == Role::Client || verify == Verify::Optional)
        return SSL_VERIFY_PEER;
    return SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
}

bool SetProtocol(SSL_CTX *native, const Settings &settings, std::string &error)
{
    const int minimum = settings.minVersion != 0 ? settings.minVersion : TLS1_2_VERSION;
    if (SSL_CTX_set_min_proto_version(native, minimum) != 1)
        return Fail(error, "cannot set min_version");
    const std::string ciphers = settings.ciphers.empty() ? defaultCiphers : settings.ciphers;
    if (SSL_CTX_set_cipher_list(native, ciphers.c_str()) != 1)
        return Fail(error, "ciphers \"" + ciphers + "\" names no cipher OpenSSL has");
    if (!settings.ciphersuites.empty() && SSL_CTX_set_ciphersuites(native, settings.ciphersuites.c_str()) != 1)
        return Fail(error, "ciphersuites \"" + settings.ciphersuites + "\" names no suite OpenSSL has");
    // No renegotiation, no compression; a peer that closes the connection
    // without close_notify has ended its stream (many clients do), and gets
    // no alert for it; a write may take part of what it is given and be
    // called again with the rest from another address.
    SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                    SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(native, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A read takes what the socket holds, not a record's header and then
    // its body: one system call for a request, as without TLS.
    SSL_CTX_set_read_ahead(native, 1);
    return true;
}

} // namespace

Context::Context(Role role, Settings settings, ssl_ctx_st *native)
    : role_(role), settings_(std::move(settings)), native_(native)
{
}

Context::~Context()
{
    SSL_CTX_free(native_);
}

std::shared_ptr<Context> Context::Make(Role role, const Settings &settings, std::string &error)
{
    ERR_clear_error();
    SSL_CTX *native = SSL_CTX_new(role == Role::Server ? TLS_server_method() : TLS_client_method());
    if (native == nullptr) {
        Fail(error, "cannot make a TLS context");
        return nullptr;
    }
    if (!SetProtocol(native, settings, error) || !LoadIdentity(native, settings, error) ||
        !LoadAuthorities(native, role, settings, error)) {
        SSL_CTX_free(native);
        return nullptr;
    }
    SSL_CTX_set_verify(native, VerifyMode(role, settings.verify), nullptr);
    if (role == Role::Server) {
        // Resumption: the session cache for TLS 1.2 peers, tickets for 1.3.
        static const unsigned char sessionContext[] = "ostrin";
        SSL_CTX_set_session_id_context(native, sessionContext, sizeof sessionContext - 1);
        SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_SERVER);
    } else {
        SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_CLIENT);
    }
    return std::shared_ptr<Context>(new Context(role, settings, native));
}

} // namespace tls
