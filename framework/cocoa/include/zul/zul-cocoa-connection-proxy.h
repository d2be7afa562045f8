/* The connection proxy's C functions whose arguments are all C types: a C
 * program holding a handle (from the connect completion) disconnects, pauses
 * the display, drives the keyboard and pointer modes, attaches and detaches
 * devices and stops transfers through these. Every function runs on the
 * viewer's main thread and takes a non-null handle. The functions that carry
 * handlers, byte buffers or value objects are C++ functions of
 * <zul/cocoa/connection_proxy.hpp>. */
#ifndef ZUL_COCOA_CONNECTION_PROXY_H
#define ZUL_COCOA_CONNECTION_PROXY_H

#include <stdbool.h>
#include <stdint.h>

#include <glib.h>

#include <zul/zul-cocoa-input.h>
#include <zul/zul-export.h>
#include <zul/zul-shortcut-record.h>

G_BEGIN_DECLS

typedef struct ZulCocoaConnectionProxyHandle ZulCocoaConnectionProxyHandle;

/* One more reference to the handle (the caller owns it). */
ZUL_API ZulCocoaConnectionProxyHandle *zul_cocoa_connection_proxy_clone (ZulCocoaConnectionProxyHandle *handle);
/* Drops one reference; the last one releases the proxy. */
ZUL_API void zul_cocoa_connection_proxy_free (ZulCocoaConnectionProxyHandle *handle);

ZUL_API void zul_cocoa_connection_proxy_disconnect (ZulCocoaConnectionProxyHandle *handle);
ZUL_API void zul_cocoa_connection_proxy_reset_idle_timeout (ZulCocoaConnectionProxyHandle *handle);
ZUL_API void zul_cocoa_connection_proxy_pause_display (ZulCocoaConnectionProxyHandle *handle);
ZUL_API void zul_cocoa_connection_proxy_resume_display (ZulCocoaConnectionProxyHandle *handle);
ZUL_API void zul_cocoa_connection_proxy_enable_seamless (ZulCocoaConnectionProxyHandle *handle);
ZUL_API void zul_cocoa_connection_proxy_disable_seamless (ZulCocoaConnectionProxyHandle *handle);
ZUL_API void zul_cocoa_connection_proxy_request_display_configuration (ZulCocoaConnectionProxyHandle *handle,
                                                                        bool enable);
ZUL_API void zul_cocoa_connection_proxy_request_scaling (ZulCocoaConnectionProxyHandle *handle, bool scaling);

ZUL_API void zul_cocoa_connection_proxy_attach_smartcard (ZulCocoaConnectionProxyHandle *handle);
ZUL_API void zul_cocoa_connection_proxy_detach_smartcard (ZulCocoaConnectionProxyHandle *handle);
ZUL_API void zul_cocoa_connection_proxy_attach_webcam_device (ZulCocoaConnectionProxyHandle *handle, const char *name,
                                                              uint32_t id);
ZUL_API void zul_cocoa_connection_proxy_detach_webcam_device (ZulCocoaConnectionProxyHandle *handle);
ZUL_API void zul_cocoa_connection_proxy_disconnect_collaborator (ZulCocoaConnectionProxyHandle *handle,
                                                                 const char *user_name);
ZUL_API void zul_cocoa_connection_proxy_send_timezone_redirection_command (ZulCocoaConnectionProxyHandle *handle,
                                                                           bool enable);

/* A PIN that is not valid UTF-8 is refused (logged, nothing sent); NULL is
 * the empty PIN. */
ZUL_API void zul_cocoa_connection_proxy_webauthn_set_pin (ZulCocoaConnectionProxyHandle *handle, const char *pin);
ZUL_API void zul_cocoa_connection_proxy_webauthn_cancel_operation (ZulCocoaConnectionProxyHandle *handle);
ZUL_API void zul_cocoa_connection_proxy_webauthn_confirm_operation (ZulCocoaConnectionProxyHandle *handle);
ZUL_API void zul_cocoa_connection_proxy_webauthn_set_selected_credential (ZulCocoaConnectionProxyHandle *handle,
                                                                          int index);

ZUL_API void zul_cocoa_connection_proxy_send_sas (ZulCocoaConnectionProxyHandle *handle);
ZUL_API void zul_cocoa_connection_proxy_send_lock_session (ZulCocoaConnectionProxyHandle *handle);
/* A key event for the connection's own translator, as its display views hand
 * theirs (kind 0 key down, 1 key up, 2 modifier flags changed); the event is
 * read during the call only. */
ZUL_API void zul_cocoa_connection_proxy_send_keyboard_event (ZulCocoaConnectionProxyHandle *handle,
                                                             const ZulNativeKeyEvent *event, uint8_t kind);
ZUL_API void zul_cocoa_connection_proxy_set_command_key_mode (ZulCocoaConnectionProxyHandle *handle, int mode);
ZUL_API void zul_cocoa_connection_proxy_set_option_key_mode (ZulCocoaConnectionProxyHandle *handle, int mode);
ZUL_API bool zul_cocoa_connection_proxy_set_relative_position (ZulCocoaConnectionProxyHandle *handle, bool enable);
ZUL_API void zul_cocoa_connection_proxy_set_control_click_as_right_click (ZulCocoaConnectionProxyHandle *handle,
                                                                          bool enable);
/* A record without a key name is refused (false, nothing changes). */
ZUL_API bool zul_cocoa_connection_proxy_unregister_keyboard_shortcut (ZulCocoaConnectionProxyHandle *handle,
                                                                      const ZulShortcutRecord *shortcut);
ZUL_API void zul_cocoa_connection_proxy_trigger_keyboard_shortcut (ZulCocoaConnectionProxyHandle *handle,
                                                                   const ZulShortcutRecord *shortcut);

ZUL_API void zul_cocoa_connection_proxy_send_stop_download_file_command (ZulCocoaConnectionProxyHandle *handle,
                                                                         const char *path);
ZUL_API void zul_cocoa_connection_proxy_send_stop_upload_files_command (ZulCocoaConnectionProxyHandle *handle,
                                                                        uint32_t upload_id);
ZUL_API void zul_cocoa_connection_proxy_send_stop_retrieve_file_command (ZulCocoaConnectionProxyHandle *handle,
                                                                         const char *resource_id);
/* Keys up to the first NULL; NULL gives an empty list. */
ZUL_API void zul_cocoa_connection_proxy_set_usb_auto_share_enrolled (ZulCocoaConnectionProxyHandle *handle,
                                                                     const char *const *keys);

G_END_DECLS

#endif /* ZUL_COCOA_CONNECTION_PROXY_H */
