// ostrin-host: runs the ISC connector module on TCP listeners.
//
//   ostrin-host [--config FILE] [--ready-file PATH]
//   ostrin-host --check-config FILE
//   ostrin-host --version [--config FILE]
//
// Exit status: 0 after SIGTERM or SIGINT once every conversation has ended,
// and for --help, --version and a configuration --check-config finds good;
// 1 when start-up fails (the log says why) or --version cannot load the
// connector; 2 for a bad command line or configuration (a line on standard
// error names the file, the line and the key of each fault).
#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/ostrin/host_config.h"
#include "platform/ostrin/host_log.h"
#include "platform/ostrin/host_runtime.h"
#include "platform/ostrin/host_server.h"
#include "platform/ostrin/user_account.h"

namespace {

constexpr char footer[] = R"(
Without --config the built-in configuration runs: CTG on 127.0.0.1:2006, ISC on
127.0.0.1:2007, region DEMO. Relative paths in a configuration file are taken
from the file's folder.

Signals:
  SIGHUP           re-read the configuration file (one with an error keeps the
                   running configuration, and the log says why)
  SIGUSR1          write a summary of the statistics to the log (the shutdown
                   writes it too)
  SIGTERM, SIGINT  stop accepting, end waiting receives, and exit once every
                   conversation has ended; a second one gives up on them.
                   With [host] drain_seconds, drain first: /readyz answers
                   503 at once and the host serves on, accepting, for that
                   long; a second one ends the drain at once

Exit status:
  0  stopped by SIGTERM or SIGINT with every conversation ended; --help;
     --version; --check-config found no error (warnings may be printed)
  1  start-up failed (the log says why); a second SIGTERM or SIGINT (after a
     drain, one more); --version could not load the connector
  2  a bad command line or configuration: a line on standard error names the
     file, the line and the key of each fault)";

// The directory of the running program, for the libraries built beside it.
std::string ProgramDirectory()
{
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return ".";
    std::string program(path, static_cast<size_t>(length));
    return program.substr(0, program.rfind('/'));
}

std::string BesideProgram(const char *relative)
{
    return (std::filesystem::path(ProgramDirectory()) / relative).lexically_normal().string();
}

// The library built beside the program; where there is none and the
// program runs installed, the one in the library folder's ostrin/.
std::string DefaultLibrary(const char *built, const char *installed)
{
    const std::string beside = BesideProgram(built);
    const std::string inLibraryFolder = BesideProgram(installed);
    std::error_code error;
    if (!std::filesystem::exists(beside, error) && std::filesystem::exists(inLibraryFolder, error))
        return inLibraryFolder;
    return beside;
}

std::string ConnectorPath(const ostrin::HostConfig &config)
{
    return config.connector.empty() ? DefaultLibrary(OSTRIN_DEFAULT_CONNECTOR, OSTRIN_INSTALLED_CONNECTOR)
                                    : config.connector;
}

std::string RegionPath(const ostrin::HostConfig &config)
{
    return config.region.empty() ? DefaultLibrary(OSTRIN_DEFAULT_REGION, OSTRIN_INSTALLED_REGION) : config.region;
}

ostrin::ConfigResult LoadConfiguration(const std::string &configPath)
{
    return configPath.empty() ? ostrin::BuiltInConfig() : ostrin::LoadConfigFile(configPath);
}

void PrintLines(const char *prefix, const std::vector<std::string> &lines)
{
    for (const std::string &line : lines)
        std::fprintf(stderr, "ostrin-host: %s%s\n", prefix, line.c_str());
}

// Each conversation holds its socket; let the host have as many as the
// system allows it.
void RaiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The connector's entry, or null with the loader's reason.
ostrin::ConnectorMainFunction LoadConnector(const std::string &path, std::string &error)
{
    void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto connectorMain =
        module != nullptr ? reinterpret_cast<ostrin::ConnectorMainFunction>(dlsym(module, "ConnectorMain")) : nullptr;
    if (connectorMain == nullptr)
        error = dlerror();
    return connectorMain;
}

// The version record of request 3, as the log shows it; empty when the
// connector gives none. number, when given, gets the version alone
// ("1.2.3").
std::string ConnectorVersionText(ostrin::ConnectorMainFunction connectorMain, const std::string &path,
                                 std::string *number = nullptr)
{
    ostrin::HostConversation asked;
    if (connectorMain(RequestVersionRecord, &asked.context) != ResultOk)
        return {};
    const uint8_t *record = asked.context.sendBuffer;
    auto word = [record](int offset) { return record[offset] | record[offset + 1] << 8; };
    char version[32];
    std::snprintf(version, sizeof version, "%d.%d.%d", word(8), word(10), word(12));
    if (number != nullptr)
        *number = version;
    char text[PATH_MAX + 128];
    std::snprintf(text, sizeof text, "ISC connector %s (%.40s) loaded from %s", version,
                  reinterpret_cast<const char *>(record + 14), path.c_str());
    return text;
}

