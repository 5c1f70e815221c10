// allow_subjects: whether a peer's verified certificate names one of the
// identities an endpoint admits.
#include <fnmatch.h>

#include <string_view>

#include "platform/tls/tls_session.h"

namespace tls {

namespace {

// A pattern that begins with one of these is compared only with the alternative names, which
// NamesOf builds with the same prefixes.
constexpr std::string_view kinds[] = {"DNS:", "email:", "URI:", "IP:"};

bool Matches(const std::string &pattern, const std::string &text)
{
    // FNM_NOESCAPE keeps a backslash in a pattern literal, as an RFC 2253 subject holds them
    // itself: O=A\, B.
    return fnmatch(pattern.c_str(), text.c_str(), FNM_NOESCAPE) == 0;
}

} // namespace

bool IdentityAllowed(const std::vector<std::string> &patterns, const std::string &subject,
                     const std::vector<std::string> &names)
{
    // With neither subject nor names the peer is refused, even where a pattern is a bare *.
    if (subject.empty() && names.empty())
        return false;
    for (const std::string &pattern : patterns) {
        bool ofAName = false;
        for (std::string_view kind : kinds)
            ofAName = ofAName || std::string_view(pattern).substr(0, kind.size()) == kind;
        if (!ofAName && !subject.empty() && Matches(pattern, subject))
            return true;
        if (ofAName)
            for (const std::string &name : names)
                if (Matches(pattern, name))
                    return true;
    }
    return false;
}

} // namespace tls
