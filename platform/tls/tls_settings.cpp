// The settings' words, as a configuration and a command line write them.
#include "platform/tls/tls_settings.h"

#include <openssl/ssl.h>

namespace tls {

std::optional<int> ParseVersion(std::string_view text)
{
    if (text == "1.2")
        return TLS1_2_VERSION;
    if (text == "1.3")
        return TLS1_3_VERSION;
    return std::nullopt;
}

std::optional<Verify> ParseVerify(std::string_view text)
{
    if (text == "none")
        return Verify::None;
    if (text == "optional")
        return Verify::Optional;
    if (text == "require")
        return Verify::Require;
    return std::nullopt;
}

} // namespace tls
