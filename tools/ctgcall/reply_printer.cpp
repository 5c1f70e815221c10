/*
 * Prints a reply in one of two layouts, chosen by whether the conversation is ISC. A CTG reply
 * gives a header line, the decoded structures and then the data if its body begins with any; a P2P
 * reply gives its length and then either decoded sense data or its bytes as text. Data passes
 * through Quoted, so it cannot break the line it is on.
 */
#include "tools/ctgcall/reply_printer.h"

#include "tools/ctgcall/replies.h"
#include "tools/ctgcall/structure_lines.h"

namespace ctgcall {
namespace {

// The result is either a literal or the caller's buffer, which must therefore outlive its use. The
// longest text, such as "unknown (0xff)", takes 14 characters and the terminator, so 16 bytes are
// enough.
const char *RoleWord(uint8_t role, char (&unknown)[16])
{
    if (role == wire::kCtgRoleServer)
        return "server";
    if (role == wire::kCtgRoleClient)
        return "client";
    std::snprintf(unknown, sizeof unknown, "unknown (0x%2x)", role);
    return unknown;
}

const char *TypeWord(uint8_t type, char (&unknown)[16])
{
    switch (type) {
    case wire::kCtgTypeResponse: return "response";
    case wire::kCtgTypeLuwActive: return "LUW-active";
    case wire::kCtgTypeDetach: return "detach";
    case wire::kCtgTypeAttach: return "attach";
    default:
        std::snprintf(unknown, sizeof unknown, "unknown (0x%2x)", type);
        return unknown;
    }
}

// The reply must hold at least a whole CTG header, or the payload size below would wrap around.
// ReadReply keeps to this by refusing a shorter length.
void PrintCtgReply(std::FILE *out, const Bytes &reply)
{
    char role[16];
    char type[16];
    const wire::CtgHeader header = wire::ReadCtgHeader(reply.data());
    std::fprintf(out, "Receive CTG Header  Length: %10lu  Session: %10lu  Role: %8s  Type: %s\n",
                 static_cast<unsigned long>(header.totalLength), static_cast<unsigned long>(header.session),
                 RoleWord(header.role, role), TypeWord(header.type, type));
    const uint8_t *payload = reply.data() + wire::kCtgHeaderLength;
    const size_t size = reply.size() - wire::kCtgHeaderLength;
    PrintStructures(out, "Receive", payload, static_cast<uint32_t>(size), header.type);
    std::string data;
    if (ApplicationData(payload, size, data))
        std::fprintf(out, "data: %s\n", Quoted(data).c_str());
}

// A P2P reply has no framing of its own to decode; sense data is still
// recognisable by its FMH-7 and is decoded as a response's would be; it
// carries no application data, and its line says it all.
void PrintP2PReply(std::FILE *out, const Bytes &reply)
{
    std::fprintf(out, "Receive P2P Packet  Length: %10lu\n", static_cast<unsigned long>(reply.size()));
    if (CarriesSenseData(reply, true)) {
        // P2P has no packet type, so the response type is passed: PrintStructures prints nothing
        // for a type that carries no structures.
        PrintStructures(out, "Receive", reply.data(), static_cast<uint32_t>(reply.size()), wire::kCtgTypeResponse);
        return;
    }
    std::fprintf(out, "data: %s\n", Quoted(std::string(reply.begin(), reply.end())).c_str());
}

} // namespace

std::string Quoted(const std::string &data)
{
    std::string quoted = "\"";
    for (const char character : data) {
        // Keeps bytes from 0x80 up positive where char is signed, so that 0xE9 is written as \xe9
        // and not sign-extended.
        const auto code = static_cast<unsigned char>(character);
        if (character == '"' || character == '\\') {
            quoted += '\\';
            quoted += character;
        } else if (code >= 0x20 && code < 0x7F) {
            quoted += character;
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", code);
            quoted += escaped;
        }
    }
    return quoted + "\"";
}

void PrintReply(std::FILE *out, const Bytes &reply, bool isc)
{
    if (isc)
        PrintP2PReply(out, reply);
    else
        PrintCtgReply(out, reply);
}

} // namespace ctgcall
