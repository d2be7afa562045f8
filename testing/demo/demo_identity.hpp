// The demo server's TLS identity kept in a file, so that a server started
// again presents the certificate its clients already trust (a restart, not
// a new server): the certificate's PEM followed by the key's, only for the
// owner to read. A missing file is made with a new self-signed identity.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "wuk/tls/identity.h"

namespace zul::demo {

// The identity in `path`, made there first when the file does not exist
// (by `make` when given, else valid for 30 days); none with the reason in
// `why` when it cannot be read or written.
std::optional<wuk::tls::Identity> kept_identity(const std::string &path, std::string *why,
                                                const std::function<wuk::tls::Identity()> &make = {});

}  // namespace zul::demo
