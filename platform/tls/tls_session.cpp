// One TLS connection: the handshake with its deadline, then non-blocking
// reads and writes under the session's lock.
#include "platform/tls/tls_session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace tls {

namespace {

using Clock = std::chrono::steady_clock;

// FailureName indexes this table by the enumerator's value, so its order must stay that of
// Failure.
constexpr const char *failureNames[failures] = {"ok",       "timeout",     "closed",   "not_tls",  "version",
                                                "certificate", "protocol", "cancelled", "system"};

// OpenSSL's reason text of an error code ("certificate verify failed").
std::string ReasonOf(unsigned long code)
{
    // Null for a code OpenSSL has no reason text for; the whole error string then stands in, so
    // the caller gets some text either way.
    const char *text = ERR_reason_error_string(code);
    if (text != nullptr)
        return text;
    char whole[256];
    ERR_error_string_n(code, whole, sizeof whole);
    return whole;
}

bool OneOf(int reason, std::initializer_list<int> reasons)
{
    return std::find(reasons.begin(), reasons.end(), reason) != reasons.end();
}

// What an error of the SSL library says about the peer.
Failure Classify(int reason)
{
    // Bytes that are not TLS, read as a record header, give a wrong version or an impossible
    // length; OpenSSL recognises some HTTP requests by their first letters.
    if (OneOf(reason, {SSL_R_WRONG_VERSION_NUMBER, SSL_R_HTTP_REQUEST, SSL_R_HTTPS_PROXY_REQUEST,
                       SSL_R_UNKNOWN_PROTOCOL, SSL_R_PACKET_LENGTH_TOO_LONG}))
        return Failure::NotTls;
    if (OneOf(reason, {SSL_R_UNSUPPORTED_PROTOCOL, SSL_R_NO_PROTOCOLS_AVAILABLE, SSL_R_TLSV1_ALERT_PROTOCOL_VERSION,
                       SSL_R_VERSION_TOO_LOW, SSL_R_VERSION_TOO_HIGH}))
        return Failure::Version;
    // Both directions end up here: this side refusing the peer's certificate, and the peer's alert
    // refusing ours. Handshake tells them apart by the verify result.
    if (OneOf(reason, {SSL_R_CERTIFICATE_VERIFY_FAILED, SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE,
                       SSL_R_TLSV1_ALERT_UNKNOWN_CA, SSL_R_SSLV3_ALERT_BAD_CERTIFICATE,
                       SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED, SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED,
                       SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN, SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE,
                       SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED, SSL_R_TLSV1_ALERT_ACCESS_DENIED,
                       SSL_R_NO_CERTIFICATES_RETURNED}))
        return Failure::Certificate;
    if (reason == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        return Failure::Closed;
    return Failure::Protocol;
}

// The peer's certificate's subject, RFC 2253, its UTF-8 left as it is.
std::string SubjectOf(X509 *certificate)
{
    BIO *text = BIO_new(BIO_s_mem());
    if (text == nullptr)
        return {};
    // Clearing ASN1_STRFLGS_ESC_MSB stops bytes above 127 from being written as backslash and hex
    // digits.
    X509_NAME_print_ex(text, X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char *data = nullptr;
    // The bytes still belong to the BIO, so they are copied into subject before BIO_free.
    const long length = BIO_get_mem_data(text, &data);
    std::string subject(data != nullptr && length > 0 ? std::string(data, static_cast<size_t>(length)) : "");
    BIO_free(text);
    return subject;
}

std::string AddressText(const ASN1_OCTET_STRING *address)
{
    char text[INET6_ADDRSTRLEN] = {};
    const int length = ASN1_STRING_length(address);
    const unsigned char *bytes = ASN1_STRING_get0_data(address);
    if (length == 4)
        inet_ntop(AF_INET, bytes, text, sizeof text);
    else if (length == 16)
        inet_ntop(AF_INET6, bytes, text, sizeof text);
    return text;
}

// "DNS:host", "email:...", "URI:...", "IP:..." for each alternative name.
std::vector<std::string> NamesOf(X509 *certificate)
{
    std::vector<std::string> names;
    // Null when the certificate has no such extension. Otherwise the decoded list is the caller's
    // own and is freed below, once the names are copied out.
    auto *general = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    if (general == nullptr)
        return names;
    for (int i = 0; i < sk_GENERAL_NAME_num(general); ++i) {
        const GENERAL_NAME *name = sk_GENERAL_NAME_value(general, i);
        const auto text = [](const ASN1_STRING *value) {
            return std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(value)),
                               static_cast<size_t>(ASN1_STRING_length(value)));
        };
        if (name->type == GEN_DNS)
            names.push_back("DNS:" + text(name->d.dNSName));
        else if (name->type == GEN_EMAIL)
            names.push_back("email:" + text(name->d.rfc822Name));
        else if (name->type == GEN_URI)
            names.push_back("URI:" + text(name->d.uniformResourceIdentifier));
        else if (name->type == GEN_IPADD)
            names.push_back("IP:" + AddressText(name->d.iPAddress));
    }
    GENERAL_NAMES_free(general);
    return names;
}

// Where the client names the server it expects: SNI for a name (never for
// an address), and the name or address its certificate must carry.
bool NameTheServer(SSL *native, const Settings &settings)
{
    const std::string &name = settings.serverName;
    if (name.empty())
        return true;
    // Only inet_pton's verdict counts here; 16 bytes hold the result of either family.
    in6_addr scratch{};
    const bool address = inet_pton(AF_INET, name.c_str(), &scratch) == 1 || inet_pton(AF_INET6, name.c_str(), &scratch) == 1;
    if (!address && SSL_set_tlsext_host_name(native, name.c_str()) != 1)
        return false;
    // SNI is already set by now, so a client that does not verify still tells the server which
    // name it wants.
    if (settings.verify == Verify::None)
        return true;
    // The parameters belong to the SSL object and are not freed here. OpenSSL applies the name or
    // address while it verifies the chain, so a mismatch fails the handshake itself.
    X509_VERIFY_PARAM *parameters = SSL_get0_param(native);
    return address ? X509_VERIFY_PARAM_set1_ip_asc(parameters, name.c_str()) == 1
                   : X509_VERIFY_PARAM_set1_host(parameters, name.c_str(), 0) == 1;
}

// The write side of a session's socket: send() with MSG_NOSIGNAL, so a peer
// that has gone costs the process no SIGPIPE, whatever it does with the
// signal. Reads go through OpenSSL's own socket BIO.
int SendToSocket(BIO *bio, const char *data, int length)
{
    // A retry flag left from an earlier call would make a real failure look like a full socket.
    BIO_clear_retry_flags(bio);
    const ssize_t sent = send(static_cast<int>(BIO_get_fd(bio, nullptr)), data, static_cast<size_t>(length),
                              MSG_NOSIGNAL);
    // The flag is what makes SSL_get_error answer WANT_WRITE, which Handshake and Step take as
    // "wait and call again". Without it a full send buffer would count as a broken connection.
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_write(bio);
    return static_cast<int>(sent);
}

// The few controls OpenSSL needs of this BIO. The descriptor is kept by value in the BIO's data
// pointer, so nothing is allocated and nothing has to be released with it.
long ControlSocket(BIO *bio, int command, long number, void *pointer)
{
    switch (command) {
    case BIO_C_SET_FD:
        // OpenSSL refuses to write to a BIO that is not marked as initialised.
        BIO_set_init(bio, 1);
        BIO_set_data(bio, reinterpret_cast<void *>(static_cast<intptr_t>(*static_cast<int *>(pointer))));
        return 1;
    case BIO_C_GET_FD: {
        const int socket = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
        if (pointer != nullptr)
            *static_cast<int *>(pointer) = socket;
        return socket;
    }
    // Nothing is buffered here, but the answer must be 1: the handshake flushes its messages and
    // takes 0 as a failure.
    case BIO_CTRL_FLUSH:
        return 1;
    default:
        (void)number;
        return 0;
    }
}

BIO_METHOD *SendMethod()
{
    // Made once, on first use, and shared by the sessions of every thread; the initialisation of a
    // local static is thread-safe. If it fails, the null stays and each later AttachSocket returns
    // false.
    static BIO_METHOD *method = [] {
        BIO_METHOD *made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                        "socket send without SIGPIPE");
        if (made != nullptr) {
            BIO_meth_set_write(made, SendToSocket);
            BIO_meth_set_ctrl(made, ControlSocket);
        }
        return made;
    }();
    return method;
}

