// Seamless mode: the per-connection seamless state shared with the windows
// that mirror remote windows (framework/display/seamless).
//
// The mirrored windows live on the viewer's main thread; work for them is a
// handler task addressed by the state's connection id, run on the viewer's
// default main context (GLib's global default context) with the
// connection's platform handler.
#pragma once

#include <memory>

#include <zul/seamless/conn_state.hpp>
#include <zul/seamless/handle.hpp>
#include <zul/seamless/handler.hpp>

namespace zul::display::component {

using ConnState = zul::seamless::ConnState;
using SeamlessHandle = zul::seamless::SharedConnState;

}  // namespace zul::display::component
