// The user the host runs as ([host] user): started as root, the host binds
// its listeners and opens its logs, then becomes that user and its groups,
// so no conversation, no region and no reload ever runs as root.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/ostrin/host_config.h"

namespace ostrin {

struct UserAccount {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0; // the user's primary group
};

// The user of that name in the system's user database; nullopt when there
// is none.
std::optional<UserAccount> FindUser(const std::string &name);

// Why the host cannot become the configured user, as a configuration's
// error line; empty when it can: no user is configured, the host runs as
// root, or it is that user already.
std::string UserRefusal(const HostConfig &config);

// Becomes the configured user, once the listeners are bound: its
// supplementary groups, its primary group, then the user itself, each step
// checked, and root is made sure to be out of reach. Nothing to do when no
// user is configured or the host is that user already. False when a step
// failed, and the log says which: the host must not serve on.
bool BecomeConfiguredUser(const HostConfig &config);

} // namespace ostrin
