// Reading the host's TOML configuration.
//
// Every table is walked key by key, so a misspelt key is reported instead of
// silently ignored. A fault in one key does not stop the reading: the other
// keys and endpoints are still read, so that one pass names every fault.
#define TOML_HEADER_ONLY 1
#include <toml++/toml.h>

#include "platform/ostrin/host_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>
#include <utility>

#include "platform/ostrin/ebcdic_table.h"
#include "platform/ostrin/host_log.h"
#include "platform/ostrin/host_runtime.h"
#include "platform/ostrin/store_items.h"
#include "platform/ostrin/user_account.h"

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
[endpoint.store.Operation]
timeout = 300

[[endpoint]]
name = "ISC1"
detail = "ISC peers"
type = 1
listen = "127.0.0.1:2007"
[endpoint.store.Trace]
trace = "no"
data-trace = "no"
[endpoint.store.Operation]
timeout = 300
)";

// "host:port" or "[v6 address]:port" cut at the port, neither part checked.
std::optional<std::pair<std::string_view, std::string_view>> CutAtPort(std::string_view text)
{
    // A v6 address has colons of its own, so the brackets mark its end: in "[::1]:2006" the "]:"
    // is at 4, which gives "::1" from 1 and "2006" from 6.
    if (text.starts_with('[')) {
        const size_t close = text.find("]:");
        if (close == std::string_view::npos)
            return std::nullopt;
        return std::pair{text.substr(1, close - 1), text.substr(close + 2)};
    }
    const size_t colon = text.rfind(':');
    // More than one colon without brackets is refused: in "::1:2006" nothing tells whether 2006 is
    // the port or the last group of the address.
    if (colon == std::string_view::npos || text.find(':') != colon)
        return std::nullopt;
    // Both parts are views into text, so the caller must keep that text alive and unchanged while
    // it uses them.
    return std::pair{text.substr(0, colon), text.substr(colon + 1)};
}

