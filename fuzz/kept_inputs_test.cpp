// Every input kept for the fuzz targets, their seeds and each input that once
// found a fault, replayed through the targets on every run of the suite.
#include <gtest/gtest.h>

#include "fuzz/fuzz_targets.h"
#include "fuzz/kept_inputs.h"
#include "tests/support/scripted_host.h"

namespace {

using fuzzing::KeptInputs;

class FuzzInputs : public ::testing::TestWithParam<KeptInputs> {};

// An input scripts more than the connector may come to play.
void DropTheScript()
{
    scripted::ScriptedHost::Instance().DropScript();
}

TEST_P(FuzzInputs, EveryKeptInputPlaysClean)
{
    fuzzing::PlayKeptInputs(GetParam(), DropTheScript);
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzInputs,
                         ::testing::Values(KeptInputs{"conversation", fuzzing::WholeConversation},
                                           KeptInputs{"data_trace", fuzzing::DataTraceOf},
                                           KeptInputs{"packet_reception", fuzzing::PacketReception},
                                           KeptInputs{"trace_settings", fuzzing::TraceSettings}),
                         [](const ::testing::TestParamInfo<KeptInputs> &info) { return info.param.name; });

} // namespace
