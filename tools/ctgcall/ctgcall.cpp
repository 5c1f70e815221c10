// ctgcall: calls a transaction program of the region through the host, as a
// CTG client (or an ISC peer) would, and prints each reply decoded; or puts
// load on the host from many conversations at once and prints what it
// measured. Its exit status says what the run came to (exit_status.h).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/tls/tls_context.h"
#include "tools/ctgcall/conversation_run.h"
#include "tools/ctgcall/exit_status.h"
#include "tools/ctgcall/load_run.h"
#include "tools/ctgcall/replies.h"
#include "tools/ctgcall/reply_printer.h"
#include "wire/ebcdic037.h"

namespace ctgcall {
namespace {

constexpr uint16_t kDefaultCtgPort = 2006;
constexpr uint16_t kDefaultIscPort = 2007;
constexpr int kUsageError = ExitStatus(Outcome::BadCommandLine);
// A thread and a socket for each, within the descriptors a process is given.
constexpr double kConnectionLimit = 1000;
// A file's bytes go into one request: more than the host takes is no request.
constexpr size_t kFileLimit = kReplyLimit;

// An option that takes a number: what was written, the numbers it allows, and
// where the number goes. An option whose most is only what its number can
// hold names its least alone when it is broken ("--repeat must be at least 1").
struct NumberOption {
    const char *name;
    const std::string &text;
    bool whole;     // else seconds
    double least;
    double most;
    bool saysMost;
    double &value;
};

std::string Written(double number, bool whole)
{
    if (whole)
        return std::to_string(static_cast<long long>(number));
    char text[32];
    std::snprintf(text, sizeof text, "%g", number);
    return text;
}

// What is wrong with the option's number, as people say it; empty when the
// option allows it. A number too large to hold reads as the largest of its
// sign, which no range allows.
std::string ReadNumber(const NumberOption &option)
{
    const std::string name = option.name;
    const std::string kind = option.whole ? "a whole number" : "a number of seconds";
    const std::string unit = option.whole ? "" : " seconds";
    const char *text = option.text.c_str();
    char *end = nullptr;
    if (*text != '\0' && !std::isspace(static_cast<unsigned char>(*text)))
        option.value = option.whole ? static_cast<double>(std::strtoll(text, &end, 10)) : std::strtod(text, &end);
    if (end == nullptr || *end != '\0' || std::isnan(option.value))
        return name + " must be " + kind + ", not \"" + option.text + "\"";
    const std::string least = Written(option.least, option.whole);
    const std::string most = Written(option.most, option.whole);
    if (option.value >= option.least && option.value <= option.most)
        return {};
    if (option.saysMost)
        return name + " must be from " + least + " to " + most + unit;
    return name + (option.value < option.least ? " must be at least " + least : " must be at most " + most) + unit;
}

// The file's bytes, or why they cannot be had, with the system's reason.
bool ReadFile(const std::string &path, std::string &data, std::string &error)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": cannot read the file: " + std::strerror(errno);
        return false;
    }
    char chunk[64 * 1024];
    for (;;) {
        const ssize_t count = read(fd, chunk, sizeof chunk);
        if (count == 0)
            break;
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            error = path + ": cannot read the file: " + std::strerror(errno);
            break;
        }
        data.append(chunk, static_cast<size_t>(count));
        if (data.size() > kFileLimit) {
            error = path + ": holds more than " + std::to_string(kFileLimit) + " bytes, more than a request carries";
            break;
        }
    }
    close(fd);
    return error.empty();
}

// What the wire can carry: an ISC request names its program in 8 bytes, a
// CTG attach in its FMH-5, and a CTG request's data fits one GDS variable.
std::string CheckRequest(const CallOptions &options)
{
    if (options.program.empty())
        return "--program names no program";
    if (options.isc && options.program.size() > wire::kP2PNameLength)
        return "an ISC request names a program of 8 characters at most";
    if (!options.isc && options.program.size() > kFmh5NameLimit)
        return "a CTG attach names a program of " + std::to_string(kFmh5NameLimit) + " characters at most";
    if (!options.isc && options.data.size() > wire::kGdsDataLimit)
        return "a CTG request carries " + std::to_string(wire::kGdsDataLimit) + " bytes of data at most, not " +
               std::to_string(options.data.size());
    return {};
}

// The command line's TLS options: the host's certificate is always checked,
// against --ca or the system's store, for --servername or the host's name.
struct TlsOptions {
    bool on = false;
    std::string ca;
    std::string cert;
    std::string key;
    std::string serverName;
};

// The context every conversation's TLS session is made from, or null with
// the reason (the file that does not load, and why).
std::shared_ptr<tls::Context> MakeTlsContext(const TlsOptions &options, const std::string &host, std::string &error)
{
    tls::Settings settings;
    settings.ca = options.ca;
    settings.cert = options.cert;
    settings.key = options.key;
    settings.verify = tls::Verify::Require;
    settings.serverName = options.serverName.empty() ? host : options.serverName;
    return tls::Context::Make(tls::Role::Client, settings, error);
}