bool AllDigits(std::string_view text)
{
    // An empty text is not a number: "host:" and a bare "K" both count on this being false.
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// One reader serves one parse. The Read methods fill the configuration in place and note faults in
// errors_ and warnings_ as they go; the bool they return only tells the caller whether to keep
// what it was building. A fault therefore has to go through Fail: returning false without it would
// drop an endpoint and leave no line to say why.
class ConfigReader {
public:
    ConfigReader(std::string source, std::string folder) : source_(std::move(source)), folder_(std::move(folder)) {}

    // Call it once for a reader, since InFileOrder moves the texts out of the notes. The
    // configuration is handed over only when there is no error; warnings do not hold it back. The
    // single error is the first in the order of the file, not the first one found.
    ConfigResult Read(const toml::table &root)
    {
        HostConfig config;
        config.source = source_;
        ReadRoot(root, config);
        ConfigResult result;
        result.errors = InFileOrder(errors_);
        result.warnings = InFileOrder(warnings_);
        if (result.errors.empty())
            result.config = std::move(config);
        else
            result.error = result.errors.front();
        return result;
    }

    // The reading stops at the first fault of the syntax, so that is the
    // one line.
    ConfigResult SyntaxError(const toml::parse_error &error) const
    {
        const std::string line = Line(error.source().begin.line, "", std::string(error.description()));
        return {std::nullopt, line, {line}, {}};
    }

private:
    // A line of the report and the line of the file it is about.
    using Noted = std::vector<std::pair<toml::source_index, std::string>>;

    // Tables are walked in the order of their keys; the report follows the
    // file.
    static std::vector<std::string> InFileOrder(Noted &noted)
    {
        // Stable, so that faults on the same line keep the order in which they were found.
        std::stable_sort(noted.begin(), noted.end(),
                         [](const auto &one, const auto &other) { return one.first < other.first; });
        std::vector<std::string> lines;
        for (auto &[line, text] : noted)
            lines.push_back(std::move(text));
        return lines;
    }

    // A line reads "host.toml:12: host.trace_keep: must lie between 0 and 1000". A syntax error
    // belongs to no key and passes an empty one, which leaves out the key together with its colon.
    std::string Line(toml::source_index line, const std::string &key, const std::string &message) const
    {
        return source_ + ":" + std::to_string(line) + ": " + (key.empty() ? "" : key + ": ") + message;
    }

    // Both forms of Fail return false, so that a caller can note the fault and give up in one
    // statement, or set its own result with it and go on to the next key.
    bool Fail(const toml::node &node, const std::string &key, const std::string &message)
    {
        return Fail(node.source().begin.line, key, message);
    }

    // For a key that is missing: it has no node to take a line from, so the caller names the line,
    // such as that of the table around it.
    bool Fail(toml::source_index line, const std::string &key, const std::string &message)
    {
        errors_.emplace_back(line, Line(line, key, message));
        return false;
    }

    // Returns nothing, unlike Fail, because a warning must not change whether the table counts as
    // read.
    void Warn(const toml::node &node, const std::string &key, const std::string &message)
    {
        const toml::source_index line = node.source().begin.line;
        warnings_.emplace_back(line, Line(line, key, message));
    }

    // A relative path of the file is taken from the file's folder.
    std::string FromFolder(const std::string &path) const
    {
        // An empty path stays empty: joined to the folder it would name the folder itself. The
        // join below is made on the text alone, without looking at the disk: "../log/a" in
        // "/etc/ostrin" becomes "/etc/log/a", whatever symbolic links are on the way.
        if (folder_.empty() || path.empty() || std::filesystem::path(path).is_absolute())
            return path;
        return (std::filesystem::path(folder_) / path).lexically_normal().string();
    }

    void ReadRoot(const toml::table &root, HostConfig &config)
    {
        bool endpointGiven = false;
        // Keys come sorted, so "endpoint" is read before "host" wherever they stand in the file.
        // Reading an endpoint must therefore not use a [host] value, which would still be the
        // default; what depends on both is worked out later, as PerPeerBound does.
        for (auto &&[key, node] : root) {
            const std::string name(key.str());
            if (name == "host") {
                if (RequireTable(node, name))
                    ReadHost(*node.as_table(), config);
            } else if (name == "local") {
                if (RequireTable(node, name))
                    ReadItems(*node.as_table(), name, config.local, false);
            } else if (name == "endpoint") {
                // Set before the value is looked at, so that a faulty endpoint key is reported for
                // what is wrong with it and not as missing too.
                endpointGiven = true;
                ReadEndpoints(node, config);
            } else {
                Fail(node, name, "unknown key");
            }
        }
        if (root.empty())
            Fail(1, "endpoint", "the file holds no configuration: at least one [[endpoint]] is needed");
        else if (!endpointGiven)
            Fail(1, "endpoint", "no [[endpoint]] is configured");
    }

    // The results of the readers are mostly dropped here, since a noted error is enough to
    // withhold the whole configuration. Checks that compare two keys come after the loop, because
    // the walk is in key order and the other key may not have been read yet.
    void ReadHost(const toml::table &table, HostConfig &config)
    {
        bool metricsAllowGiven = false;
        for (auto &&[key, node] : table) {
            const std::string name = "host." + std::string(key.str());
            const std::string_view item = key.str();
            if (item == "log") {
                // ReadText comes first in the condition: when it fails, log still holds its
                // default, which must not be joined to the folder. "-" and journalLog are not
                // paths and stay as they are written.
                if (ReadText(node, name, config.log, false) && config.log != "-" && config.log != journalLog)
                    config.log = FromFolder(config.log);
            } else if (item == "access_log") {
                if (ReadText(node, name, config.accessLog, false) && config.accessLog != "-")
                    config.accessLog = FromFolder(config.accessLog);
            } else if (item == "trace_max_size") {
                ReadSize(node, name, config.traceMaxSize);
            } else if (item == "trace_keep") {
                ReadNumber(node, name, config.traceKeep, 0, 1000);
            } else if (item == "trace_dump_max") {
                ReadSize(node, name, config.traceDumpMax);
            } else if (item == "max_request") {
                // The upper bounds in these calls also protect the cast in ReadNumber, so a bound
                // may be raised only as far as the field's type can hold it.
                ReadNumber(node, name, config.maxRequest, 1, std::numeric_limits<uint32_t>::max());
            } else if (item == "max_memory") {
                ReadNumber(node, name, config.maxMemory, 1, std::numeric_limits<int64_t>::max());
            } else if (item == "send_timeout") {
                ReadNumber(node, name, config.sendTimeout, 0, std::numeric_limits<int32_t>::max());
            } else if (item == "request_timeout") {
                ReadNumber(node, name, config.requestTimeout, 0, std::numeric_limits<int32_t>::max());
            } else if (item == "max_conversations") {
                ReadNumber(node, name, config.maxConversations, 1, 1000000);
            } else if (item == "drain_seconds") {
                ReadNumber(node, name, config.drainSeconds, 0, 3600);
            } else if (item == "ebcdic") {
                // Asked now, so that an unknown code page is a fault of the file with its line.
                if (ReadText(node, name, config.ebcdic, false) && !CodePageKnown(config.ebcdic))
                    Fail(node, name, "iconv knows no code page \"" + config.ebcdic + "\"");
            } else if (item == "connector") {
                if (ReadText(node, name, config.connector, false))
                    config.connector = FromFolder(config.connector);
            } else if (item == "region") {
                if (ReadText(node, name, config.region, false))
                    config.region = FromFolder(config.region);
            } else if (item == "metrics") {
                ReadAddress(node, name, config.metrics, true);
            } else if (item == "metrics_allow") {
                // This keeps whether the list was read, not whether the key was there: a faulty
                // list counts as not given, while an empty one counts as given.
                metricsAllowGiven = ReadAllow(node, name, config.metricsAllow, "the metrics listener");
            } else if (item == "user") {
                if (ReadText(node, name, config.user, false))
                    ReadUser(node, name, config);
            } else {
                Fail(node, name, "unknown key");
            }
        }
        // A list left out becomes the loopback ranges. One written as [] stays empty and admits
        // nobody, which is why the flag is tested and not the list.
        if (!metricsAllowGiven)
            config.metricsAllow = LoopbackRanges();
        // The drain is for a load balancer, and only /readyz tells it.
        if (const toml::node *drain = table.get("drain_seconds");
            drain != nullptr && config.drainSeconds != 0 && config.metrics.empty())
            Warn(*drain, "host.drain_seconds",
                 "no metrics listener answers /readyz, so no load balancer sees the drain: give metrics too");
        // A bound below one request could never be met.
        if (const toml::node *memory = table.get("max_memory");
            memory != nullptr && config.maxMemory != 0 && config.maxMemory < config.maxRequest)
            Fail(*memory, "host.max_memory",
                 "must be at least max_request (" + std::to_string(config.maxRequest) + " bytes)");
    }

    // The user the host becomes once its listeners are bound: one this
    // system knows.
    void ReadUser(const toml::node &node, const std::string &name, HostConfig &config)
    {
        // The place of the key, in the form of a report line without its message, such as
        // "host.toml:4: host.user". It is kept in the configuration so that a later fault with
        // this user can still point into the file.
        config.userAt = source_ + ":" + std::to_string(node.source().begin.line) + ": " + name;
        const std::optional<UserAccount> account = FindUser(config.user);
        if (!account)
            Fail(node, name, "this system has no user \"" + config.user + "\"");
    }

    void ReadEndpoints(const toml::node &node, HostConfig &config)
    {
        const toml::array *array = node.as_array();
        // Past this test each element is a table, which the unchecked as_table() in the loop
        // relies on.
        if (array == nullptr || !array->is_array_of_tables()) {
            Fail(node, "endpoint", "must be an array of tables ([[endpoint]])");
            return;
        }
        std::set<std::string> names;
        // Endpoints are named by position, counted from 1, because the name itself may be missing
        // or faulty: the first is "endpoint[1]".
        for (size_t index = 0; index < array->size(); ++index) {
            const toml::table &table = *array->get(index)->as_table();
            const std::string at = "endpoint[" + std::to_string(index + 1) + "]";
            EndpointConfig endpoint;
            // The name is noted even when the endpoint has faults, so that a second endpoint with
            // the same name is still reported in the same pass. An empty name was missing or
            // refused and is skipped, or two nameless endpoints would be called duplicates. A
            // duplicate is not added to the list.
            const bool read = ReadEndpoint(table, at, endpoint);
            if (!endpoint.name.empty() && !names.insert(endpoint.name).second)
                Fail(*table.get("name"), at + ".name", "\"" + endpoint.name + "\" names another endpoint too");
            else if (read)
                config.endpoints.push_back(std::move(endpoint));
        }
    }

    // Returns whether the endpoint may be kept. The loop takes the keys one by one; what depends
    // on several of them, the defaults and the TLS context follow once all are known.
    bool ReadEndpoint(const toml::table &table, const std::string &at, EndpointConfig &endpoint)
    {
        bool read = true;
        bool allowGiven = false;
        bool proxyAllowGiven = false;
        for (auto &&[key, node] : table) {
            const std::string_view item = key.str();
            const std::string name = at + "." + std::string(item);
            // "read &= ..." runs its right side even when read is already false, so later keys are
            // still checked. Where && is used, it keeps as_table() from being used on a node that
            // is no table. max_conversations_per_peer is emplaced so that a written 0 differs from
            // a key left out, which PerPeerBound replaces by its own figure.
            if (item == "name")
                read &= ReadText(node, name, endpoint.name, false);
            else if (item == "detail")
                read &= ReadText(node, name, endpoint.detail, true);
            else if (item == "type")
                read &= ReadType(node, name, endpoint.type);
            else if (item == "listen")
                read &= ReadAddress(node, name, endpoint.listen, true);
            else if (item == "connect")
                read &= ReadAddress(node, name, endpoint.connect, false);
            else if (item == "allow")
                read &= allowGiven = ReadAllow(node, name, endpoint.allow, "the endpoint");
            else if (item == "max_conversations_per_peer")
                read &= ReadNumber(node, name, endpoint.maxConversationsPerPeer.emplace(), 0, 1000000);
            else if (item == "store")
                read &= RequireTable(node, name) && ReadItems(*node.as_table(), name, endpoint.store, true);
            else if (item == "tls")
                read &= RequireTable(node, name) && ReadTls(*node.as_table(), name, endpoint);
            else if (item == "proxy_protocol")
                read &= ReadFlag(node, name, endpoint.proxyProtocol);
            else if (item == "proxy_allow")
                read &= proxyAllowGiven = ReadAllow(node, name, endpoint.proxyAllow, "the endpoint");
            else if (item == "proxy_timeout")
                read &= ReadNumber(node, name, endpoint.proxyTimeout, 1, 3600);
            else
                read = Fail(node, name, "unknown key");
        }
        // Has to wait for the loop: proxy_allow sorts before proxy_protocol, so while it was being
        // read the flag still had its default.
        read &= CheckProxy(table, at, endpoint);
        if (!proxyAllowGiven)
            endpoint.proxyAllow = LoopbackRanges();
        // A key that is not there has no line, so what is missing is reported on the line of the
        // endpoint's table.
        const auto line = table.source().begin.line;
        if (!table.contains("name"))
            read = Fail(line, at + ".name", "missing: every endpoint needs a name");
        // Two equal answers mean both keys or neither. From here on, an endpoint that was read has
        // exactly one of the two, and MakeTlsContext tells a listener by that.
        if (table.contains("listen") == table.contains("connect"))
            read = Fail(line, at, "give either listen or connect, not both and not neither");
        // Opening an endpoint to other hosts takes an explicit list; without one it gets the
        // loopback ranges. As with metrics_allow, an empty list was given and stays empty.
        if (!allowGiven)
            endpoint.allow = LoopbackRanges();
        // Last, and only for an endpoint without faults: the context needs the final listen or
        // connect and settings that were all read. endpoint.tls is set only by ReadTls, so the
        // table is sure to have a "tls" key here.
        if (read && endpoint.tls)
            read = MakeTlsContext(*table.get("tls"), at + ".tls", endpoint);
        return read;
    }

    // The PROXY protocol's keys belong to a listener, and mean nothing
    // while it is off.
    bool CheckProxy(const toml::table &table, const std::string &at, const EndpointConfig &endpoint)
    {
        bool read = true;
        // With connect, each of the three keys is a fault, even proxy_protocol = false. On a
        // listener, proxy_timeout = 5 without proxy_protocol = true gives a warning and the
        // endpoint is kept.
        for (const char *key : {"proxy_protocol", "proxy_allow", "proxy_timeout"}) {
            const toml::node *node = table.get(key);
            if (node == nullptr)
                continue;
            if (table.contains("connect"))
                read = Fail(*node, at + "." + key,
                            "only a listener reads a PROXY header: an endpoint that connects has no balancer in front");
            else if (!endpoint.proxyProtocol && std::string_view(key) != "proxy_protocol")
                Warn(*node, at + "." + key, "has no effect while proxy_protocol is not true");
        }
        return read;
    }

    // [endpoint.tls]: the files are read once the endpoint is known to
    // listen or connect, so the defaults that hang on that are right.
    bool ReadTls(const toml::table &table, const std::string &at, EndpointConfig &endpoint)
    {
        // Made before any key is read, so an empty [endpoint.tls] still leads to MakeTlsContext: a
        // listener then fails for want of cert and key, and an endpoint that connects gets the
        // defaults.
        EndpointTls &tls = endpoint.tls.emplace();
        // The local tls does not get in the way of the namespace: in front of :: a variable's name
        // is not considered, so tls::Settings and tls::Verify still mean the namespace.
        tls::Settings &settings = tls.settings;
        // Cleared for every table, because MakeTlsContext, which clears it too, is not reached for
        // an endpoint with faults. Its answer would otherwise carry over to the next endpoint.
        tlsVerifyGiven_ = false;
        bool read = true;
        for (auto &&[key, node] : table) {
            const std::string_view item = key.str();
            const std::string name = at + "." + std::string(item);
            std::string text;
            // The paths are only noted here; MakeTlsContext passes them on. When ReadText fails,
            // text is empty and FromFolder leaves it so.
            if (item == "cert" || item == "key" || item == "ca") {
                read &= ReadText(node, name, text, false);
                (item == "cert" ? settings.cert : item == "key" ? settings.key : settings.ca) = FromFolder(text);
            } else if (item == "verify_peer") {
                // When the value is no text, or an empty one, ReadText has reported it already;
                // "given" then keeps the second message away.
                const bool given = ReadText(node, name, text, false);
                const std::optional<tls::Verify> verify = tls::ParseVerify(text);
                if (given && !verify)
                    read = Fail(node, name, "must be \"none\", \"optional\" or \"require\", not \"" + text + "\"");
                read &= given && verify;
                // After a fault, None only fills the field: read is false by now, so the endpoint
                // is dropped with it.
                settings.verify = verify.value_or(tls::Verify::None);
                tlsVerifyGiven_ = true;
            } else if (item == "min_version") {
                // Handled like verify_peer: one message for one fault, and 0 in the field when no
                // version was understood.
                const bool given = ReadText(node, name, text, false);
                const std::optional<int> version = tls::ParseVersion(text);
                if (given && !version)
                    read = Fail(node, name, "must be \"1.2\" or \"1.3\", not \"" + text + "\"");
                read &= given && version;
                settings.minVersion = version.value_or(0);
            } else if (item == "ciphers") {
                read &= ReadText(node, name, settings.ciphers, false);
            } else if (item == "ciphersuites") {
                read &= ReadText(node, name, settings.ciphersuites, false);
            } else if (item == "server_name") {
                read &= ReadText(node, name, settings.serverName, false);
            } else if (item == "handshake_timeout") {
                read &= ReadNumber(node, name, tls.handshakeTimeout, 1, 3600);
            } else if (item == "allow_subjects") {
                read &= ReadPatterns(node, name, tls.allowSubjects);
            } else {
                read = Fail(node, name, "unknown key");
            }
        }
        return read;
    }

    // Checks that the patterns are texts and not empty, not that they are well formed. An empty
    // array is accepted with a warning, and differs in nothing else from the key left out as far
    // as the list itself goes.
    bool ReadPatterns(const toml::node &node, const std::string &name, std::vector<std::string> &patterns)
    {
        const toml::array *array = node.as_array();
        if (array == nullptr)
            return Fail(node, name, "must be an array of subject patterns such as [\"CN=teller-*,O=Bank\"]");
        bool read = true;
        // The element, not the array, is reported, so in a list spread over several lines the
        // message points at the line of the faulty pattern.
        for (const toml::node &element : *array) {
            const auto *text = element.as_string();
            if (text == nullptr || text->get().empty())
                read = Fail(element, name, "each pattern must be a text that is not empty");
            else
                patterns.push_back(text->get());
        }
        if (array->empty())
            Warn(node, name, "admits no peer: every connection to the endpoint is refused");
        return read;
    }

    // What a listener needs and an outbound endpoint's defaults, then the
    // context from the files.
    bool MakeTlsContext(const toml::node &node, const std::string &at, EndpointConfig &endpoint)
    {
        // The caller has made sure that endpoint.tls is set, and that exactly one of listen and
        // connect was given and accepted; the two dereferences in this method depend on it.
        EndpointTls &tls = *endpoint.tls;
        tls::Settings &settings = tls.settings;
        const bool listener = !endpoint.listen.empty();
        // Takes the answer ReadTls left for this endpoint and clears it in the same step.
        const bool verifyGiven = std::exchange(tlsVerifyGiven_, false);
        if (listener && (settings.cert.empty() || settings.key.empty()))
            return Fail(node, at, "a listener needs both cert and key");
        // A listener without both has returned already, so this catches an endpoint that connects
        // and gives just one of the two. Giving neither is accepted there.
        if (settings.cert.empty() != settings.key.empty())
            return Fail(node, at, "give both cert and key, or neither");
        if (listener && settings.verify != tls::Verify::None && settings.ca.empty())
            return Fail(node, at + ".ca", "missing: verify_peer = \"" +
                                              std::string(settings.verify == tls::Verify::Require ? "require" : "optional") +
                                              "\" checks client certificates against it");
        // An endpoint that connects checks its server unless the file says otherwise. The flag
        // decides and not the value, so that verify_peer = "none", written out, is respected.
        if (!listener && !verifyGiven)
            settings.verify = tls::Verify::Require;
        // Without server_name the host of connect is expected: "gateway:2006" gives "gateway", and
        // "[::1]:2006" gives "::1" without its brackets. ReadAddress accepted connect, so the
        // split cannot come back empty.
        if (!listener && settings.serverName.empty())
            settings.serverName = SplitHostPort(endpoint.connect)->first;
        if (listener && !settings.serverName.empty())
            return Fail(node, at + ".server_name", "only an endpoint that connects names the server it expects");
        // Tested after the default above is in place, or an endpoint that connects and leaves
        // verify_peer out could be warned of a "none" it does not use.
        if (!tls.allowSubjects.empty() && settings.verify == tls::Verify::None)
            Warn(node, at + ".allow_subjects", "admits no peer while verify_peer is \"none\": no certificate is verified");
        std::string error;
        // The settings must be complete by now. A null context means failure, with the reason in
        // error; it becomes a fault of the file, on the line of the tls key.
        tls.context = tls::Context::Make(listener ? tls::Role::Server : tls::Role::Client, settings, error);
        if (tls.context == nullptr)
            return Fail(node, at, error);
        return true;
    }

    // A table of sections, each a table of items: [x.Section] Item = "value".
    // Items of an endpoint's store are checked as the connector reads them.
    bool ReadItems(const toml::table &sections, const std::string &at, ConfigItems &items, bool store)
    {
        // Shared by [local] and the endpoints' stores. Only a store has its names and values
        // checked and its trace file path taken from the folder; [local] items are kept as
        // written.
        bool read = true;
        for (auto &&[sectionKey, sectionNode] : sections) {
            const std::string section(sectionKey.str());
            const std::string sectionName = at + "." + section;
            // The next section is still read, so that one pass reports the faults of them all.
            if (!RequireTable(sectionNode, sectionName)) {
                read = false;
                continue;
            }
            if (store)
                if (const auto warning = StoreSectionWarning(section))
                    Warn(sectionNode, sectionName, *warning);
            for (auto &&[itemKey, itemNode] : *sectionNode.as_table()) {
                const std::string item(itemKey.str());
                const std::string name = sectionName + "." + item;
                std::string value;
                // Values are kept as text, so timeout = 300 and timeout = "300" both end as "300".
                // A boolean, a float or a date is refused rather than put into words.
                if (const auto *text = itemNode.as_string())
                    value = text->get();
                else if (const auto *number = itemNode.as_integer())
                    value = std::to_string(number->get());
                else {
                    read = Fail(itemNode, name, "must be a string or an integer");
                    continue;
                }
                // The warning is asked for first, so that it judges the value as the file has it
                // and not the path made from it. It does not keep the item out.
                if (store) {
                    if (const auto warning = StoreItemWarning(section, item, value))
                        Warn(itemNode, name, *warning);
                    if (IsTraceFileItem(section, item))
                        value = FromFolder(value);
                }
                // Section and item together are the key, so the same item name in two sections
                // gives two entries.
                items[{section, item}] = std::move(value);
            }
        }
        return read;
    }

    // whom: what an empty list shuts, for its warning.
    bool ReadAllow(const toml::node &node, const std::string &name, std::vector<AddressRange> &allow,
                   const std::string &whom)
    {
        // True for a list without faults, including an empty one. Callers use that to decide
        // whether the loopback default takes its place.
        const toml::array *array = node.as_array();
        if (array == nullptr)
            return Fail(node, name, "must be an array of address ranges such as [\"127.0.0.0/8\"]");
        bool read = true;
        for (const toml::node &element : *array) {
            const auto *text = element.as_string();
            // An element that is no text ends up like one that does not parse, with the same
            // message.
            std::optional<AddressRange> range = text ? ParseAddressRange(text->get()) : std::nullopt;
            if (!range) {
                read = Fail(element, name, "not an address range such as \"127.0.0.0/8\" or \"::1/128\"");
                continue;
            }
            if (HasHostBits(*range))
                Warn(element, name,
                     "\"" + range->text + "\" has bits set past its prefix: it admits all of " + NetworkText(*range));
            allow.push_back(std::move(*range));
        }
        // Looks at the array as written: a list with nothing but faulty elements has its errors
        // already and needs no warning.
        if (array->empty())
            Warn(node, name, "admits no peer: every connection to " + whom + " is refused");
        return read;
    }

    bool ReadType(const toml::node &node, const std::string &name, uint32_t &type)
    {
        const auto *number = node.as_integer();
        if (number == nullptr)
            return Fail(node, name, "must be an integer");
        // Compared at its full 64 bits, before the cast: 4294967298 cut to 32 bits would be 2 and
        // pass for CTG.
        if (number->get() != EndpointTypeISC && number->get() != EndpointTypeCTG)
            return Fail(node, name, "must be 1 (ISC) or 2 (CTG), not " + std::to_string(number->get()));
        type = static_cast<uint32_t>(number->get());
        return true;
    }

    // A listener's (an endpoint's or the metrics') or an outbound conversation's address, resolved now, so a
    // name that does not resolve is a fault of the file, not of the start-up.
    bool ReadAddress(const toml::node &node, const std::string &name, std::string &address, bool portZeroAllowed)
    {
        if (!ReadText(node, name, address, false))
            return false;
        // The same text is cut loosely and split strictly, and the difference picks the message.
        // "host:70000" can be cut and has only digits, but does not split, so the port is out of
        // range. "host:abc" and ":2006" are simply not host:port.
        const auto cut = CutAtPort(address);
        const auto split = SplitHostPort(address);
        const std::string least = portZeroAllowed ? "0" : "1";
        if (!split && cut && !cut->first.empty() && AllDigits(cut->second))
            return Fail(node, name,
                        "\"" + address + "\": port " + std::string(cut->second) + " is out of range (" + least +
                            " to 65535)");
        if (!split)
            return Fail(node, name, "\"" + address + "\" is not host:port");
        // A listener may ask for port 0, for which the system picks a free port; there is nothing
        // to connect to at port 0.
        if (split->second == 0 && !portZeroAllowed)
            return Fail(node, name, "\"" + address + "\" needs a port other than 0");
        socklen_t length = 0;
        std::string error;
        // Only success matters here; the resolved address is not kept, and the configuration holds
        // the text.
        if (!ResolveAddress(address, length, error))
            return Fail(node, name, error);
        return true;
    }

    // Takes TOML's own true and false: the text "true" and the number 1 are faults.
    bool ReadFlag(const toml::node &node, const std::string &name, bool &value)
    {
        const auto *flag = node.as_boolean();
        if (flag == nullptr)
            return Fail(node, name, "must be true or false");
        value = flag->get();
        return true;
    }

    // The value is set only on success, so after a fault the caller's default is still there.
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

    // Both bounds are included. The comparison is made in 64 bits before the cast, so least and
    // most must fit Number; nothing checks that here. The value is left alone on a fault.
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

    // A number of bytes: an integer, or a text of digits with K, M or G after
    // them (1024-based: "64K" is 65536).
    bool ReadSize(const toml::node &node, const std::string &name, uint64_t &value)
    {
        // TOML integers are signed 64-bit numbers, so the text form gets the same ceiling as the
        // plain one.
        constexpr uint64_t most = std::numeric_limits<int64_t>::max();
        if (node.is_integer())
            return ReadNumber(node, name, value, 0, static_cast<int64_t>(most));
        const auto *text = node.as_string();
        if (text == nullptr)
            return Fail(node, name,
                        "must be a number of bytes such as 500, or a text such as \"64K\", \"256M\" or \"1G\"");
        const std::string_view size = text->get();
        uint64_t number = 0;
        // Stops at the first character that is no digit and leaves the rest as the suffix: "64K"
        // gives 64 and "K", a shift of 10, and 65536 in the end.
        const auto [end, error] = std::from_chars(size.data(), size.data() + size.size(), number);
        const std::string_view suffix(end, static_cast<size_t>(size.data() + size.size() - end));
        // 64 marks an unknown suffix. It must be refused before it is used, since shifting a
        // 64-bit number by 64 is undefined.
        const size_t shift = suffix.empty() ? 0 : suffix == "K" ? 10 : suffix == "M" ? 20 : suffix == "G" ? 30 : 64;
        // With no digits in front, from_chars does not move and the whole text becomes the suffix.
        // A bare "K" would then pass as a known one; the check of the digits before it, here none,
        // refuses it.
        if (size.empty() || !AllDigits(size.substr(0, size.size() - suffix.size())) || shift == 64)
            return Fail(node, name,
                        "\"" + std::string(size) +
                            "\" is not a size: give bytes, or a number with K, M or G, such as \"64K\"");
        // Too many digits for 64 bits are caught by error, the rest by comparing before the shift,
        // which could otherwise lose the top bits. For G the limit is 8589934591: one more would
        // make 2 to the power of 63.
        if (error != std::errc() || number > most >> shift)
            return Fail(node, name, "\"" + std::string(size) + "\" is more than " + std::to_string(most) + " bytes");
        value = number << shift;
        return true;
    }

    bool RequireTable(const toml::node &node, const std::string &name)
    {
        // Notes the fault itself. Callers use as_table() only after a true answer, since it is
        // null for other nodes.
        return node.is_table() || Fail(node, name, "must be a table");
    }

    // The name that opens each report line; no file is opened by it.
    std::string source_;
    // Where relative paths start; when empty they are left as written.
    std::string folder_;
    bool tlsVerifyGiven_ = false; // the [endpoint.tls] being read names verify_peer
    Noted errors_;
    Noted warnings_;
};

} // namespace

