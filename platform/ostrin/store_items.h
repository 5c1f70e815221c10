// What the connector reads from an endpoint's context store, and what it
// makes of each value: the host checks a configuration's stores by the
// connector's own rules, so that an operator learns of a value the connector
// would take otherwise than meant ("trace = \"on\"" leaves the trace off)
// before a conversation runs on it.
#pragma once

#include <optional>
#include <string>

namespace ostrin {

// Why the connector would not read a section of the store: it reads Trace,
// Operation and ISC only (names are matched as written). Nullopt for those.
std::optional<std::string> StoreSectionWarning(const std::string &section);

// Why the connector would not read an item of one of its sections as given:
// an item it does not read, or a value it does not recognise (with what it
// does instead). Nullopt when it reads the value as it stands, and for the
// items of a section it does not read at all.
std::optional<std::string> StoreItemWarning(const std::string &section, const std::string &item,
                                            const std::string &value);

// True for the item that names a trace file: a relative name in a
// configuration file is taken from the file's folder.
bool IsTraceFileItem(const std::string &section, const std::string &item);

} // namespace ostrin