// The session's two BIOs over the socket; false when OpenSSL cannot make
// them.
bool AttachSocket(SSL *native, int socket)
{
    // BIO_NOCLOSE leaves the socket to its owner: freeing the BIO does not close it.
    BIO *reading = BIO_new_socket(socket, BIO_NOCLOSE);
    BIO *writing = SendMethod() != nullptr ? BIO_new(SendMethod()) : nullptr;
    if (reading == nullptr || writing == nullptr) {
        // BIO_free accepts null, so whichever of the two was made is released.
        BIO_free(reading);
        BIO_free(writing);
        return false;
    }
    BIO_set_fd(writing, socket, BIO_NOCLOSE);
    // From here the SSL object owns both BIOs, and SSL_free releases them.
    SSL_set_bio(native, reading, writing);
    return true;
}

} // namespace

const char *FailureName(Failure failure)
{
    return failureNames[static_cast<size_t>(failure)];
}

// Takes over native, which the destructor frees. The shared context stays alive as long as the
// session, even after a reload has replaced it.
Session::Session(std::shared_ptr<Context> context, ssl_st *native, int socket)
    : context_(std::move(context)), native_(native), socket_(socket)
{
}

Session::~Session()
{
    // Frees the two BIOs too, but leaves the socket open. No close_notify is sent here; that is
    // Close's work.
    SSL_free(native_);
}

