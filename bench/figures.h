// What the benchmarks do with their measurements.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// The middle of the values: what a stretch typically cost, whatever else the
// machine did during a few of them.
inline double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Seconds that `work` takes.
template <typename Work> double Seconds(Work work)
{
    const auto begin = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

// Seconds that each of two pieces of work takes, run one after the other:
// the first one first on one call, the second one first on the next, so
// that neither always meets the warmer cache or the quieter machine.
class Turns {
public:
    template <typename First, typename Second> std::pair<double, double> Seconds(First first, Second second)
    {
        double firstSeconds, secondSeconds;
        if (firstGoesFirst_) {
            firstSeconds = bench::Seconds(first);
            secondSeconds = bench::Seconds(second);
        } else {
            secondSeconds = bench::Seconds(second);
            firstSeconds = bench::Seconds(first);
        }
        firstGoesFirst_ = !firstGoesFirst_;
        return {firstSeconds, secondSeconds};
    }

private:
    bool firstGoesFirst_ = true;
};

// A file for a benchmark to write, in $BENCH_SCRATCH or the temporary
// directory.
inline std::string ScratchFile(const std::string &name)
{
    const char *directory = std::getenv("BENCH_SCRATCH");
    const std::filesystem::path base = directory != nullptr ? std::filesystem::path(directory)
                                                            : std::filesystem::temp_directory_path();
    return (base / name).string();
}

} // namespace bench
