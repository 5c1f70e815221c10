// Every input kept for isc-trace's fuzz targets, their seeds (captures and
// dumps the tests make) and each input that once found a fault, replayed
// through the targets on every run of the suite.
#include <gtest/gtest.h>

#include "fuzz/fuzz_targets.h"
#include "fuzz/kept_inputs.h"

namespace {

using fuzzing::KeptInputs;

class IscTraceFuzzInputs : public ::testing::TestWithParam<KeptInputs> {};

TEST_P(IscTraceFuzzInputs, EveryKeptInputPlaysClean)
{
    fuzzing::PlayKeptInputs(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Targets, IscTraceFuzzInputs,
                         ::testing::Values(KeptInputs{"capture_reader", fuzzing::CaptureReading},
                                           KeptInputs{"undump", fuzzing::Undumping}),
                         [](const ::testing::TestParamInfo<KeptInputs> &info) { return info.param.name; });

} // namespace
