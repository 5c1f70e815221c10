// The host runtime tests' fixture.
#include "tests/runtime/runtime_fixture.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/ostrin/trace_output.h"

namespace runtime_test {

void RuntimeTest::SetUp()
{
    std::string pattern = ::testing::TempDir() + "ostrin-runtime-XXXXXX";
    // mkdtemp writes the name it chose over the Xs in place, so pattern holds the real path
    // afterwards. The directory must exist before Configure, which puts the log in it.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    Configure();
    OpenPeerListener();
}

void RuntimeTest::TearDown()
{
    for (Connection &connection : connections_)
        Release(connection);
    connections_.clear();
    if (listener_ >= 0)
        close(listener_);
    listener_ = -1;
    // The runtime is one instance for the whole process, so trace files left open would carry over
    // into the next test. They are closed before their directory is removed.
    ostrin::CloseTraceFiles();
    std::filesystem::remove_all(directory_);
}

// SetUp calls this, and a test may call it again for other settings: conversations admitted under
// the earlier ones are released first, while the directory and the peers' listener stay.
void RuntimeTest::Configure(const std::function<void(ostrin::HostConfig &)> &change)
{
    for (Connection &connection : connections_)
        Release(connection);
    connections_.clear();
    ostrin::ConfigResult built = ostrin::BuiltInConfig();
    ASSERT_TRUE(built.config) << built.error;
    config = *built.config;
    config.log = Path("host.log");
    // Port 0 leaves the choice to the kernel, so tests running side by side do not collide.
    config.endpoints[0].listen = "127.0.0.1:0";
    config.endpoints[1].listen = "127.0.0.1:0";
    // Runs last, so a test can override the log and the addresses set above. The result stays in
    // config, which the reload tests copy and edit.
    if (change)
        change(config);
    ASSERT_EQ(runtime.Configure(config), "");
}

// One listener for the test's conversations: the host ends each first, so
// each leaves its side's port in TIME_WAIT, and a listener of its own for
// each would run a repeated test out of loopback ports.
void RuntimeTest::OpenPeerListener()
{
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // A backlog of 1 is enough, since Connect takes each connection off the queue before it
    // returns.
    EXPECT_EQ(listen(listener_, 1), 0);
}

Connection RuntimeTest::Connect(uint32_t endpointId)
{
    Connection connection;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // The listener was bound to port 0, so its real port has to be asked for.
    EXPECT_EQ(getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length), 0);
    connection.peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The kernel completes the handshake from the backlog, so connect returns before accept4 is
    // called and one thread can play both sides.
    EXPECT_EQ(connect(connection.peer, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    const int accepted = accept4(listener_, reinterpret_cast<sockaddr *>(&peer), &peerLength, SOCK_CLOEXEC);
    EXPECT_GE(accepted, 0);
    connection.conversation = runtime.Admit(*runtime.Endpoint(endpointId), accepted, DirectionInbound, peer);
    EXPECT_NE(connection.conversation, nullptr);
    // Points into the conversation, so it is good only while something still holds that
    // shared_ptr.
    connection.context = &connection.conversation->context;
    connections_.push_back(connection);
    return connection;
}

// The peer has said all it will first, so the host's lingering close finds
// its end at once.
void RuntimeTest::Release(Connection &connection)
{
    if (connection.peer >= 0)
        shutdown(connection.peer, SHUT_WR);
    if (connection.conversation != nullptr)
        runtime.Release(connection.conversation);
    if (connection.peer >= 0)
        close(connection.peer);
    connection.peer = -1;
    for (Connection &held : connections_)
        if (held.conversation == connection.conversation) {
            held.peer = -1;
            held.conversation.reset();
        }
    connection.conversation.reset();
}

void RuntimeTest::EndByHost(Connection &connection)
{
    runtime.Release(connection.conversation);
    // The list's copy is found by comparing pointers, so the caller's own is reset only after the
    // loop.
    for (Connection &held : connections_)
        if (held.conversation == connection.conversation)
            held.conversation.reset();
    connection.conversation.reset();
}

std::vector<std::string> RuntimeTest::LogLines() const
{
    return FileLines(Path("host.log"));
}

} // namespace runtime_test
