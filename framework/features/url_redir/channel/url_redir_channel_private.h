// What the URL-redirection channel's tests reach beyond its settings: the
// entry point of one received message.
#pragma once

#include <wuk/runtime/bytes.h>
#include <zul/features/url_redir_channel.hpp>

namespace zul::features::url_redir_channel {

void on_message(ZulUrlRedirChannel *self, const wuk::Bytes &payload, ZulReliabilityFlags flags);

}  // namespace zul::features::url_redir_channel
