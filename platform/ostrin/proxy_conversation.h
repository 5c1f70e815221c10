// A listener's conversation behind a load balancer: the PROXY protocol
// header that opens it, read before any TLS handshake and before the
// connector sees the conversation.
//
// The header is read on the conversation's own thread, bounded by the
// endpoint's proxy_timeout from the moment the connection came, and the wait
// ends at once at the host's shutdown. Exactly the header's bytes are taken
// from the socket, so the first request (or the TLS handshake) stays there.
// The client's address it carries becomes the conversation's peer, the
// balancer's is kept as the conversation's "via"; a LOCAL or UNKNOWN header
// keeps the connection's own address. A header that is missing, malformed,
// cut short or late ends the conversation with one log line, "PROXY header
// refused: " and why, counted by why; it never reaches the connector or the
// region; a peer gone before it sent a byte (a balancer's TCP check) ends
// as a closed conversation, without a word. A client the endpoint's allow
// list or per-peer bound refuses is a connection not served, logged and
// counted as one refused at accept.
#pragma once

#include "platform/ostrin/host_runtime.h"

namespace ostrin {

// True once the header is taken and the conversation is to be served;
// false when it failed or was refused (logged, counted, its end noted, or
// the conversation withdrawn).
bool AcceptProxyHeader(HostConversation &conversation);

} // namespace ostrin
