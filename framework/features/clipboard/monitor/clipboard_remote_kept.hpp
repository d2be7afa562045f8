// What the clipboard component gives the monitor of the remote copy it
// declared last, to keep: between the component and the platform monitor,
// inside the library.
#pragma once

#include <glib.h>

#include <zul/zul-clipboard-monitor.h>

namespace zul::features::clipboard {

// Keeps `data`, the remote's `target` of the targets set last on
// `monitor`, for local pastes (served from it at once, and still after the
// monitor is gone: the connection lost, the session ended) while those
// targets are what the local clipboard holds. The paste limits apply; data
// they refuse, or too large to keep, is fetched at each paste as before.
void keep_remote_data(ZulClipboardMonitor *monitor, const char *target, GBytes *data);
// Clears the local clipboard when it still holds the targets set last on
// `monitor`, or what an earlier session left (an earlier remote copy,
// which a newer one replaced there), and leaves another program's copy
// alone.
void drop_remote_copy(ZulClipboardMonitor *monitor);

}  // namespace zul::features::clipboard
