// One GStreamer device monitor per device class for the whole process,
// started by its first user (the session's camera, the audio device
// monitor) and never stopped. Stopping a monitor whose
// PipeWire provider runs destroys the provider's registry proxy on our
// thread while PipeWire's own loop thread may be handling that proxy: the
// proxy was freed twice as a session ended (about one run in ten of a
// camera session on Debian 12's PipeWire). A monitor that lives as long as
// the process never takes that path, and a second session reuses it.
#pragma once

#include <gst/gst.h>

#include <functional>

namespace zul::features::devices {

// What a listener hears: a device added (true) or removed (false), on the
// main context it registered with.
using DeviceChange = std::function<void(GstDevice *device, bool added)>;

// Registers a listener of the monitor of `device_class` ("Video/Source";
// several classes joined by ',' for one monitor of them all) and returns
// its token, or 0 when GStreamer cannot start that monitor. The changes
// are delivered on `context` in the order they happened; a listener added
// now also gets every device present (through `present`, at once on this
// thread, before any change). The token ends the listening with
// `unlisten`; nothing is delivered after it returns on `context`'s thread.
guint listen(const char *device_class, GMainContext *context, const std::function<void(GstDevice *)> &present,
             DeviceChange change);
void unlisten(guint token);

}  // namespace zul::features::devices
