// One client's run: the requests of one conversation and their replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/tls/tls_context.h"
#include "tools/ctgcall/exit_status.h"
#include "tools/ctgcall/wire.h"

namespace ctgcall {

struct CallOptions {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    bool isc = false;
    std::string program;
    std::string data;
    unsigned repeat = 1;
    std::chrono::milliseconds timeout{10000}; // for each request and its replies
    std::shared_ptr<tls::Context> tls;        // null: plain TCP; shared by every conversation
};

struct RunHandlers {
    std::function<void(const Bytes &reply)> reply;
    std::function<void()> conversationEnded;                 // the host closed it, as the program asked
    std::function<void(std::chrono::nanoseconds)> requestDone; // from the send to the last reply
};

// Makes options.repeat requests on one conversation, each followed by all of
// its replies. A program that ends its conversation gets a new one for each
// request. Replied or SenseData when every request got its replies; at the
// first failure, what it was, with the reason.
Outcome RunRequests(const CallOptions &options, uint32_t session, const RunHandlers &handlers, std::string &error);

} // namespace ctgcall