// Prepares a session without exchanging a byte with the peer; Handshake does that. Null comes with
// the cause in error, and the socket may by then already be non-blocking.
std::unique_ptr<Session> Session::Make(std::shared_ptr<Context> context, int socket, std::string &error)
{
    // OpenSSL's error queue belongs to the thread, not to the connection: without this, an older
    // error could be reported below as this session's.
    ERR_clear_error();
    const int flags = fcntl(socket, F_GETFL);
    if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0) {
        error = std::string("cannot make the socket non-blocking: ") + std::strerror(errno);
        return nullptr;
    }
    SSL *native = SSL_new(context->Native());
    if (native == nullptr || !AttachSocket(native, socket) ||
        (context->GetRole() == Role::Client && !NameTheServer(native, context->GetSettings()))) {
        const unsigned long code = ERR_get_error();
        error = "cannot start TLS: " + (code != 0 ? ReasonOf(code) : std::string("no memory"));
        ERR_clear_error();
        // Null is accepted, so this also serves when SSL_new itself failed.
        SSL_free(native);
        return nullptr;
    }
    // SSL_do_handshake needs to know its side beforehand; the same call then serves both roles.
    if (context->GetRole() == Role::Server)
        SSL_set_accept_state(native);
    else
        SSL_set_connect_state(native);
    return std::unique_ptr<Session>(new Session(std::move(context), native, socket));
}