// --check-config: every error and warning of the file, nothing started.
int CheckConfig(const std::string &path)
{
    const ostrin::ConfigResult checked = ostrin::LoadConfigFile(path);
    PrintLines("", checked.errors);
    PrintLines("warning: ", checked.warnings);
    if (!checked.config)
        return 2;
    std::printf("%s: configuration is good\n", path.c_str());
    return 0;
}

// --version: the project's version, and the version record of the connector
// that start-up would load.
int ShowVersion(const std::string &configPath)
{
    std::printf("ostrin-host (ISC connector) %s\n", ISC_VERSION);
    std::fflush(stdout);
    const ostrin::ConfigResult loaded = LoadConfiguration(configPath);
    if (!loaded.config) {
        PrintLines("", loaded.errors);
        return 2;
    }
    const std::string path = ConnectorPath(*loaded.config);
    std::string error;
    const ostrin::ConnectorMainFunction connectorMain = LoadConnector(path, error);
    if (connectorMain == nullptr) {
        std::fprintf(stderr, "ostrin-host: cannot load the connector: %s\n", error.c_str());
        return 1;
    }
    const std::string version = ConnectorVersionText(connectorMain, path);
    if (version.empty()) {
        std::fprintf(stderr, "ostrin-host: the connector %s gives no version record\n", path.c_str());
        return 1;
    }
    std::printf("%s\n", version.c_str());
    return 0;
}

int Serve(const std::string &configPath, const std::string &readyFile)
{
    const ostrin::ConfigResult loaded = LoadConfiguration(configPath);
    if (!loaded.config) {
        PrintLines("", loaded.errors);
        return 2;
    }
    const ostrin::HostConfig &config = *loaded.config;
    if (const std::string refusal = ostrin::UserRefusal(config); !refusal.empty()) {
        std::fprintf(stderr, "ostrin-host: %s\n", refusal.c_str());
        return 2;
    }
    ostrin::Runtime &runtime = ostrin::Runtime::Instance();
    if (const std::string error = runtime.Configure(config); !error.empty()) {
        std::fprintf(stderr, "ostrin-host: %s\n", error.c_str());
        return 1;
    }
    for (const std::string &warning : loaded.warnings)
        ostrin::LogWarning("ostrin: warning: %s", warning.c_str());
    RaiseDescriptorLimit();

    if (const std::string error = runtime.LoadRegion(RegionPath(config)); !error.empty()) {
        ostrin::LogError("ostrin: cannot load the region: %s", error.c_str());
        return 1;
    }
    const std::string connectorPath = ConnectorPath(config);
    std::string error;
    const ostrin::ConnectorMainFunction connectorMain = LoadConnector(connectorPath, error);
    if (connectorMain == nullptr) {
        ostrin::LogError("ostrin: cannot load the connector: %s", error.c_str());
        return 1;
    }
    std::string versionNumber;
    if (const std::string version = ConnectorVersionText(connectorMain, connectorPath, &versionNumber);
        !version.empty())
        ostrin::LogLine("ostrin: %s", version.c_str());
    runtime.SetConnectorVersion(versionNumber);

    ostrin::HostServer server(configPath, connectorMain);
    return server.Run(readyFile);
}

} // namespace

int main(int argc, char **argv)
{
    CLI::App app{"ostrin-host: runs the ISC connector module on TCP listeners", "ostrin-host"};
    app.footer(footer);
    std::string configPath;
    std::string readyFile;
    std::string checkPath;
    bool showVersion = false;
    CLI::Option *config =
        app.add_option("--config", configPath, "TOML configuration file (default: the built-in configuration)")
            ->type_name("FILE");
    CLI::Option *ready =
        app.add_option("--ready-file", readyFile, "once listening, write one line \"NAME PORT\" per endpoint here")
            ->type_name("PATH");
    CLI::Option *check = app.add_option("--check-config", checkPath,
                                        "read the configuration file, print every error and warning, start "
                                        "nothing; exit 0 when it has no error, else 2")
                             ->type_name("FILE");
    CLI::Option *version = app.add_flag("--version", showVersion,
                                        "print the program's version and the version record of the connector "
                                        "that start-up would load (with --config: the file's connector)");
    check->excludes(config)->excludes(ready)->excludes(version);
    version->excludes(ready);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        const int status = app.exit(error);
        return status == 0 ? 0 : 2;
    }
    if (!checkPath.empty())
        return CheckConfig(checkPath);
    if (showVersion)
        return ShowVersion(configPath);
    return Serve(configPath, readyFile);
}