// Without a figure of its own an endpoint gives one peer a quarter of the conversations, but at
// least 1: 100 gives 25, and 3 gives 1 instead of 0. A configured 0 is returned as 0.
uint32_t PerPeerBound(const EndpointConfig &endpoint, uint32_t maxConversations)
{
    return endpoint.maxConversationsPerPeer.value_or(std::max<uint32_t>(1, maxConversations / 4));
}

ConfigResult ParseConfigText(std::string_view text, const std::string &source, const std::string &folder)
{
    // Made outside the try block, so that the handler can use it to word the syntax error.
    ConfigReader reader(source, folder);
    try {
        const toml::table root = toml::parse(text, source);
        return reader.Read(root);
    } catch (const toml::parse_error &error) {
        return reader.SyntaxError(error);
    }
}

namespace {

// Takes the error as a number, because building the line could change errno before strerror is
// asked. The file was not read, so the line has no line number or key.
ConfigResult FileFault(const std::string &path, const char *what, int error)
{
    const std::string line = path + ": " + what + ": " + std::strerror(error);
    return {std::nullopt, line, {line}, {}};
}

} // namespace

ConfigResult LoadConfigFile(const std::string &path)
{
    // O_CLOEXEC keeps the descriptor from being passed on to a program that another thread starts
    // while the file is being read.
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return FileFault(path, "cannot read the file", errno);
    std::string text;
    char block[65536];
    for (;;) {
        const ssize_t got = read(file, block, sizeof block);
        if (got == 0)
            break;
        // A signal that came before any data is no fault; the read is tried again.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            // Kept before close, which may set errno itself.
            const int error = errno;
            close(file);
            return FileFault(path, "cannot read the file", error);
        }
        text.append(block, static_cast<size_t>(got));
    }
    close(file);
    // The error code keeps absolute() from throwing. If it fails, the folder is empty and relative
    // paths stay as written. Reports still name the path as the caller gave it, while the folder
    // is the absolute one: "conf/host.toml" started from /srv gives /srv/conf.
    std::error_code failed;
    const std::filesystem::path absolute = std::filesystem::absolute(path, failed);
    return ParseConfigText(text, path, failed ? std::string() : absolute.parent_path().string());
}

std::string_view BuiltInConfigText()
{
    return builtInConfig;
}

ConfigResult BuiltInConfig()
{
    // Goes through the whole reader, so even here the listen addresses are resolved and a failure
    // comes back as an error.
    return ParseConfigText(builtInConfig, "(built-in)");
}

// The host comes back as a copy, so unlike the parts from CutAtPort it may outlive the text. It is
// not looked up; ReadAddress does that separately.
std::optional<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view text)
{
    const auto cut = CutAtPort(text);
    if (!cut)
        return std::nullopt;
    const auto [host, port] = *cut;
    uint16_t number = 0;
    // Reading into 16 bits makes 65536 and above an error. The test of end below refuses what
    // follows the digits, as in "2006x".
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (host.empty() || port.empty() || error != std::errc() || end != port.data() + port.size())
        return std::nullopt;
    return std::pair{std::string(host), number};
}

} // namespace ostrin
