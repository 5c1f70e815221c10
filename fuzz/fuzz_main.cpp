// The libFuzzer entry of one target, named by FUZZ_TARGET when it is built.
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string problem = fuzzing::FUZZ_TARGET(data, size);
    if (!problem.empty()) {
        std::fprintf(stderr, "fuzz target %s: %s\n", FUZZ_TARGET_NAME, problem.c_str());
        std::abort();
    }
    return 0;
}
