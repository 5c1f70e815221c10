// One TLS connection over a connected socket, which it sets non-blocking:
// the handshake, bounded by a deadline, then records in and out.
//
// One thread may read while another writes (a conversation's receive and a
// region's direct send): each call holds the session's lock for its one
// non-blocking step and never while it waits. A read or write that cannot go
// on says which way the socket must be ready (Wanted) and returns -1 with
// errno EAGAIN; the caller waits in its own way (its time-outs, its
// wake-ups) and calls again.
//
// Renegotiation is refused. A failure of the protocol (a record that fails
// its check, an alert, bytes that are not TLS) is -1 with errno EPROTO, and
// its reason stays for CopyReason.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/tls/tls_context.h"

struct ssl_st;

namespace tls {

// Why a handshake did not complete, as the statistics count it.
enum class Failure {
    None,
    TimedOut,    // the peer did not finish it within the time allowed
    Closed,      // the peer closed or reset the connection during it
    NotTls,      // the peer's bytes are not TLS (plain text to a TLS port)
    Version,     // no protocol version both sides allow
    Certificate, // a certificate missing, expired, untrusted or of the wrong name
    Protocol,    // any other fault of the peer's handshake
    Cancelled,   // the caller's cancel descriptor became readable
    System,      // the socket failed
};
inline constexpr size_t failures = 9;

// The statistics' label: "ok" for None, then "timeout", "closed", "not_tls",
// "version", "certificate", "protocol", "cancelled", "system".
const char *FailureName(Failure failure);

class Session {
public:
    // Null, with the reason, when OpenSSL cannot make one or the socket
    // cannot be set non-blocking. The socket stays the caller's to close.
    static std::unique_ptr<Session> Make(std::shared_ptr<Context> context, int socket, std::string &error);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Runs the handshake until it completes, fails, the deadline passes, or
    // cancel (a descriptor, -1: none) becomes readable. reason says why, in
    // an operator's words (for Certificate, the verification's own text).
    Failure Handshake(std::chrono::steady_clock::time_point deadline, int cancel, std::string &reason);

    // Non-blocking. Read: > 0 bytes; 0 the peer ended the stream (its
    // close_notify, or the connection's end); -1 with errno: EAGAIN nothing
    // now, EPROTO a fault of the protocol, or the socket's own. Write: the
    // bytes taken (> 0), or -1 likewise.
    ssize_t Read(void *into, size_t room);
    ssize_t Write(const void *data, size_t length);
    // After -1 with EAGAIN: POLLIN or POLLOUT, what the step waits for.
    short Wanted(bool reading) const;
    // Bytes already taken off the socket (decrypted, or records read ahead,
    // whole or in part): a read must be tried before the socket is waited
    // on, since the socket may hold nothing more.
    bool Buffered() const;
    // Sends close_notify when it can without waiting; the connection's end
    // follows it.
    void Close();

    // The last failure's reason, into text (always terminated).
    void CopyReason(char *text, size_t size) const;

    // After the handshake: "TLSv1.3"; whether the session was resumed; the
    // peer's verified certificate's subject in RFC 2253 form ("CN=teller
    // 1,O=Bank") and its subject alternative names ("DNS:host",
    // "email:user@host", "URI:...", "IP:127.0.0.1"); empty when the peer
    // showed none or it was not verified.
    const char *Version() const;
    bool Resumed() const;
    const std::string &PeerSubject() const { return subject_; }
    const std::vector<std::string> &PeerNames() const { return names_; }
    int Socket() const { return socket_; }

private:
    Session(std::shared_ptr<Context> context, ssl_st *native, int socket);
    ssize_t Step(bool reading, void *into, const void *from, size_t size);
    void Fail(int error, const char *fallback);
    void TakePeerIdentity();

    std::shared_ptr<Context> context_;
    ssl_st *native_;
    int socket_;
    mutable std::mutex lock_;
    bool wantWrite_[2] = {false, false}; // by reading: the last step wanted the socket writable
    bool failed_ = false; // a fatal fault: no more records either way, no close_notify
    char reason_[160] = {};
    std::string subject_;
    std::vector<std::string> names_;
};

// The peer's verified identity matches one of the patterns: each a shell
// pattern ('*' and '?'), matched against the subject ("CN=teller-*,O=Bank")
// or, with a "DNS:", "email:", "URI:" or "IP:" prefix, against the names of
// that kind. A peer without a verified certificate matches nothing.
bool IdentityAllowed(const std::vector<std::string> &patterns, const std::string &subject,
                     const std::vector<std::string> &names);

} // namespace tls
