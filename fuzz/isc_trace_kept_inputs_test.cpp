// Every input kept for isc-trace's fuzz targets, their seeds (captures and
// dumps the tests make) and each input that once found a fault, replayed
// through the targets on every run of the suite.
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "fuzz/fuzz_targets.h"

namespace {

struct KeptInputs {
    const char *name; // the target's folder under fuzz/corpus and fuzz/regressions
    std::string (*target)(const uint8_t *data, size_t size);
};

void PrintTo(const KeptInputs &inputs, std::ostream *out)
{
    *out << inputs.name;
}

class IscTraceFuzzInputs : public ::testing::TestWithParam<KeptInputs> {};

TEST_P(IscTraceFuzzInputs, EveryKeptInputPlaysClean)
{
    namespace fs = std::filesystem;
    size_t played = 0;
    for (const char *kind : {"corpus", "regressions"}) {
        const fs::path folder = fs::path(FUZZ_INPUTS_DIR) / kind / GetParam().name;
        if (!fs::exists(folder))
            continue;
        for (const fs::directory_entry &entry : fs::directory_iterator(folder)) {
            std::ifstream file(entry.path(), std::ios::binary);
            const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
            EXPECT_EQ(GetParam().target(bytes.data(), bytes.size()), "") << entry.path();
            ++played;
        }
    }
    EXPECT_GT(played, 0u) << "no seed kept for " << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Targets, IscTraceFuzzInputs,
                         ::testing::Values(KeptInputs{"capture_reader", fuzzing::CaptureReading},
                                           KeptInputs{"undump", fuzzing::Undumping}),
                         [](const ::testing::TestParamInfo<KeptInputs> &info) { return info.param.name; });

} // namespace
