/* ZulInputChannel: the client end of the "input" data channel (zul.input,
 * up to protocol 1.8). Its properties mirror the server's input services;
 * its signals carry what the server sends (pointer position, cursors,
 * gamepad answers, security-key requests). Lives on the main context that
 * connected it. */
#ifndef ZUL_INPUT_CHANNEL_H
#define ZUL_INPUT_CHANNEL_H

#include <zul/zul-channel.h>
#include <zul/zul-cursor.h>

G_BEGIN_DECLS

#define ZUL_TYPE_INPUT_CHANNEL (zul_input_channel_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (ZulInputChannel, zul_input_channel, ZUL, INPUT_CHANNEL, ZulDataChannel)

ZUL_API ZulFeatureStatus zul_input_channel_get_keyboard_status (ZulInputChannel *self);
ZUL_API ZulFeatureStatus zul_input_channel_get_mouse_status (ZulInputChannel *self);
ZUL_API ZulFeatureStatus zul_input_channel_get_touch_status (ZulInputChannel *self);
ZUL_API ZulFeatureStatus zul_input_channel_get_pointer_status (ZulInputChannel *self);
ZUL_API ZulFeatureStatus zul_input_channel_get_stylus_status (ZulInputChannel *self);
ZUL_API ZulFeatureStatus zul_input_channel_get_sas_status (ZulInputChannel *self);
ZUL_API ZulFeatureStatus zul_input_channel_get_webauthn_status (ZulInputChannel *self);
ZUL_API ZulFeatureStatus zul_input_channel_get_lock_os_session_status (ZulInputChannel *self);
ZUL_API ZulFeatureStatus zul_input_channel_get_gamepad_status (ZulInputChannel *self);
ZUL_API gboolean zul_input_channel_get_supports_client_pointer (ZulInputChannel *self);
ZUL_API gboolean zul_input_channel_get_supports_server_pointer (ZulInputChannel *self);
ZUL_API gboolean zul_input_channel_get_supports_relative_mouse (ZulInputChannel *self);
ZUL_API gboolean zul_input_channel_get_raw_key_injection_enabled (ZulInputChannel *self);

G_END_DECLS

#endif /* ZUL_INPUT_CHANNEL_H */
