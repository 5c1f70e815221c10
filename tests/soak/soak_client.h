// One well-behaved client conversation of the soak and hostile-peer runs,
// through ostrin-host and the sample region: requests of ECHO, MORE and PUSH,
// and every reply read and checked, byte for byte, against the data sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "tools/ctgcall/connection.h"

namespace soak {

inline constexpr std::chrono::seconds kReplyBound{60};

class Client {
public:
    // A new conversation with the listener at port; null, with the reason,
    // when none could be opened.
    static std::unique_ptr<Client> Open(uint16_t port, bool isc, uint32_t session, std::string &error);

    // Makes one request and reads all its replies: for ECHO the data, for
    // MORE the data in three parts, for PUSH an acknowledgement and the data
    // in three pushed parts, whole, before or after it and never around it.
    // False, with what was wrong, unless every byte came back as it should.
    bool Call(const std::string &program, const std::string &data, std::string &error);

    uint64_t BytesChecked() const { return bytesChecked_; }

private:
    Client(std::unique_ptr<ctgcall::Connection> connection, bool isc, uint32_t session)
        : connection_(std::move(connection)), isc_(isc), session_(session)
    {
    }
    bool Data(const ctgcall::Bytes &reply, std::string &data, std::string &error) const;

    std::unique_ptr<ctgcall::Connection> connection_;
    bool isc_;
    uint32_t session_;
    std::string attached_; // the program the CTG conversation's last attach named
    uint64_t bytesChecked_ = 0;
};

// Data of a random size from 1 byte to most, spread evenly over the orders of
// magnitude, of random bytes.
std::string RandomData(std::mt19937_64 &random, size_t most);

// The largest data a request of the kind carries: a CTG request's fits one
// GDS variable.
size_t MostData(bool isc);

} // namespace soak
