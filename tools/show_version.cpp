// show-version: loads a connector module as a host does and prints the
// version record that request 3 writes into the send buffer.
//
// Only the one host service that request 3 uses is provided here; the module
// is loaded lazily, so the others are never looked for.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "host/host_services.h"

namespace {
std::vector<uint8_t> sendStorage;
}

extern "C" __attribute__((visibility("default"))) int32_t QxEnlargeSendBuf(ConversationContext *ctx, uint32_t size)
{
    if (sendStorage.size() < size)
        sendStorage.resize(size);
    ctx->sendBuffer = sendStorage.data();
    return ResultOk;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: show-version MODULE\n");
        return 2;
    }
    void *module = dlopen(argv[1], RTLD_LAZY | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "show-version: %s\n", dlerror());
        return 1;
    }
    using ConnectorMainFunction = int32_t (*)(uint32_t, ConversationContext *);
    auto connectorMain = reinterpret_cast<ConnectorMainFunction>(dlsym(module, "ConnectorMain"));
    if (connectorMain == nullptr) {
        std::fprintf(stderr, "show-version: %s has no ConnectorMain\n", argv[1]);
        return 1;
    }
    ConversationContext context{};
    const int32_t result = connectorMain(3, &context);
    if (result != ResultOk) {
        std::fprintf(stderr, "show-version: request 3 returned %d\n", static_cast<int>(result));
        return 1;
    }
    const uint8_t *record = context.sendBuffer;
    std::printf("version record:");
    for (int i = 0; i < 54; ++i)
        std::printf("%s%02x", i % 16 == 0 ? "\n  " : " ", record[i]);
    auto word = [record](int offset) { return record[offset] | record[offset + 1] << 8; };
    std::printf("\nISC connector %d.%d.%d (%.40s)\n", word(8), word(10), word(12),
                reinterpret_cast<const char *>(record + 14));
    dlclose(module);
    return 0;
}
