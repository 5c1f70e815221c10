// connector-smoke: loads isc_connector.dll as a Windows host does, prints the
// version record that request 3 writes and the DLL's file version, and fails
// unless the record is the module's and both carry the same version.
//
// The host services come from the host DLL (the scripted host), which this
// program links and the DLL imports, so both see one host.
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "connector/version_record.h"
#include "tests/support/scripted_host.h"

namespace {

using ConnectorMainFunction = int32_t (*)(uint32_t, ConversationContext *);

// The four numbers of a file version, most significant first, and the product version text, which
// is cut to 31 characters so that its terminator fits.
struct FileVersion {
    uint16_t parts[4];
    char product[32];
};

// Any missing piece makes this return false. The numbers are stored before the product text is
// looked up, so after a failure version may be half filled and must not be used.
bool ReadFileVersion(const char *path, FileVersion &version)
{
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(path, &ignored);
    if (size == 0)
        return false;
    // Both queries below hand back pointers into this buffer, so whatever the caller needs has to
    // be copied out before it goes.
    std::vector<char> info(size);
    if (!GetFileVersionInfoA(path, 0, size, info.data()))
        return false;
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT length = 0;
    // The root block's length is in bytes, and a block shorter than the structure is refused
    // before its fields are read.
    if (!VerQueryValueA(info.data(), "\\", reinterpret_cast<void **>(&fixed), &length) || length < sizeof *fixed)
        return false;
    // Each 32-bit half packs two numbers, high word first: 0x00010002 and 0x00070000 give 1.2.7.0.
    // The product text starts empty.
    version = {{HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS), HIWORD(fixed->dwFileVersionLS),
                LOWORD(fixed->dwFileVersionLS)},
               {}};
    char *product = nullptr;
    // The key names the string table for US English in Unicode; a resource that has only another
    // language's table fails here.
    if (!VerQueryValueA(info.data(), "\\StringFileInfo\\040904B0\\ProductVersion", reinterpret_cast<void **>(&product),
                        &length) ||
        product == nullptr)
        return false;
    // The precision stops the read at the length the query gave, and snprintf cuts the copy to the
    // array and terminates it.
    std::snprintf(version.product, sizeof version.product, "%.*s", static_cast<int>(length), product);
    return true;
}

void PrintRecord(const uint8_t *record)
{
    std::printf("version record:");
    // A new indented row starts at offsets 0, 16, 32 and so on, so each row holds up to 16 bytes.
    for (uint32_t i = 0; i < versionRecordSize; ++i)
        std::printf("%s%02x", i % 16 == 0 ? "\n  " : " ", record[i]);
    std::printf("\n");
}

} // namespace

int main(int argc, char **argv)
{
    const char *path = argc > 1 ? argv[1] : "isc_connector.dll";
    HMODULE module = LoadLibraryA(path);
    if (module == nullptr) {
        std::fprintf(stderr, "connector-smoke: cannot load %s (Windows error %lu)\n", path, GetLastError());
        return 1;
    }
    // Through void (*)(), which converts to any function type without a warning.
    auto connectorMain = reinterpret_cast<ConnectorMainFunction>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "ConnectorMain")));
    if (connectorMain == nullptr) {
        std::fprintf(stderr, "connector-smoke: %s exports no ConnectorMain\n", path);
        return 1;
    }

    // The DLL gets only the context inside this conversation, and its answer is read back from
    // that context's send buffer.
    scripted::Conversation &conversation = scripted::ScriptedHost::Instance().NewConversation();
    const int32_t result = connectorMain(RequestVersionRecord, &conversation.context);
    if (result != ResultOk) {
        std::fprintf(stderr, "connector-smoke: request 3 returned %ld\n", static_cast<long>(result));
        return 1;
    }
    const uint8_t *record = conversation.context.sendBuffer;
    // Printed before any comparison, so a run that fails on a mismatch still shows the bytes the
    // DLL wrote.
    PrintRecord(record);

    char loaded[MAX_PATH];
    FileVersion file{};
    // The loader is asked for the path it really used. A bare DLL name is found through the search
    // path, and the version must come from the file that was loaded.
    if (GetModuleFileNameA(module, loaded, sizeof loaded) == 0 || !ReadFileVersion(loaded, file)) {
        std::fprintf(stderr, "connector-smoke: %s has no file version (Windows error %lu)\n", path, GetLastError());
        return 1;
    }
    std::printf("file version %u.%u.%u.%u, product %s, of %s\n", file.parts[0], file.parts[1], file.parts[2],
                file.parts[3], file.product, loaded);

    const auto &expected = version_record::record;
    // The expected record sets how many bytes are compared, so the send buffer must hold at least
    // that many.
    if (!std::equal(expected.begin(), expected.end(), record)) {
        std::fprintf(stderr, "connector-smoke: the record is not the module's 54 bytes\n");
        return 1;
    }
    for (int i = 0; i < 3; ++i) {
        if (file.parts[i] != version_record::moduleVersion[i]) {
            std::fprintf(stderr, "connector-smoke: the file version differs from the record's\n");
            return 1;
        }
    }
    if (file.parts[3] != 0) {
        std::fprintf(stderr, "connector-smoke: the file version's fourth number is not 0\n");
        return 1;
    }
    FreeLibrary(module);
    return 0;
}
