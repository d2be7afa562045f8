// The clipboard component's operations (the session core's and the
// tests'). Main-context thread only.
#pragma once

#include <zul/features/clipboard_channel.hpp>
#include <zul/zul-client.h>
#include <zul/zul-clipboard-monitor.h>
#include <zul/zul-clipboard.h>
#include <zul/zul-notification.h>

namespace zul::features::clipboard_component {

// Attaches the channel (a monitor is created when none is held) or, with
// null, detaches it and releases the monitor.
void set_clipboard_channel(ZulClipboard *self, ZulClipboardChannel *channel);
// Connects the monitor's signals and holds it (null: none).
void set_clipboard_monitor(ZulClipboard *self, ZulClipboardMonitor *monitor);
// The session's notices, where a local copy that could not be read to its
// end is told (null: none).
void set_notification_store(ZulClipboard *self, ZulNotificationStore *store);
void set_clipboard_sync_mode(ZulClipboard *self, ZulClipboardSyncMode mode);
void set_user_active(ZulClipboard *self, bool active);
// Announces the local targets (unless already handled and not forced).
void send_local_update(ZulClipboard *self, ZulClipboardMonitor *monitor, bool force);
// The synchronisation at connection.
void on_channel_ready_changed(ZulClipboard *self);

bool allow_copy_to_remote(ZulClipboard *self);
bool allow_copy_to_local(ZulClipboard *self);
void notify_allow_copy_to_remote(ZulClipboard *self);
void notify_allow_copy_to_local(ZulClipboard *self);
// The monitor held, if any (borrowed).
ZulClipboardMonitor *monitor(ZulClipboard *self);

}  // namespace zul::features::clipboard_component
