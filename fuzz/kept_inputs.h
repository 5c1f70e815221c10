// The inputs kept for a fuzz target, its seeds under fuzz/corpus/NAME and the
// inputs that once found a fault under fuzz/regressions/NAME, replayed through
// the target by a test of the suite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fuzzing {

struct KeptInputs {
    const char *name; // the target's folder under fuzz/corpus and fuzz/regressions
    std::string (*target)(const uint8_t *data, size_t size);
};

inline void PrintTo(const KeptInputs &inputs, std::ostream *out)
{
    *out << inputs.name;
}

// Plays every kept input through the target, each expected to come back
// clean; afterEach (when given) runs after each input. At least one is kept.
inline void PlayKeptInputs(const KeptInputs &inputs, void (*afterEach)() = nullptr)
{
    namespace fs = std::filesystem;
    size_t played = 0;
    for (const char *kind : {"corpus", "regressions"}) {
        const fs::path folder = fs::path(FUZZ_INPUTS_DIR) / kind / inputs.name;
        if (!fs::exists(folder))
            continue;
        for (const fs::directory_entry &entry : fs::directory_iterator(folder)) {
            std::ifstream file(entry.path(), std::ios::binary);
            const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
            EXPECT_EQ(inputs.target(bytes.data(), bytes.size()), "") << entry.path();
            if (afterEach != nullptr)
                afterEach();
            ++played;
        }
    }
    EXPECT_GT(played, 0u) << "no seed kept for " << inputs.name;
}

} // namespace fuzzing