Outcome CallOnce(const CallOptions &options)
{
    RunHandlers handlers;
    handlers.reply = [&](const Bytes &reply) { PrintReply(stdout, reply, options.isc); };
    handlers.conversationEnded = [] { std::printf("the host ended the conversation\n"); };
    std::string error;
    const Outcome outcome = RunRequests(options, 1, handlers, error);
    std::fflush(stdout);
    if (IsFailure(outcome))
        std::fprintf(stderr, "ctgcall: %s\n", error.c_str());
    return outcome;
}

} // namespace
} // namespace ctgcall

int main(int argc, char **argv)
{
    using namespace ctgcall;
    CallOptions options;
    std::string file;
    std::string portText;
    std::string repeatText;
    std::string connectionsText;
    std::string timeoutText;
    TlsOptions tlsOptions;

    CLI::App app{"Calls a transaction program through the host's CTG or ISC listener and prints each\n"
                 "reply decoded; with --connections, puts load on the host and prints what it measured.",
                 "ctgcall"};
    app.set_version_flag("--version", "ctgcall (ISC connector) " ISC_VERSION, "Print the version and exit");
    app.add_option("--host", options.host, "host to connect to (default 127.0.0.1)")->type_name("H");
    app.add_option("--port", portText, "port of the listener, 1 to 65535 (default 2006, with --isc 2007)")
        ->type_name("P");
    app.add_flag("--isc", options.isc, "speak ISC (P2P requests) instead of CTG");
    app.add_option("--program", options.program, "transaction program to call, e.g. ECHO, MORE, PUSH, QUIT")
        ->type_name("NAME")
        ->required();
    auto *data = app.add_option("--data", options.data, "the request's data, as text")->type_name("TEXT");
    app.add_option("--file", file, "a file whose bytes are the request's data")->type_name("F")->excludes(data);
    app.add_option("--repeat", repeatText, "requests on each conversation, at least 1 (default 1)")
        ->type_name("N");
    app.add_option("--connections", connectionsText, "conversations to run at once, 1 to 1000; prints their rate")
        ->type_name("C");
    app.add_option("--timeout", timeoutText, "seconds to wait for each request, 0.001 to 86400 (default 10)")
        ->type_name("S");
    app.add_flag("--tls", tlsOptions.on,
                 "speak TLS, checking the host's certificate (against --ca, else the system's store)");
    app.add_option("--ca", tlsOptions.ca, "PEM file of the authorities the host's certificate must come from")
        ->type_name("F")
        ->needs("--tls");
    auto *cert = app.add_option("--cert", tlsOptions.cert, "PEM file of this client's certificate, shown to the host")
                     ->type_name("F")
                     ->needs("--tls");
    auto *key = app.add_option("--key", tlsOptions.key, "PEM file of --cert's private key")->type_name("F")->needs("--tls");
    cert->needs(key);
    key->needs(cert);
    app.add_option("--servername", tlsOptions.serverName,
                   "the name sent to the host and its certificate must carry (default: --host)")
        ->type_name("NAME")
        ->needs("--tls");
    app.footer(ExitStatusHelp());
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &failure) {
        if (failure.get_exit_code() == 0)
            return app.exit(failure); // --help, -h, --version: on standard output
        std::fprintf(stderr, "ctgcall: %s\n", failure.what());
        return kUsageError;
    }

    double port = 0;
    double repeat = 1;
    double connections = 0;
    double timeoutSeconds = 10;
    // Each option's numbers, and where its number goes.
    const NumberOption numbers[] = {
        {"--port", portText, true, 1, 65535, true, port},
        {"--repeat", repeatText, true, 1, UINT_MAX, false, repeat},
        {"--connections", connectionsText, true, 1, kConnectionLimit, true, connections},
        // From the finest wait there is to a day, within what a deadline holds.
        {"--timeout", timeoutText, false, 0.001, 86400, true, timeoutSeconds},
    };
    for (const NumberOption &number : numbers) {
        if (app.count(number.name) == 0)
            continue; // its default
        if (const std::string problem = ReadNumber(number); !problem.empty()) {
            std::fprintf(stderr, "ctgcall: %s\n", problem.c_str());
            return kUsageError;
        }
    }
    std::string error;
    if (app.count("--file") != 0 && !ReadFile(file, options.data, error)) {
        std::fprintf(stderr, "ctgcall: %s\n", error.c_str());
        return kUsageError;
    }
    options.port = static_cast<uint16_t>(port != 0 ? port : options.isc ? kDefaultIscPort : kDefaultCtgPort);
    options.repeat = static_cast<unsigned>(repeat);
    options.timeout = std::chrono::milliseconds(std::llround(timeoutSeconds * 1000));
    if (const std::string problem = CheckRequest(options); !problem.empty()) {
        std::fprintf(stderr, "ctgcall: %s\n", problem.c_str());
        return kUsageError;
    }
    if (tlsOptions.on) {
        // A host that resets the connection under a TLS write is a failure of
        // that conversation, not a signal that ends the run.
        signal(SIGPIPE, SIG_IGN);
        options.tls = MakeTlsContext(tlsOptions, options.host, error);
        if (options.tls == nullptr) {
            std::fprintf(stderr, "ctgcall: %s\n", error.c_str());
            return kUsageError;
        }
    }
    const Outcome outcome =
        connections == 0 ? CallOnce(options) : RunLoad(options, static_cast<unsigned>(connections), stdout);
    return ExitStatus(outcome);
}
