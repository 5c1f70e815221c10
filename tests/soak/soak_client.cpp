/*
 * Opens one conversation with a local port and runs checked requests over it, in either the CTG or
 * the ISC form chosen at opening. Call builds and sends a request, works out the parts that must
 * come back, reads that many replies through Data, which strips the CTG framing, and compares them
 * with the expected parts. The conversation carries state from call to call: the session number,
 * the last attached program and the count of checked bytes. RandomData and MostData supply the
 * sizes and contents for callers.
 */
#include "tests/soak/soak_client.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "tools/ctgcall/replies.h"
#include "tools/ctgcall/wire.h"
#include "wire/ebcdic037.h"

namespace soak {
namespace {

// How the sample region cuts an output in three: the larger parts first.
std::vector<std::string> InThree(const std::string &data)
{
    // Rounding up by 2 and then by 1 spreads the remainder over the earlier parts: 5 bytes give 2,
    // 2 and 1, and 1 byte gives 1, 0 and 0.
    const size_t first = (data.size() + 2) / 3;
    const size_t second = (data.size() + 1) / 3;
    return {data.substr(0, first), data.substr(first, second), data.substr(first + second)};
}

std::string Acknowledgement(size_t size)
{
    return "PUSH: " + std::to_string(size) + " bytes follow in 3 parts";
}

} // namespace

std::unique_ptr<Client> Client::Open(uint16_t port, bool isc, uint32_t session, std::string &error)
{
    ctgcall::IoResult failure;
    auto connection =
        ctgcall::Connection::Open("127.0.0.1", port, nullptr, ctgcall::Clock::now() + kReplyBound, failure, error);
    if (connection == nullptr)
        return nullptr;
    // The constructor is private, so std::make_unique could not reach it.
    return std::unique_ptr<Client>(new Client(std::move(connection), isc, session));
}

bool Client::Data(const ctgcall::Bytes &reply, std::string &data, std::string &error) const
{
    if (isc_) {
        data.assign(reply.begin(), reply.end());
        return true;
    }
    // The length test must stay first, because the tests after it index into the reply.
    if (reply.size() < wire::kCtgHeaderLength || reply[wire::kCtgRoleOffset] != wire::kCtgRoleServer ||
        reply[wire::kCtgTypeOffset] != wire::kCtgTypeResponse ||
        wire::ReadBigEndian32(reply.data() + wire::kCtgSessionOffset) != session_) {
        error = "a reply that is not the server's response packet of session " + std::to_string(session_);
        return false;
    }
    if (!ctgcall::ApplicationData(reply.data() + wire::kCtgHeaderLength, reply.size() - wire::kCtgHeaderLength,
                                  data)) {
        error = "a reply without its application data";
        return false;
    }
    return true;
}

bool Client::Call(const std::string &program, const std::string &data, std::string &error)
{
    // One deadline covers the send and all the replies together, not each reply by itself.
    const ctgcall::Clock::time_point deadline = ctgcall::Clock::now() + kReplyBound;
    const ctgcall::Bytes name = wire::EncodeEbcdic037(program);
    // A CTG conversation attaches a program, and later packets go to it.
    const bool attach = !isc_ && attached_ != program;
    const ctgcall::Bytes request =
        isc_ ? ctgcall::P2PRequest(name, data) : ctgcall::CtgRequest(attach, session_, name, data);
    if (connection_->Send(request, deadline, error) != ctgcall::IoResult::Ok)
        return false;
    // Set only once the send has succeeded, so the next CTG call for the same program goes without
    // an attach.
    attached_ = isc_ ? "" : program;

    // What must come back, in order; on ISC an empty part is not sent.
    std::vector<std::string> parts;
    if (program == "ECHO")
        parts = {data};
    else
        parts = InThree(data);
    // A 1-byte MORE on ISC thus expects one reply, where CTG expects three, two of them empty.
    if (isc_)
        parts.erase(std::remove(parts.begin(), parts.end(), std::string()), parts.end());
    const bool push = program == "PUSH";
    const size_t count = parts.size() + (push ? 1 : 0);

    std::vector<std::string> replies;
    for (size_t i = 0; i < count; ++i) {
        ctgcall::Bytes reply;
        const ctgcall::IoResult read = ctgcall::ReadReply(*connection_, isc_, deadline, reply, error);
        if (read != ctgcall::IoResult::Ok) {
            // Other results keep the error text as ReadReply left it.
            if (read == ctgcall::IoResult::Closed || read == ctgcall::IoResult::TimedOut)
                error = std::string(read == ctgcall::IoResult::Closed ? "the host closed the conversation"
                                                                      : "no reply in time") +
                        " after " + std::to_string(i) + " of " + std::to_string(count) + " replies to " + program;
            return false;
        }
        std::string replied;
        if (!Data(reply, replied, error))
            return false;
        replies.push_back(std::move(replied));
    }

    // A push counts one reply more than its parts, so front and back exist here even when every
    // part was dropped as empty.
    if (push) {
        // The pushed run is sent whole under the send mutex: the
        // acknowledgement comes before it or after it.
        const std::string acknowledgement = Acknowledgement(data.size());
        if (replies.front() == acknowledgement)
            replies.erase(replies.begin());
        else if (replies.back() == acknowledgement)
            replies.pop_back();
        else {
            error = "PUSH's acknowledgement is not before or after its three parts";
            return false;
        }
    }
    if (replies != parts) {
        error = program + " of " + std::to_string(data.size()) + " bytes came back otherwise than it was sent";
        return false;
    }
    // Counts the request's data once, after the whole comparison has passed.
    bytesChecked_ += data.size();
    return true;
}

std::string RandomData(std::mt19937_64 &random, size_t most)
{
    // Drawing the logarithm evenly makes small sizes as common as large ones: with most at 65536,
    // about half the draws fall below 256. The value of most must be at least 1, for the logarithm
    // and the clamp below.
    std::uniform_real_distribution<double> magnitude(0.0, std::log(static_cast<double>(most)));
    const auto size = std::clamp<size_t>(static_cast<size_t>(std::exp(magnitude(random))), 1, most);
    std::string data(size, '\0');
    for (char &byte : data)
        byte = static_cast<char>(random());
    return data;
}

size_t MostData(bool isc)
{
    return isc ? size_t{64} << 10 : wire::kGdsDataLimit;
}

} // namespace soak
