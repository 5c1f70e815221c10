// The host's configuration: what ostrin-host reads from its TOML file (or
// from the built-in default) before it loads the connector.
//
// The file is checked whole before anything starts: a bad value, an unknown
// key or a malformed address gives one error line naming the file, the line
// and the key, so an operator fixes it without guessing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ostrin/address_filter.h"

namespace ostrin {

// Items of a context store or of the local configuration: (section, item) to
// the value as text.
using ConfigItems = std::map<std::pair<std::string, std::string>, std::string>;

struct EndpointConfig {
    std::string name;    // listenerName
    std::string detail;  // listenerDetail
    uint32_t type = 2;   // 1 ISC, any other value CTG
    std::string listen;  // "host:port"; port 0 picks a free one
    std::string connect; // "host:port" of one outbound conversation
    std::vector<AddressRange> allow;
    ConfigItems store;
};

struct HostConfig {
    std::string source; // the file read, or "(built-in)"
    std::string log = "-";
    uint32_t maxRequest = 64u * 1024 * 1024;
    int32_t sendTimeout = 30; // 0: a send may block for ever
    uint32_t maxConversations = 1000;
    std::string ebcdic = "IBM037";
    std::string connector; // empty: the module built beside the program
    std::string region;    // empty: the sample region built beside the program
    ConfigItems local;
    std::vector<EndpointConfig> endpoints;
};

// Either a configuration or the one line that says what is wrong with it.
struct ConfigResult {
    std::optional<HostConfig> config;
    std::string error;
};

// Reads and checks a configuration file.
ConfigResult LoadConfigFile(const std::string &path);

// Checks a configuration given as text; source names it in error lines.
ConfigResult ParseConfigText(std::string_view text, const std::string &source);

// The configuration without a file: a CTG endpoint on 127.0.0.1:2006, an ISC
// endpoint on 127.0.0.1:2007, region DEMO, tracing off.
std::string_view BuiltInConfigText();
ConfigResult BuiltInConfig();

// Splits "host:port" or "[v6 address]:port"; nullopt when it is neither.
std::optional<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view text);

} // namespace ostrin
