// A conversation over TLS: the handshake that opens it, before the connector
// sees it; the records its receives and sends travel in; the close_notify
// that ends it.
//
// The handshake runs on the conversation's own thread, bounded by the
// endpoint's handshake_timeout from the moment the connection came, and ends
// at once at the host's shutdown. A listener's conversation whose handshake
// fails is ended with one log line, "TLS handshake failed: " and why, and
// counted by why; it never reaches the connector or the region.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/ostrin/host_runtime.h"

namespace ostrin {

// A listener's conversation: true once its handshake is done and its
// session attached; false when it failed (logged, counted, its end noted).
bool AcceptTls(HostConversation &conversation);

// An outbound endpoint's connected socket: the session once the server's
// handshake is done (counted either way); null with why it failed.
std::unique_ptr<tls::Session> ConnectTls(HostEndpoint &endpoint, int socket, std::string &failure);

// The session becomes the conversation's; its announcement shows the
// verified peer's subject beside the endpoint's detail.
void AttachTls(HostConversation &conversation, std::unique_ptr<tls::Session> session);

// A receive's reads, as recv() answers them: bytes, 0 at the peer's end,
// -1 with errno. ReadTlsNow does not wait (EAGAIN: nothing yet);
// WaitAndReadTls waits up to microseconds (0: for ever) for a record, -1
// with EAGAIN when the time runs out and EINTR when a waker signals it.
ssize_t ReadTlsNow(HostConversation &conversation, uint8_t *into, size_t room);
ssize_t WaitAndReadTls(HostConversation &conversation, uint8_t *into, size_t room, int64_t microseconds);

// The text of a fault of the protocol that ended a receive or a send, for
// the communications error's description ("TLS: ...").
void DescribeTlsFault(const HostConversation &conversation, char *text, size_t size);

} // namespace ostrin