// Each round takes one handshake step under the lock, then waits in poll without it until the
// socket is ready, the deadline passes or cancel becomes readable. A negative cancel means there
// is none. Any result but None comes with its cause in reason.
Failure Session::Handshake(Clock::time_point deadline, int cancel, std::string &reason)
{
    for (;;) {
        short wanted = POLLIN;
        {
            std::lock_guard guard(lock_);
            // SSL_get_error looks at the error queue as well as the result, and errno 0 is read
            // below as the connection's end, so both must start clean.
            ERR_clear_error();
            errno = 0;
            const int done = SSL_do_handshake(native_);
            if (done == 1) {
                TakePeerIdentity();
                return Failure::None;
            }
            const int error = SSL_get_error(native_, done);
            if (error == SSL_ERROR_WANT_WRITE) {
                wanted = POLLOUT;
            } else if (error != SSL_ERROR_WANT_READ) {
                // Saved at once, as the calls that follow may change errno.
                const int saved = errno;
                const unsigned long code = ERR_peek_error();
                ERR_clear_error();
                // Read and Write now fail with EPROTO and Close sends nothing, as OpenSSL forbids
                // SSL_shutdown after a fatal error.
                failed_ = true;
                if (error == SSL_ERROR_SSL && code != 0) {
                    const Failure failure = Classify(ERR_GET_REASON(code));
                    // Not X509_V_OK when our own check failed, and then it says why, such as an
                    // expired certificate. When the peer sent the alert, the alert's text is used
                    // instead.
                    const long verified = SSL_get_verify_result(native_);
                    if (failure == Failure::Certificate && verified != X509_V_OK)
                        reason = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verified);
                    else if (failure == Failure::Closed)
                        reason = "the peer closed the connection during it";
                    else if (failure == Failure::NotTls)
                        reason = "the peer does not speak TLS (" + ReasonOf(code) + ")";
                    else
                        reason = ReasonOf(code);
                    return failure;
                }
                // No errno at all means the socket reached its end, not that a call failed.
                if (error == SSL_ERROR_ZERO_RETURN || saved == 0 || saved == ECONNRESET || saved == EPIPE) {
                    reason = saved == ECONNRESET ? "the peer reset the connection during it"
                                                 : "the peer closed the connection during it";
                    return Failure::Closed;
                }
                reason = std::strerror(saved);
                return Failure::System;
            }
        }
        // Rounded up, so that 0.3 ms left waits 1 ms; rounded down it would be 0 and end the
        // handshake too early. The step comes before this test, so a handshake that completes late
        // still counts.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            reason = "the peer did not complete it in time";
            return Failure::TimedOut;
        }
        pollfd watched[2] = {{socket_, wanted, 0}, {cancel, POLLIN, 0}};
        // Without a cancel descriptor only the first entry is watched. A wait beyond what poll's
        // int can hold is cut, and the loop simply waits again.
        const int ready = poll(watched, cancel >= 0 ? 2 : 1, static_cast<int>(std::min<int64_t>(left, INT32_MAX)));
        if (ready < 0 && errno != EINTR) {
            reason = std::strerror(errno);
            return Failure::System;
        }
        // Cancelling wins even if the socket is ready too. After a signal or a timeout, revents is
        // not looked at and the loop goes round.
        if (ready > 0 && cancel >= 0 && (watched[1].revents & POLLIN) != 0) {
            reason = "cancelled";
            return Failure::Cancelled;
        }
    }
}

// Runs under the lock Handshake holds. The subject and names are filled only from a certificate
// that was verified; otherwise they stay empty, which IdentityAllowed refuses.
void Session::TakePeerIdentity()
{
    // The get0 form lends the certificate without a reference, so it is not freed.
    X509 *certificate = SSL_get0_peer_certificate(native_);
    if (certificate == nullptr || context_->GetSettings().verify == Verify::None ||
        SSL_get_verify_result(native_) != X509_V_OK)
        return;
    subject_ = SubjectOf(certificate);
    names_ = NamesOf(certificate);
}

ssize_t Session::Read(void *into, size_t room)
{
    return Step(true, into, nullptr, room);
}

ssize_t Session::Write(const void *data, size_t length)
{
    return Step(false, nullptr, data, length);
}

