// Reading the host's TOML configuration.
//
// Every table is walked key by key, so a misspelt key is reported instead of
// silently ignored; the first fault ends the reading with its line.
#define TOML_HEADER_ONLY 1
#include <toml++/toml.h>

#include "platform/ostrin/host_config.h"

#include "platform/ostrin/ebcdic_table.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

namespace ostrin {

namespace {

constexpr std::string_view builtInConfig = R"(# ostrin-host without --config
[host]
log = "-"

[local.Vandr]
Name = "DEMO"

[[endpoint]]
name = "CTG1"
detail = "CTG clients"
type = 2
listen = "127.0.0.1:2006"
[endpoint.store.Trace]
trace = "no"
data-trace = "no"

[[endpoint]]
name = "ISC1"
detail = "ISC peers"
type = 1
listen = "127.0.0.1:2007"
[endpoint.store.Trace]
trace = "no"
data-trace = "no"
)";

class ConfigReader {
public:
    explicit ConfigReader(std::string source) : source_(std::move(source)) {}

    ConfigResult Read(const toml::table &root)
    {
        HostConfig config;
        config.source = source_;
        if (ReadRoot(root, config))
            return {std::move(config), {}};
        return {std::nullopt, std::move(error_)};
    }

    ConfigResult SyntaxError(const toml::parse_error &error)
    {
        return {std::nullopt,
                source_ + ":" + std::to_string(error.source().begin.line) + ": " + std::string(error.description())};
    }

private:
    bool Fail(const toml::node &node, const std::string &key, const std::string &message)
    {
        return Fail(node.source().begin.line, key, message);
    }

    bool Fail(toml::source_index line, const std::string &key, const std::string &message)
    {
        error_ = source_ + ":" + std::to_string(line) + ": " + key + ": " + message;
        return false;
    }

    bool ReadRoot(const toml::table &root, HostConfig &config)
    {
        for (auto &&[key, node] : root) {
            const std::string name(key.str());
            if (name == "host") {
                if (!RequireTable(node, name) || !ReadHost(*node.as_table(), config))
                    return false;
            } else if (name == "local") {
                if (!RequireTable(node, name) || !ReadItems(*node.as_table(), name, config.local))
                    return false;
            } else if (name == "endpoint") {
                if (!ReadEndpoints(node, config))
                    return false;
            } else {
                return Fail(node, name, "unknown key");
            }
        }
        if (config.endpoints.empty())
            return Fail(1, "endpoint", "no [[endpoint]] is configured");
        return true;
    }

    bool ReadHost(const toml::table &table, HostConfig &config)
    {
        for (auto &&[key, node] : table) {
            const std::string name = "host." + std::string(key.str());
            const std::string_view item = key.str();
            bool read = false;
            if (item == "log")
                read = ReadText(node, name, config.log, false);
            else if (item == "max_request")
                read = ReadNumber(node, name, config.maxRequest, 1, std::numeric_limits<uint32_t>::max());
            else if (item == "send_timeout")
                read = ReadNumber(node, name, config.sendTimeout, 0, std::numeric_limits<int32_t>::max());
            else if (item == "max_conversations")
                read = ReadNumber(node, name, config.maxConversations, 1, 1000000);
            else if (item == "ebcdic")
                read = ReadText(node, name, config.ebcdic, false) &&
                       (CodePageKnown(config.ebcdic) ||
                        Fail(node, name, "iconv knows no code page \"" + config.ebcdic + "\""));
            else if (item == "connector")
                read = ReadText(node, name, config.connector, false);
            else if (item == "region")
                read = ReadText(node, name, config.region, false);
            else
                return Fail(node, name, "unknown key");
            if (!read)
                return false;
        }
        return true;
    }

    bool ReadEndpoints(const toml::node &node, HostConfig &config)
    {
        const toml::array *array = node.as_array();
        if (array == nullptr || !array->is_array_of_tables())
            return Fail(node, "endpoint", "must be an array of tables ([[endpoint]])");
        std::set<std::string> names;
        for (size_t index = 0; index < array->size(); ++index) {
            const toml::table &table = *array->get(index)->as_table();
            const std::string at = "endpoint[" + std::to_string(index + 1) + "]";
            EndpointConfig endpoint;
            if (!ReadEndpoint(table, at, endpoint))
                return false;
            if (!names.insert(endpoint.name).second)
                return Fail(*table.get("name"), at + ".name", "\"" + endpoint.name + "\" names another endpoint too");
            config.endpoints.push_back(std::move(endpoint));
        }
        return true;
    }

