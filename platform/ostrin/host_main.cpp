// ostrin-host: runs the ISC connector module on TCP listeners.
//
//   ostrin-host [--config FILE] [--ready-file PATH]
//
// Exit status: 0 after SIGTERM or SIGINT once every conversation has ended;
// 1 when start-up fails (the log says why); 2 for a bad command line or
// configuration (one line on standard error names the file, line and key).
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

namespace {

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

// The version record of request 3, as the log shows it.
void LogConnectorVersion(ostrin::ConnectorMainFunction connectorMain, const std::string &path)
{
    ConversationContext &context = ostrin::Runtime::Instance().Endpoints().front()->listener->context;
    if (connectorMain(3, &context) != ResultOk)
        return;
    const uint8_t *record = context.sendBuffer;
    auto word = [record](int offset) { return record[offset] | record[offset + 1] << 8; };
    ostrin::LogLine("ostrin: ISC connector %d.%d.%d (%.40s) loaded from %s", word(8), word(10), word(12),
                    reinterpret_cast<const char *>(record + 14), path.c_str());
}

} // namespace

int main(int argc, char **argv)
{
    CLI::App app{"ostrin-host: runs the ISC connector module on TCP listeners"};
    std::string configPath;
    std::string readyFile;
    app.add_option("--config", configPath, "TOML configuration file (default: the built-in configuration)");
    app.add_option("--ready-file", readyFile, "once listening, write one line \"NAME PORT\" per endpoint here");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        const int status = app.exit(error);
        return status == 0 ? 0 : 2;
    }

    const ostrin::ConfigResult loaded =
        configPath.empty() ? ostrin::BuiltInConfig() : ostrin::LoadConfigFile(configPath);
    if (!loaded.config) {
        std::fprintf(stderr, "ostrin-host: %s\n", loaded.error.c_str());
        return 2;
    }
    const ostrin::HostConfig &config = *loaded.config;
    ostrin::Runtime &runtime = ostrin::Runtime::Instance();
    if (const std::string error = runtime.Configure(config); !error.empty()) {
        std::fprintf(stderr, "ostrin-host: %s\n", error.c_str());
        return 1;
    }
    RaiseDescriptorLimit();

    const std::string regionPath = config.region.empty() ? BesideProgram(OSTRIN_DEFAULT_REGION) : config.region;
    const std::string connectorPath =
        config.connector.empty() ? BesideProgram(OSTRIN_DEFAULT_CONNECTOR) : config.connector;
    if (const std::string error = runtime.LoadRegion(regionPath); !error.empty()) {
        ostrin::LogLine("ostrin: cannot load the region: %s", error.c_str());
        return 1;
    }
    void *module = dlopen(connectorPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto connectorMain =
        module != nullptr ? reinterpret_cast<ostrin::ConnectorMainFunction>(dlsym(module, "ConnectorMain")) : nullptr;
    if (connectorMain == nullptr) {
        ostrin::LogLine("ostrin: cannot load the connector: %s", dlerror());
        return 1;
    }
    LogConnectorVersion(connectorMain, connectorPath);

    ostrin::HostServer server(configPath, connectorMain);
    return server.Run(readyFile);
}
