// show-version: loads a connector module as a host does and prints the
// version record that request 3 writes into the send buffer.
//
// Only the one host service that request 3 uses is provided here; the module
// is loaded lazily, so the others are never looked for.
#include <dlfcn.h>

#include <CLI/CLI.hpp>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host/host_services.h"

namespace {

// The exit statuses, as --help lists them.
constexpr int kShown = 0;
constexpr int kNoRecord = 1;
constexpr int kUsageError = 2;

constexpr size_t kRecordLength = 54;

std::vector<uint8_t> sendStorage;

} // namespace

extern "C" __attribute__((visibility("default"))) int32_t QxEnlargeSendBuf(ConversationContext *ctx, uint32_t size)
{
    if (sendStorage.size() < size)
        sendStorage.resize(size);
    ctx->sendBuffer = sendStorage.data();
    return ResultOk;
}

namespace {

// The record as hex, then the connector's version and its text.
void PrintRecord(const uint8_t *record)
{
    std::printf("version record:");
    for (size_t i = 0; i < kRecordLength; ++i)
        std::printf("%s%02x", i % 16 == 0 ? "\n  " : " ", record[i]);
    auto word = [record](int offset) { return record[offset] | record[offset + 1] << 8; };
    std::printf("\nISC connector %d.%d.%d (%.40s)\n", word(8), word(10), word(12),
                reinterpret_cast<const char *>(record + 14));
}

int ShowVersion(const std::string &path)
{
    void *module = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "show-version: %s\n", dlerror());
        return kNoRecord;
    }
    using ConnectorMainFunction = int32_t (*)(uint32_t, ConversationContext *);
    auto connectorMain = reinterpret_cast<ConnectorMainFunction>(dlsym(module, "ConnectorMain"));
    int status = kNoRecord;
    ConversationContext context{};
    if (connectorMain == nullptr) {
        std::fprintf(stderr, "show-version: %s has no ConnectorMain\n", path.c_str());
    } else if (const int32_t result = connectorMain(RequestVersionRecord, &context); result != ResultOk) {
        std::fprintf(stderr, "show-version: request 3 returned %d\n", static_cast<int>(result));
    } else if (context.sendBuffer == nullptr || sendStorage.size() < kRecordLength) {
        std::fprintf(stderr, "show-version: request 3 wrote no version record\n");
    } else {
        PrintRecord(context.sendBuffer);
        status = kShown;
    }
    dlclose(module);
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    std::string module;
    CLI::App app{"Loads a connector module as the host does and prints the version record that its\n"
                 "request 3 writes, then the connector's version.",
                 "show-version"};
    app.set_version_flag("--version", "show-version (ISC connector) " ISC_VERSION, "Print the version and exit");
    app.add_option("MODULE", module, "the connector module, e.g. build/default/connector/libisc_connector.so")
        ->type_name("")
        ->required();
    app.footer("Exit status:\n"
               "  0  the record was printed\n"
               "  1  the module cannot be loaded, has no ConnectorMain, or wrote no record\n"
               "  2  a bad command line\n");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &failure) {
        if (failure.get_exit_code() == 0)
            return app.exit(failure); // --help, -h, --version: on standard output
        std::fprintf(stderr, "show-version: %s\n", failure.what());
        return kUsageError;
    }
    return ShowVersion(module);
}
