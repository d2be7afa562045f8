// The context rule of a channel's connect: the setup handshake runs on the
// calling thread's thread-default main context, so a connect is refused on
// a thread that neither owns that context nor can take it.
#pragma once

#include <gio/gio.h>

#include <zul/zul-channel.h>

namespace zul::channel {

// True when the connect was refused: the callback then receives the failed
// I/O error "Async operations only allowed if the thread is owning the
// MainContext" and the channel does nothing else. False when the caller
// may go on with its connect.
bool refuse_connect_off_context(ZulChannel *channel, GCancellable *cancellable, GAsyncReadyCallback callback,
                                gpointer user_data);

}  // namespace zul::channel
