// The host's configuration: what ostrin-host reads from its TOML file (or
// from the built-in default) before it loads the connector.
//
// The file is checked whole before anything starts: a bad value, an unknown
// key, a malformed address or one that does not resolve gives an error line
// naming the file, the line and the key, so an operator fixes it without
// guessing; every such line of the file is found in one reading. What runs
// but is likely not what was meant (an allow list that admits nobody, a store
// value the connector does not recognise) gives a warning line of the same
// form. Relative paths in a file are taken from the file's folder.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ostrin/address_filter.h"
#include "platform/tls/tls_context.h"

namespace ostrin {

// Items of a context store or of the local configuration: (section, item) to
// the value as text.
using ConfigItems = std::map<std::pair<std::string, std::string>, std::string>;

// An endpoint's [endpoint.tls]: a listener speaks only TLS, an outbound
// endpoint connects with it. The context is made from the files as the
// configuration is read, so a file that does not load is a fault of the
// configuration, at start and at a reload alike.
struct EndpointTls {
    tls::Settings settings;
    int32_t handshakeTimeout = 10; // seconds from the connection to the handshake's end
    // Verified peer identities admitted (tls::IdentityAllowed); empty: any.
    std::vector<std::string> allowSubjects;
    std::shared_ptr<tls::Context> context;
};

struct EndpointConfig {
    std::string name;    // listenerName
    std::string detail;  // listenerDetail
    uint32_t type = 2;   // 1 ISC, 2 CTG
    std::string listen;  // "host:port"; port 0 picks a free one
    std::string connect; // "host:port" of one outbound conversation
    std::vector<AddressRange> allow;
    // The most conversations one peer address may hold on the endpoint at
    // once; 0: no bound (behind a load balancer every peer has its address).
    // Absent: a quarter of max_conversations.
    std::optional<uint32_t> maxConversationsPerPeer;
    ConfigItems store;
    std::optional<EndpointTls> tls;
    // A listener behind a load balancer: every connection begins with a
    // PROXY protocol header (version 1 or 2), believed only from a sender
    // inside proxyAllow (absent: loopback only), within proxyTimeout
    // seconds of the connection; the client's address it carries is the
    // peer's for allow, the per-peer bound, the logs and the connector.
    bool proxyProtocol = false;
    std::vector<AddressRange> proxyAllow;
    int32_t proxyTimeout = 10;
};

struct HostConfig {
    std::string source; // the file read, or "(built-in)"
    std::string log = "-";
    std::string accessLog; // a line per ended conversation; "-": standard error; empty: none
    // Trace files, the log and the access log are renamed FILE.1 (and older
    // ones shifted up to FILE.traceKeep, the oldest removed) before a line
    // would take them past traceMaxSize bytes; 0: they grow without bound.
    uint64_t traceMaxSize = 0;
    uint32_t traceKeep = 1;
    uint64_t traceDumpMax = 0; // the most bytes of each packet a hex dump shows; 0: all
    uint32_t maxRequest = 64u * 1024 * 1024;
    // What all conversations' buffers may hold together beyond the 16 KiB
    // each starts with; 0: the default, a quarter of the machine's memory
    // and never below twice max_request.
    uint64_t maxMemory = 0;
    int32_t sendTimeout = 30; // 0: a send may block for ever
    int32_t requestTimeout = 60; // seconds from a request's first byte to its last; 0: none
    uint32_t maxConversations = 1000;
    // Seconds the host serves on after SIGTERM or SIGINT, not ready, so a
    // load balancer moves new conversations away before the listeners
    // close; 0: it stops at once.
    uint32_t drainSeconds = 0;
    std::string ebcdic = "IBM037";
    std::string connector; // empty: the module built beside the program
    std::string region;    // empty: the sample region built beside the program
    // The host's own HTTP listener for statistics, health and readiness
    // ("host:port", port 0 picks a free one); empty: none. Only peers inside
    // metricsAllow are served (absent: loopback only, as an endpoint's allow).
    std::string metrics;
    std::vector<AddressRange> metricsAllow;
    // The user the host becomes once its listeners are bound and its logs
    // open, when started as root; empty: it stays who it is. userAt: where
    // the file names it ("file:line: host.user"), for the start's refusal.
    std::string user;
    std::string userAt;
    ConfigItems local;
    std::vector<EndpointConfig> endpoints;
};

// The bound an endpoint's peer address is held to: the one configured, else a
// quarter of max_conversations (at least 1). 0: none.
uint32_t PerPeerBound(const EndpointConfig &endpoint, uint32_t maxConversations);

// Either a configuration or the lines that say what is wrong with it; each
// line is "file:line: key: what".
struct ConfigResult {
    std::optional<HostConfig> config; // present when there is no error
    std::string error;                // the first error, when there is one
    std::vector<std::string> errors;  // every error found
    std::vector<std::string> warnings;
};

// Reads and checks a configuration file; relative paths in it are taken from
// the file's folder.
ConfigResult LoadConfigFile(const std::string &path);

// Checks a configuration given as text; source names it in error lines, and
// relative paths are taken from folder (empty: left as they are, so from the
// working directory).
ConfigResult ParseConfigText(std::string_view text, const std::string &source, const std::string &folder = "");

// The configuration without a file: a CTG endpoint on 127.0.0.1:2006, an ISC
// endpoint on 127.0.0.1:2007, region DEMO, tracing off, idle peers let go
// after five minutes.
std::string_view BuiltInConfigText();
ConfigResult BuiltInConfig();

// Splits "host:port" or "[v6 address]:port"; nullopt when it is neither.
std::optional<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view text);

} // namespace ostrin
