// Certificates and session pairs for the TLS tests and the TLS fuzz target.
#include "tests/support/tls_pair.h"

#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace tlstest {

namespace {

// Writes the key when one is given and ignores the certificate then; a null key selects the
// certificate. The key goes out unencrypted, so it loads without a passphrase.
void WritePem(const std::string &path, EVP_PKEY *key, X509 *certificate)
{
    FILE *file = std::fopen(path.c_str(), "w");
    if (file == nullptr)
        throw std::runtime_error("cannot write " + path);
    const int written = key != nullptr ? PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr)
                                       : PEM_write_X509(file, certificate);
    std::fclose(file);
    if (written != 1)
        throw std::runtime_error("cannot write " + path);
}

} // namespace

PemFiles MakeSelfSigned(const std::string &folder)
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *certificate = X509_new();
    if (key == nullptr || certificate == nullptr)
        throw std::runtime_error("OpenSSL cannot make a key");
    // The field counts from zero: 2 means X.509 v3, the version that allows the extension added
    // below.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    // Starting a minute back keeps the certificate from being "not yet valid" when it is used at
    // once.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -60);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 60 * 60);
    X509_set_pubkey(certificate, key);
    X509_NAME *name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("localhost"), -1, -1,
                               0);
    // Issuer equal to subject, together with signing by its own key, makes it self-signed.
    X509_set_issuer_name(certificate, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION *names = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "DNS:localhost");
    // The certificate takes a copy of the extension, so this one is still ours to free.
    X509_add_ext(certificate, names, -1);
    X509_EXTENSION_free(names);
    // Signing comes last because the signature covers every field set above; a later change would
    // invalidate it.
    X509_sign(certificate, key, EVP_sha256());
    PemFiles files{folder + "/cert.pem", folder + "/key.pem"};
    WritePem(files.cert, nullptr, certificate);
    WritePem(files.key, key, nullptr);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return files;
}

// Members are destroyed only after this body, so the sessions are reset by hand to go before the
// descriptors they run on. A test that closes an end itself must set that socket to -1, or it
// would be closed twice here.
SessionPair::~SessionPair()
{
    server.reset();
    client.reset();
    for (const int socket : {serverSocket, clientSocket})
        if (socket >= 0)
            close(socket);
}

SessionPair::SessionPair(const PemFiles &files)
{
    SessionPair &pair = *this;
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0)
        throw std::runtime_error("no socket pair");
    pair.serverSocket = sockets[0];
    pair.clientSocket = sockets[1];
    std::string error;
    tls::Settings serverSettings;
    serverSettings.cert = files.cert;
    serverSettings.key = files.key;
    const auto serverContext = tls::Context::Make(tls::Role::Server, serverSettings, error);
    tls::Settings clientSettings;
    clientSettings.serverName = "localhost";
    const auto clientContext = tls::Context::Make(tls::Role::Client, clientSettings, error);
    if (serverContext == nullptr || clientContext == nullptr)
        throw std::runtime_error("no TLS context: " + error);
    pair.server = tls::Session::Make(serverContext, pair.serverSocket, error);
    pair.client = tls::Session::Make(clientContext, pair.clientSocket, error);
    if (pair.server == nullptr || pair.client == nullptr)
        throw std::runtime_error("no TLS session: " + error);
}

// The two sides wait for each other's messages, so running them in turn on one thread would stall
// the first until the deadline. Both share one limit of 30 seconds, and -1 means no cancel
// descriptor.
bool ShakeHands(SessionPair &pair)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    tls::Failure client = tls::Failure::System;
    std::thread clientSide([&] {
        std::string reason;
        client = pair.client->Handshake(deadline, -1, reason);
    });
    std::string reason;
    const tls::Failure server = pair.server->Handshake(deadline, -1, reason);
    // The client's result is written on its thread, so it may be read only after the join.
    clientSide.join();
    return server == tls::Failure::None && client == tls::Failure::None;
}

} // namespace tlstest
