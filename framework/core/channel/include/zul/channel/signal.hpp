// Connecting a C++ callable to a GObject signal: the one helper every
// channel, component and client type uses instead of its own copy of
// g_signal_connect_data with a hand-written destroy notify.
#pragma once

#include <glib-object.h>

#include <utility>

namespace zul::channel {

// Connects `trampoline` (a C callback of the signal's signature whose last
// argument, the user data, is the handler) to `signal` of `instance`. The
// handler is moved to the heap and deleted when the connection goes (the
// handler disconnected or the instance finalized). Returns the handler id.
//
//   zul::channel::connect_signal(self, "data-packet",
//       G_CALLBACK(+[](ZulUsbChannel *c, gint id, GBytes *p, gpointer data) { (*static_cast<F *>(data))(c, id, p); }),
//       std::move(handler));
template <class F>
gulong connect_signal(gpointer instance, const char *signal, GCallback trampoline, F handler,
                      GConnectFlags flags = GConnectFlags(0)) {
  return g_signal_connect_data(
      instance, signal, trampoline, new F(std::move(handler)),
      +[](gpointer data, GClosure *) { delete static_cast<F *>(data); }, flags);
}

}  // namespace zul::channel
