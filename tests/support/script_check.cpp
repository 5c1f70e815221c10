// The end-of-test check of the scripted host, run for every test by a
// listener that the program registers as it starts.
#include "tests/support/script_check.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/scripted_host.h"

namespace scripted {

void ExpectEveryOutcomePlayed()
{
    ScriptedHost &host = ScriptedHost::Instance();
    for (const std::string &unplayed : host.Unplayed())
        ADD_FAILURE() << "scripted and never played: " << unplayed;
    host.DropScript();
}

namespace {

const ::testing::TestInfo *watched = nullptr; // the test whose end the check waits for

// Runs the check as each test ends, after its fixture's tear-down, while its
// failures still count against it. A skipped test played nothing on purpose.
class EveryOutcomePlayed : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &test) override { watched = &test; }

    void OnTestEnd(const ::testing::TestInfo &test) override
    {
        watched = nullptr;
        if (test.result()->Skipped())
            ScriptedHost::Instance().DropScript();
        else
            ExpectEveryOutcomePlayed();
    }
};

const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new EveryOutcomePlayed);
    return true;
}();

} // namespace

bool CheckRunsAtTheEnd()
{
    const ::testing::TestInfo *running = ::testing::UnitTest::GetInstance()->current_test_info();
    return running != nullptr && watched == running;
}

} // namespace scripted
