// The README's ctgcall lines, run against ostrin-host as scripts/run starts
// it (its built-in configuration, on ports of the system's choosing here),
// print what the README says they print.
#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/host_under_test.h"

namespace e2e {
namespace {

constexpr const char *kCtgcallAsWritten = "build/default/tools/ctgcall/ctgcall";

struct Example {
    std::string command;
    std::vector<std::string> words;
    std::string printed;
    int exitStatus;
};

// Words as a shell splits them, with double quotes around words with blanks.
std::vector<std::string> ShellWords(const std::string &line)
{
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    bool inWord = false;
    for (const char character : line) {
        if (character == '"') {
            quoted = !quoted;
            inWord = true;
        } else if (character == ' ' && !quoted) {
            if (inWord)
                words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += character;
            inWord = true;
        }
    }
    if (inWord)
        words.push_back(word);
    return words;
}

// The console block that follows the README's note that its lines are run.
std::vector<Example> ReadmeExamples()
{
    std::ifstream readme(README);
    std::vector<Example> examples;
    bool noted = false;
    bool inBlock = false;
    for (std::string line; std::getline(readme, line);) {
        if (!noted) {
            noted = line.find("tests/e2e/readme_test.cpp") != std::string::npos;
        } else if (!inBlock) {
            inBlock = line == "```console";
        } else if (line == "```") {
            break;
        } else if (line.rfind("$ ", 0) == 0) {
            // A line that does not exit 0 says so in a comment: "... # exit status 3".
            static const std::regex commented("(.*?) +# exit status ([0-9]+)");
            std::smatch parts;
            const std::string command = line.substr(2);
            if (std::regex_match(command, parts, commented))
                examples.push_back({parts[1], ShellWords(parts[1]), {}, std::stoi(parts[2])});
            else
                examples.push_back({command, ShellWords(command), {}, 0});
        } else if (!examples.empty()) {
            examples.back().printed += line + "\n";
        }
    }
    return examples;
}

// Output as a reader compares it: the replies as a set, since a pushed output
// may come before or after its acknowledgement, and measurements as their
// shape, since they differ from run to run.
std::vector<std::string> Shape(const std::string &printed)
{
    static const std::regex measurement("[0-9]+(\\.[0-9]+)?");
    std::vector<std::string> blocks;
    std::istringstream lines(printed);
    for (std::string line; std::getline(lines, line);) {
        const bool measured = line.find("requests/s") != std::string::npos || line.rfind("latency:", 0) == 0;
        if (measured)
            line = std::regex_replace(line, measurement, "N");
        const bool opensReply = line.rfind("Receive CTG Header", 0) == 0 || line.rfind("Receive P2P Packet", 0) == 0;
        if (blocks.empty() || opensReply || measured || line.rfind("the host ", 0) == 0)
            blocks.push_back(line + "\n");
        else
            blocks.back() += line + "\n";
    }
    std::sort(blocks.begin(), blocks.end());
    return blocks;
}

TEST(Readme, CtgcallLinesPrintWhatTheReadmeSays)
{
    const std::vector<Example> examples = ReadmeExamples();
    ASSERT_GE(examples.size(), 5u) << "the README's ctgcall lines were not found";

    HostUnderTest host;
    std::string error;
    ASSERT_TRUE(host.Start("[host]\n"
                           "log = \"@DIR@/host.log\"\n"
                           "[local.Vandr]\n"
                           "Name = \"DEMO\"\n"
                           "[[endpoint]]\nname = \"CTG1\"\ntype = 2\nlisten = \"127.0.0.1:0\"\n"
                           "[[endpoint]]\nname = \"ISC1\"\ntype = 1\nlisten = \"127.0.0.1:0\"\n",
                           error))
        << error;
    for (const Example &example : examples) {
        ASSERT_FALSE(example.words.empty());
        ASSERT_EQ(example.words[0], kCtgcallAsWritten) << example.command;
        std::vector<std::string> argv = example.words;
        argv[0] = CTGCALL;
        const bool isc = std::find(argv.begin(), argv.end(), "--isc") != argv.end();
        argv.push_back("--port");
        argv.push_back(std::to_string(host.Port(isc ? "ISC1" : "CTG1")));
        const Finished run = RunToEnd(argv, host.Directory());
        EXPECT_EQ(run.exitCode, example.exitStatus) << example.command << "\n" << run.err;
        EXPECT_EQ(Shape(run.out), Shape(example.printed)) << example.command << "\nprinted:\n" << run.out;
    }
    EXPECT_EQ(host.Stop(), 0);
}

} // namespace
} // namespace e2e
