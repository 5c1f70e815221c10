// Every input kept for the PROXY header's target, its seeds and each input
// that once found a fault, replayed through the target on every run of the
// suite.
#include <gtest/gtest.h>

#include "fuzz/fuzz_targets.h"
#include "fuzz/kept_inputs.h"

namespace {

TEST(ProxyHeaderFuzzInputs, EveryKeptInputPlaysClean)
{
    fuzzing::PlayKeptInputs({"proxy_header", fuzzing::ProxyHeaderParse});
}

} // namespace
