// A TLS context: the certificate, key, authorities and protocol settings
// that every connection made from it shares. Made once, at start and at each
// reload; a connection holds the context it began with, so a reload that
// brings new certificates changes only the connections that come after it.
#pragma once

#include <memory>
#include <string>

#include "platform/tls/tls_settings.h"

struct ssl_ctx_st;

namespace tls {

class Context {
public:
    // Null, with what went wrong (the file and OpenSSL's reason), when a
    // file does not load or the key does not match the certificate.
    static std::shared_ptr<Context> Make(Role role, const Settings &settings, std::string &error);
    ~Context();
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;

    Role GetRole() const { return role_; }
    const Settings &GetSettings() const { return settings_; }
    ssl_ctx_st *Native() const { return native_; }

private:
    Context(Role role, Settings settings, ssl_ctx_st *native);
    Role role_;
    Settings settings_;
    ssl_ctx_st *native_;
};

} // namespace tls
