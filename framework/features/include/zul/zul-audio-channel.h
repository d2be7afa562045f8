/* ZulAudioChannel: the client end of the "audio" data channel (zul.audio,
 * protocol 1.4): speakers, microphone and webcam redirection. Its properties
 * mirror the server's services; its signals carry what the server wants of
 * the feature components (configure-audio, reconfigure-audio-playback,
 * play-audio-packet, configure-webcam). It owns no media pipeline. Lives on
 * the main context that connected it. */
#ifndef ZUL_AUDIO_CHANNEL_H
#define ZUL_AUDIO_CHANNEL_H

#include <zul/zul-audio-packet.h>
#include <zul/zul-channel.h>

G_BEGIN_DECLS

/* Device redirection failures: the "zul-shared-device-error" domain, also
 * the enum type "ZulSharedDeviceError" whose nicks name the codes. */
typedef enum {
  ZUL_SHARED_DEVICE_ERROR_GENERIC = 0,                      /*< nick=generic >*/
  ZUL_SHARED_DEVICE_ERROR_NOT_AVAILABLE = 1,                /*< nick=not-available >*/
  ZUL_SHARED_DEVICE_ERROR_ATTACHED_TO_OTHER_CONNECTION = 2, /*< nick=attached-to-other-connection >*/
  ZUL_SHARED_DEVICE_ERROR_DEVICE_NOT_FOUND = 3,             /*< nick=device-not-found >*/
  ZUL_SHARED_DEVICE_ERROR_SHARED_DEVICE_IN_USE = 4,         /*< nick=shared-device-in-use >*/
  ZUL_SHARED_DEVICE_ERROR_TIMEOUT = 5,                      /*< nick=timeout >*/
} ZulSharedDeviceError;

#define ZUL_SHARED_DEVICE_ERROR (zul_shared_device_error_quark ())
ZUL_API GQuark zul_shared_device_error_quark (void);

#define ZUL_TYPE_AUDIO_CHANNEL (zul_audio_channel_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (ZulAudioChannel, zul_audio_channel, ZUL, AUDIO_CHANNEL, ZulDataChannel)

ZUL_API ZulFeatureStatus zul_audio_channel_get_playback_status (ZulAudioChannel *self);
ZUL_API ZulFeatureStatus zul_audio_channel_get_recording_status (ZulAudioChannel *self);
ZUL_API ZulFeatureStatus zul_audio_channel_get_webcam_status (ZulAudioChannel *self);
ZUL_API ZulFeatureStatus zul_audio_channel_get_avsync_status (ZulAudioChannel *self);

G_END_DECLS

#endif /* ZUL_AUDIO_CHANNEL_H */
