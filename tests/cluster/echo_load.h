// The clients of a cluster test: C conversations at once through HAProxy,
// each sending ECHO requests one after the other and checking every reply
// byte for byte. A conversation whose connection ends (or whose reply does
// not come within the reply bound) is noted, with the request it lost, and
// its client opens a new conversation and goes on, as a client of a real
// cluster does.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cluster_test {

// How a conversation ended before the run did.
struct Ending {
    size_t client;     // which of the C clients
    uint16_t port;     // the client's port on 127.0.0.1, as HAProxy saw it
    std::string cause; // "the connection ended", "no reply within 8 s", ...
};

class EchoLoad {
public:
    EchoLoad(uint16_t port, size_t clients, std::chrono::seconds replyBound);
    ~EchoLoad(); // stops and joins the clients
    void Stop();

    // Each client's requests answered so far.
    std::vector<uint64_t> AnsweredEach() const;
    // Waits until every client has had at least the given answers.
    bool WaitAnswered(const std::vector<uint64_t> &least, std::chrono::seconds bound);
    // Each client's port on 127.0.0.1, of its conversation now.
    std::vector<uint16_t> Ports() const;

    uint64_t Answered() const;
    uint64_t Lost() const;
    std::vector<Ending> Endings() const;
    // Replies that came whole but otherwise than sent, replies cut short,
    // conversations that could not be opened: each is a fault, with its words.
    std::vector<std::string> Faults() const;

private:
    void Client(size_t client);
    // One conversation; returns when its connection ends or the run stops.
    void Converse(size_t client, uint64_t &sequence);

    const uint16_t port_;
    const std::chrono::seconds replyBound_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::condition_variable answered_;
    std::vector<uint64_t> answeredEach_;
    std::vector<uint16_t> ports_;
    uint64_t lost_ = 0;
    std::vector<Ending> endings_;
    std::vector<std::string> faults_;
    std::vector<std::thread> threads_;
};

} // namespace cluster_test
