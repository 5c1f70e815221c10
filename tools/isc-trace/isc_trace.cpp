// isc-trace: reading conversations after the fact. `decode` prints each
// packet of a capture's CTG and ISC connections, or of a file of one
// conversation's raw packets, with the lines the connector's data trace
// writes for it; `undump` turns the hex dumps of a trace file back into the
// bytes of each conversation, as files or as a capture.
//
// Exit status: 0 done (bad input inside a capture or a file is told in its
// lines); 1 a file that cannot be opened, read or written; 2 a bad command
// line.
#include <CLI/CLI.hpp>

#include <pcap/pcap.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <vector>

#include "tools/isc-trace/capture_decode.h"
#include "tools/isc-trace/raw_decode.h"
#include "tools/isc-trace/undump.h"

namespace {

using isctrace::Kind;
using isctrace::Level;

// Returns the exit status. main sees to it that exactly one of directory and capture is given, so
// an empty directory means a capture is wanted; rawIp matters only then.
int Undump(const std::string &traceFile, const std::string &directory, const std::string &capture, bool rawIp)
{
    std::ifstream trace(traceFile);
    if (!trace) {
        std::fprintf(stderr, "isc-trace: %s: cannot be opened\n", traceFile.c_str());
        return 1;
    }
    const isctrace::Dumps dumps = isctrace::ReadDumps(trace);
    // Reading to the end of the file sets other flags of the stream; bad means that the reading
    // itself failed, and nothing is written in that case.
    if (trace.bad()) {
        std::fprintf(stderr, "isc-trace: %s: cannot be read\n", traceFile.c_str());
        return 1;
    }
    // Notes about the dumps go to stdout with the count and leave the exit status alone; errors
    // that change it go to stderr.
    for (const std::string &note : dumps.notes)
        std::fprintf(stdout, "%s: %s\n", traceFile.c_str(), note.c_str());
    std::fprintf(stdout, "%s: %zu dumped packets\n", traceFile.c_str(), dumps.packets.size());
    const bool written = directory.empty()
                             ? isctrace::WriteDumpCapture(dumps, capture, rawIp ? DLT_RAW : DLT_EN10MB, stderr)
                             : isctrace::WriteConversationFiles(dumps, directory, stderr);
    return written ? 0 : 1;
}

} // namespace

// Parses the command line into local variables, then runs the one command chosen. The options hold
// references to these variables, so they must be declared before and outlive the call to parse.
int main(int argc, char **argv)
{
    CLI::App app{"Reads CTG and ISC conversations after the fact: from a packet capture, a file of raw\n"
                 "packets, or the hex dumps of a trace file"};
    // ISC_VERSION must be defined by the build as a string literal, since it is joined to the
    // literal before it.
    app.set_version_flag("--version", "isc-trace (ISC connector) " ISC_VERSION, "Print the version and exit");
    // Exactly one subcommand has to be given, so past the parsing a run that is not undump is
    // decode.
    app.require_subcommand(1);

    // The names accepted on the command line; the transformers below turn them into these values,
    // in any letter case, and refuse other words.
    const std::map<std::string, Level> levels{
        {"header", Level::Header}, {"structure", Level::Structure}, {"all", Level::All}, {"dump", Level::Dump}};
    const std::map<std::string, Kind> kinds{{"ctg", Kind::Ctg}, {"isc", Kind::Isc}};
    const std::map<std::string, bool> directions{{"receive", true}, {"send", false}};

    auto *decode = app.add_subcommand("decode", "print each packet of a capture (.pcap, .pcapng) or of a --raw file");
    std::string input;
    bool raw = false;
    Kind kind = Kind::Ctg;
    Level level = Level::Header;
    bool received = true;
    std::vector<uint16_t> ctgPorts;
    std::vector<uint16_t> iscPorts;
    decode->add_option("FILE", input, "the capture, or with --raw the file of packets")->required();
    decode->add_flag("--raw", raw, "FILE holds one conversation's packets, one after the other");
    decode->add_option("--kind", kind, "the framing of a --raw file: ctg (default) or isc")
        ->transform(CLI::CheckedTransformer(kinds, CLI::ignore_case));
    // The words receive and send end up in the bool received, so the default true stands for
    // receive.
    decode->add_option("--direction", received, "the side of a --raw file's packets: receive (default) or send")
        ->transform(CLI::CheckedTransformer(directions, CLI::ignore_case));
    decode->add_option("--level", level, "the data trace's level: header (default), structure, all or dump")
        ->transform(CLI::CheckedTransformer(levels, CLI::ignore_case));
    // A vector option would otherwise take every value after it: in "--ctg 3000 trace.pcap" the
    // file name would be read as a port. expected(1) stops it after one, and TakeAll gathers the
    // values when the option is repeated.
    decode->add_option("--ctg", ctgPorts, "a CTG server port of the capture (repeatable; default 2006)")
        ->type_name("PORT")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->check(CLI::Range(1, 65535));
    decode->add_option("--isc", iscPorts, "an ISC server port of the capture (repeatable; default 2007)")
        ->type_name("PORT")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->check(CLI::Range(1, 65535));

    auto *undump = app.add_subcommand("undump", "turn the hex dumps of a trace file back into bytes");
    std::string traceFile;
    std::string directory;
    std::string capture;
    bool rawIp = false;
    undump->add_option("TRACEFILE", traceFile, "the trace file")->required();
    // The folder must exist already; the check refuses the command line otherwise, with status 2.
    auto *out = undump->add_option("--out", directory, "write NNNN-received.bin and NNNN-sent.bin into this folder")
                    ->type_name("DIR")
                    ->check(CLI::ExistingDirectory);
    auto *pcap = undump->add_option("--pcap", capture, "write a capture of one TCP connection per conversation")
                     ->type_name("FILE");
    // The two outputs cannot be asked for together; that at least one is given is checked after
    // parsing.
    out->excludes(pcap);
    // Refused without --pcap, as files of plain bytes have no frames.
    undump->add_flag("--raw-ip", rawIp, "the capture's frames are raw IP, not Ethernet")->needs(pcap);

    try {
        app.parse(argc, argv);
        // Thrown inside the try block so that it is told and ends like any other bad command line.
        // It applies to undump alone, since decode has neither option.
        if (undump->parsed() && directory.empty() && capture.empty())
            throw CLI::RequiredError("--out DIR or --pcap FILE");
    } catch (const CLI::ParseError &failure) {
        // Help and version arrive as exceptions too, with exit code 0; CLI11 prints their text.
        // Other failures get status 2 in place of the library's own codes.
        if (failure.get_exit_code() == 0)
            return app.exit(failure);
        std::fprintf(stderr, "isc-trace: %s\n", failure.what());
        return 2;
    }

    if (undump->parsed())
        return Undump(traceFile, directory, capture, rawIp);
    // --kind and --direction count only on this path, the ports only on the other; the level
    // serves both.
    if (raw)
        return isctrace::DecodeRawFile(input, kind, level, received, stdout) ? 0 : 1;
    isctrace::DecodeOptions options;
    options.level = level;
    // Ports given replace the default instead of adding to it: "--ctg 3000" follows 3000 and no
    // longer 2006, while the ISC ports stay at 2007 unless --isc is given too.
    if (!ctgPorts.empty())
        options.ctgPorts = {ctgPorts.begin(), ctgPorts.end()};
    if (!iscPorts.empty())
        options.iscPorts = {iscPorts.begin(), iscPorts.end()};
    return isctrace::DecodeCapture(input, options, stdout) ? 0 : 1;
}
