// Finding the host's user and becoming it.
#include "platform/ostrin/user_account.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/ostrin/host_log.h"

namespace ostrin {

namespace {

// The host is that user already, with nothing of root left to give up.
bool AlreadyIs(const UserAccount &account)
{
    return getuid() == account.uid && geteuid() == account.uid;
}

} // namespace

// Returns nothing both when no such user exists and when the lookup itself fails; callers cannot
// tell the two apart.
std::optional<UserAccount> FindUser(const std::string &name)
{
    std::vector<char> buffer(16 * 1024);
    for (;;) {
        passwd entry{};
        passwd *found = nullptr;
        const int error = getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry did not fit, so the buffer doubles from 16 KiB (32, 64, ...) up
        // to 1 MiB; ERANGE at that size ends the search as a failure.
        if (error == ERANGE && buffer.size() < 1024 * 1024) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr)
            return std::nullopt;
        return UserAccount{name, entry.pw_uid, entry.pw_gid};
    }
}

// An empty result means no objection. Started as root, the name is not looked up here, so an
// unknown user shows only in BecomeConfiguredUser.
std::string UserRefusal(const HostConfig &config)
{
    if (config.user.empty() || geteuid() == 0)
        return {};
    const std::optional<UserAccount> account = FindUser(config.user);
    if (account && AlreadyIs(*account))
        return {};
    return config.userAt + ": user = " + config.user + " needs the host started as root";
}

bool BecomeConfiguredUser(const HostConfig &config)
{
    if (config.user.empty())
        return true;
    const std::optional<UserAccount> account = FindUser(config.user);
    if (!account) {
        LogError("ostrin: cannot become user %s: this system has no such user any more", config.user.c_str());
        return false;
    }
    if (AlreadyIs(*account))
        return true;
    const char *step = nullptr;
    // The user id goes last: initgroups and setgid need the privilege that setuid gives up. The
    // chain stops at the first failure, so errno still belongs to the step named in the log, but
    // earlier steps stay in effect.
    if (initgroups(account->name.c_str(), account->gid) != 0)
        step = "initgroups";
    else if (setgid(account->gid) != 0)
        step = "setgid";
    else if (setuid(account->uid) != 0)
        step = "setuid";
    if (step != nullptr) {
        LogError("ostrin: cannot become user %s: %s: %s", account->name.c_str(), step, std::strerror(errno));
        return false;
    }
    // Here success is the failure: setuid(0) must be refused once root is gone. A configured user
    // with uid 0 skips the test, since it would succeed there.
    if (account->uid != 0 && setuid(0) == 0) {
        LogError("ostrin: cannot become user %s: root could still be had back after setuid", account->name.c_str());
        return false;
    }
    LogLine("ostrin: running as user %s (uid %lu, gid %lu)", account->name.c_str(),
            static_cast<unsigned long>(account->uid), static_cast<unsigned long>(account->gid));
    return true;
}

} // namespace ostrin
