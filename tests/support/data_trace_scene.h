// The scene of the data-trace tests: one conversation with its connector
// data, CTG packets written as hexadecimal bytes, and the trace lines with
// the trace writer's prefix taken off.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "conversation/conversation_records.h"
#include "records/connector_data.h"
#include "tests/support/connector_test.h"
#include "tests/support/packets.h"
#include "trace/data_trace.h"
#include "trace/sna_decoder.h"
#include "trace/trace_settings.h"
#include "trace/trace_writer.h"

namespace scripted {

// Bytes from pairs of hexadecimal digits; blanks between them are for the
// reader.
inline Bytes Hex(const std::string &digits)
{
    Bytes bytes;
    std::string pair;
    for (char c : digits) {
        if (std::isspace(static_cast<unsigned char>(c)))
            continue;
        pair.push_back(c);
        if (pair.size() == 2) {
            bytes.push_back(static_cast<uint8_t>(std::stoul(pair, nullptr, 16)));
            pair.clear();
        }
    }
    if (!pair.empty())
        throw std::invalid_argument("odd number of hexadecimal digits: " + digits);
    return bytes;
}

inline Bytes Zeros(size_t count)
{
    return Bytes(count, 0);
}

inline Bytes operator+(Bytes left, const Bytes &right)
{
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

// A heap block of exactly these bytes, so that AddressSanitizer stops a read
// on either side of them.
inline std::unique_ptr<uint8_t[]> ExactCopy(const Bytes &bytes)
{
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    return copy;
}

// A CTG packet of a client, session 7, whose header gives its whole length.
inline Bytes CtgPacket(uint8_t type, const Bytes &payload, uint8_t role = wire::kCtgRoleClient)
{
    return packets::CtgPacket(type, 7, role, payload);
}

class DataTraceTest : public ConnectorTest {
protected:
    void SetUp() override
    {
        ConnectorTest::SetUp();
        host.WatchMutex(&traceMutex);
        conversation = &host.NewConversation();
        ASSERT_EQ(CreateORVData(&conversation->context), ResultOk);
        Data().kind = KindCTG;
        host.ClearRecords();
    }

    void TearDown() override
    {
        if (conversation->context.connectorData != nullptr)
            ReleaseTraceFile(&Data());
        ConnectorTest::TearDown();
    }

    ConnectorData &Data() { return *conversation->context.connectorData; }
    ConversationContext *Context() { return &conversation->context; }

    // The receive buffer holds exactly these bytes.
    void Hold(const Bytes &bytes)
    {
        std::copy(bytes.begin(), bytes.end(), conversation->context.receiveBuffer);
        conversation->context.receivedLength = static_cast<uint32_t>(bytes.size());
    }

    // The send buffer holds exactly these bytes.
    void Queue(const Bytes &bytes)
    {
        std::copy(bytes.begin(), bytes.end(), conversation->context.sendBuffer);
        conversation->context.sendLength = static_cast<uint32_t>(bytes.size());
    }

    void SetTraceFile(const std::string &name)
    {
        auto *text = static_cast<char *>(QxMalloc(name.size() + 1));
        std::memcpy(text, name.c_str(), name.size() + 1);
        ReplaceTraceFile(&Data(), text);
        host.ClearRecords();
    }

    // The trace lines as the data trace formatted them, behind the writer's
    // prefix for conversation 7.
    std::vector<std::string> Lines() const
    {
        static const std::string prefix = "ISC connector:  [7:192.0.2.10:40001] ";
        std::vector<std::string> lines;
        for (const std::string &text : host.TraceTexts())
            lines.push_back(text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : "(unprefixed) " + text);
        return lines;
    }

    Conversation *conversation = nullptr;
};

} // namespace scripted
