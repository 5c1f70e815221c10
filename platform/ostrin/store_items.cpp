// The connector's store items and the values it recognises.
#include "platform/ostrin/store_items.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace ostrin {

namespace {

// "trace": on for a value beginning with y, off for one beginning with n or
// for none; the connector takes anything else as off.
std::optional<std::string> TraceWarning(const std::string &value)
{
    const int first = value.empty() ? 'n' : std::tolower(static_cast<unsigned char>(value[0]));
    if (first == 'y' || first == 'n')
        return std::nullopt;
    return "the connector takes \"" + value + "\" as no and leaves the trace off: give \"yes\" or \"no\"";
}

// "data-trace": no (or none), header, fmh, structure, all or dump, in any
// case; the connector logs anything else and leaves the data trace off.
std::optional<std::string> DataTraceWarning(const std::string &value)
{
    if (value.empty() || strncasecmp(value.c_str(), "no", 2) == 0)
        return std::nullopt;
    for (const char *level : {"header", "fmh", "structure", "all", "dump"})
        if (strcasecmp(value.c_str(), level) == 0)
            return std::nullopt;
    return "the connector does not recognise \"" + value +
           "\" and leaves the data trace off: give no, header, fmh, structure, all or dump";
}

// "allmax": an unsigned decimal number, as strtoul reads it whole.
std::optional<std::string> AllMaxWarning(const std::string &value)
{
    char *end = nullptr;
    std::strtoul(value.c_str(), &end, 10);
    if (value.empty() || *end == '\0')
        return std::nullopt;
    return "the connector does not recognise \"" + value + "\" and takes 0: give a whole number";
}

// "timeout": whole seconds that fit 32 bits, as strtol reads them whole; the
// connector logs anything else and keeps its default of seven days.
std::optional<std::string> TimeoutWarning(const std::string &value)
{
    char *end = nullptr;
    errno = 0;
    const long number = std::strtol(value.c_str(), &end, 10);
    if (errno == 0 && *end == '\0' && number >= INT32_MIN && number <= INT32_MAX)
        return std::nullopt;
    return "the connector does not recognise \"" + value +
           "\" and keeps its default of 604800 seconds (seven days): give whole seconds";
}

} // namespace

std::optional<std::string> StoreSectionWarning(const std::string &section)
{
    if (section == "Trace" || section == "Operation" || section == "ISC")
        return std::nullopt;
    return "the connector reads no section \"" + section + "\" (it reads Trace, Operation and ISC)";
}

std::optional<std::string> StoreItemWarning(const std::string &section, const std::string &item,
                                            const std::string &value)
{
    if (section == "Trace") {
        if (item == "trace")
            return TraceWarning(value);
        if (item == "data-trace")
            return DataTraceWarning(value);
        if (item == "allmax")
            return AllMaxWarning(value);
        if (item == "file")
            return std::nullopt;
        return "the connector reads no item \"" + item + "\" in Trace (it reads trace, data-trace, file and allmax)";
    }
    if (section == "Operation") {
        if (item == "timeout")
            return TimeoutWarning(value);
        return "the connector reads no item \"" + item + "\" in Operation (it reads timeout)";
    }
    if (section == "ISC") {
        if (item == "netname")
            return std::nullopt;
        return "the connector reads no item \"" + item + "\" in ISC (it reads netname)";
    }
    return std::nullopt;
}

bool IsTraceFileItem(const std::string &section, const std::string &item)
{
    return section == "Trace" && item == "file";
}

} // namespace ostrin