    bool ReadEndpoint(const toml::table &table, const std::string &at, EndpointConfig &endpoint)
    {
        bool allowGiven = false;
        for (auto &&[key, node] : table) {
            const std::string_view item = key.str();
            const std::string name = at + "." + std::string(item);
            bool read = false;
            if (item == "name")
                read = ReadText(node, name, endpoint.name, false);
            else if (item == "detail")
                read = ReadText(node, name, endpoint.detail, true);
            else if (item == "type")
                read = ReadNumber(node, name, endpoint.type, 0, std::numeric_limits<uint32_t>::max());
            else if (item == "listen")
                read = ReadAddress(node, name, endpoint.listen, true);
            else if (item == "connect")
                read = ReadAddress(node, name, endpoint.connect, false);
            else if (item == "allow")
                read = allowGiven = ReadAllow(node, name, endpoint.allow);
            else if (item == "store")
                read = RequireTable(node, name) && ReadItems(*node.as_table(), name, endpoint.store);
            else
                return Fail(node, name, "unknown key");
            if (!read)
                return false;
        }
        const auto line = table.source().begin.line;
        if (endpoint.name.empty())
            return Fail(line, at + ".name", "missing: every endpoint needs a name");
        if (endpoint.listen.empty() == endpoint.connect.empty())
            return Fail(line, at, "give either listen or connect, not both and not neither");
        if (!allowGiven)
            endpoint.allow = LoopbackRanges();
        return true;
    }

    // A table of sections, each a table of items: [x.Section] Item = "value".
    bool ReadItems(const toml::table &sections, const std::string &at, ConfigItems &items)
    {
        for (auto &&[sectionKey, sectionNode] : sections) {
            const std::string section(sectionKey.str());
            const std::string sectionName = at + "." + section;
            if (!RequireTable(sectionNode, sectionName))
                return false;
            for (auto &&[itemKey, itemNode] : *sectionNode.as_table()) {
                const std::string item(itemKey.str());
                const std::string name = sectionName + "." + item;
                std::string value;
                if (const auto *text = itemNode.as_string())
                    value = text->get();
                else if (const auto *number = itemNode.as_integer())
                    value = std::to_string(number->get());
                else
                    return Fail(itemNode, name, "must be a string or an integer");
                items[{section, item}] = std::move(value);
            }
        }
        return true;
    }

    bool ReadAllow(const toml::node &node, const std::string &name, std::vector<AddressRange> &allow)
    {
        const toml::array *array = node.as_array();
        if (array == nullptr)
            return Fail(node, name, "must be an array of address ranges such as [\"127.0.0.0/8\"]");
        for (const toml::node &element : *array) {
            const auto *text = element.as_string();
            std::optional<AddressRange> range = text ? ParseAddressRange(text->get()) : std::nullopt;
            if (!range)
                return Fail(element, name, "not an address range such as \"127.0.0.0/8\" or \"::1/128\"");
            allow.push_back(std::move(*range));
        }
        return true;
    }

    bool ReadAddress(const toml::node &node, const std::string &name, std::string &address, bool portZeroAllowed)
    {
        if (!ReadText(node, name, address, false))
            return false;
        const auto split = SplitHostPort(address);
        if (!split)
            return Fail(node, name, "\"" + address + "\" is not host:port");
        if (split->second == 0 && !portZeroAllowed)
            return Fail(node, name, "\"" + address + "\" needs a port other than 0");
        return true;
    }

    bool ReadText(const toml::node &node, const std::string &name, std::string &value, bool emptyAllowed)
    {
        const auto *text = node.as_string();
        if (text == nullptr)
            return Fail(node, name, "must be a string");
        if (text->get().empty() && !emptyAllowed)
            return Fail(node, name, "must not be empty");
        value = text->get();
        return true;
    }

    template <typename Number>
    bool ReadNumber(const toml::node &node, const std::string &name, Number &value, int64_t least, int64_t most)
    {
        const auto *number = node.as_integer();
        if (number == nullptr)
            return Fail(node, name, "must be an integer");
        if (number->get() < least || number->get() > most)
            return Fail(node, name, "must lie between " + std::to_string(least) + " and " + std::to_string(most));
        value = static_cast<Number>(number->get());
        return true;
    }

    bool RequireTable(const toml::node &node, const std::string &name)
    {
        return node.is_table() || Fail(node, name, "must be a table");
    }

    std::string source_;
    std::string error_;
};

} // namespace

ConfigResult ParseConfigText(std::string_view text, const std::string &source)
{
    ConfigReader reader(source);
    try {
        const toml::table root = toml::parse(text, source);
        return reader.Read(root);
    } catch (const toml::parse_error &error) {
        return reader.SyntaxError(error);
    }
}

ConfigResult LoadConfigFile(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    if (!file || !(text << file.rdbuf()))
        return {std::nullopt, path + ": cannot read the file: " + std::strerror(errno)};
    return ParseConfigText(text.str(), path);
}

std::string_view BuiltInConfigText()
{
    return builtInConfig;
}

ConfigResult BuiltInConfig()
{
    return ParseConfigText(builtInConfig, "(built-in)");
}

std::optional<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view text)
{
    std::string_view host;
    std::string_view port;
    if (text.starts_with('[')) {
        const size_t close = text.find("]:");
        if (close == std::string_view::npos)
            return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const size_t colon = text.rfind(':');
        if (colon == std::string_view::npos || text.find(':') != colon)
            return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    uint16_t number = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (host.empty() || port.empty() || error != std::errc() || end != port.data() + port.size())
        return std::nullopt;
    return std::pair{std::string(host), number};
}

} // namespace ostrin
