/* ZulAudioDeviceMonitor: the current lists of local audio inputs and
 * outputs, kept from a GStreamer device monitor; "input-device-list-updated"
 * and "output-device-list-updated" tell every change of either list. Lives
 * on the main context that was the thread default when it was started. */
#ifndef ZUL_AUDIO_DEVICE_MONITOR_H
#define ZUL_AUDIO_DEVICE_MONITOR_H

#include <glib-object.h>

#include <zul/zul-export.h>

G_BEGIN_DECLS

#define ZUL_TYPE_AUDIO_DEVICE_MONITOR (zul_audio_device_monitor_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (ZulAudioDeviceMonitor, zul_audio_device_monitor, ZUL, AUDIO_DEVICE_MONITOR, GObject)

/* A stopped monitor with empty lists. */
ZUL_API ZulAudioDeviceMonitor *zul_audio_device_monitor_new (void);

G_END_DECLS

#endif /* ZUL_AUDIO_DEVICE_MONITOR_H */