// The common path of Read and Write. It returns the bytes moved, 0 when a read meets the stream's
// end, or -1 with errno: EAGAIN to wait for what Wanted says, EPIPE for a write to a peer that has
// gone, EPROTO for a TLS failure that CopyReason explains, or the socket's own error.
ssize_t Session::Step(bool reading, void *into, const void *from, size_t size)
{
    std::lock_guard guard(lock_);
    if (failed_) {
        errno = EPROTO;
        return -1;
    }
    ERR_clear_error();
    errno = 0;
    size_t done = 0;
    const int result = reading ? SSL_read_ex(native_, into, size, &done) : SSL_write_ex(native_, from, size, &done);
    if (result == 1) {
        // Index 1 is the read's flag and 0 the write's, so one direction's wait does not overwrite
        // the other's.
        wantWrite_[reading] = false;
        return static_cast<ssize_t>(done);
    }
    const int saved = errno;
    const int error = SSL_get_error(native_, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        // The direction can be crossed: a read may have to send first, for instance to answer a
        // key update.
        wantWrite_[reading] = error == SSL_ERROR_WANT_WRITE;
        errno = EAGAIN;
        return -1;
    }
    const unsigned long code = ERR_peek_error();
    const int reason = code != 0 ? ERR_GET_REASON(code) : 0;
    // The peer's close_notify, or the connection's end between two records:
    // the stream has ended. The end inside a record is a fault.
    const bool closed = error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && code == 0 && saved == 0) ||
                        (error == SSL_ERROR_SSL && reason == SSL_R_UNEXPECTED_EOF_WHILE_READING);
    // Part of a record taken off the socket and left: the end cut it.
    const bool midRecord = reading && SSL_has_pending(native_) == 1;
    const bool ended = closed && !midRecord;
    // Reported as read() reports it, and failed_ stays unset: the peer ending its side is no
    // fault.
    if (ended && reading) {
        ERR_clear_error();
        return 0;
    }
    // The system's own error, such as ECONNRESET, goes to the caller unchanged.
    if (error == SSL_ERROR_SYSCALL && code == 0 && saved != 0) {
        ERR_clear_error();
        errno = saved;
        return -1;
    }
    // Final: later calls stop at the test above, so reason_ keeps the first failure's text.
    failed_ = true;
    if (ended)
        std::snprintf(reason_, sizeof reason_, "the peer has ended the connection");
    else if (closed)
        std::snprintf(reason_, sizeof reason_, "the peer closed the connection inside a record");
    else
        std::snprintf(reason_, sizeof reason_, "%s", code != 0 ? ReasonOf(code).c_str() : "unknown reason");
    ERR_clear_error();
    errno = ended ? EPIPE : EPROTO;
    return -1;
}

// The poll event to wait for after Read or Write gave EAGAIN. Waiting for POLLIN regardless could
// hang when OpenSSL needs to send.
short Session::Wanted(bool reading) const
{
    std::lock_guard guard(lock_);
    return wantWrite_[reading] ? POLLOUT : POLLIN;
}

// With read-ahead OpenSSL may already hold bytes that poll no longer sees on the socket, so ask
// this before waiting. They may be only part of a record, so a read can still give EAGAIN.
bool Session::Buffered() const
{
    std::lock_guard guard(lock_);
    return SSL_has_pending(native_) == 1;
}

void Session::Close()
{
    std::lock_guard guard(lock_);
    // OpenSSL allows no shutdown during a handshake or after a fatal error.
    if (failed_ || !SSL_is_init_finished(native_))
        return;
    ERR_clear_error();
    // One call sends close_notify and does not wait for the peer's. Its result is not needed, and
    // the clearing below keeps its errors from the thread's next connection.
    SSL_shutdown(native_);
    ERR_clear_error();
}

void Session::CopyReason(char *text, size_t size) const
{
    // With no room even for the terminator nothing is written; a longer reason is cut to fit and
    // still terminated.
    if (size == 0)
        return;
    std::lock_guard guard(lock_);
    std::snprintf(text, size, "%s", reason_);
}

const char *Session::Version() const
{
    return SSL_get_version(native_);
}

bool Session::Resumed() const
{
    return SSL_session_reused(native_) == 1;
}

} // namespace tls
