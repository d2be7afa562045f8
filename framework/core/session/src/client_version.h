// The client's version (the channel layer's constant) under the session's
// own names.
#pragma once

#include <zul/channel/client_version.hpp>

namespace zul::session::detail {

using zul::channel::kVersionMajor;
using zul::channel::kVersionMinor;
using zul::channel::kVersionRevision;

}  // namespace zul::session::detail
