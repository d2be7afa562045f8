/* A C program linked with libZulCocoaFramework.so alone: it resolves every
 * C function of the connection proxy's and the input translator's C faces
 * (a C++ name would not link from C), starts and stops the SDK thread, and
 * drives the keyboard binding's key record and the boxed types. */
#include <stdio.h>
#include <string.h>

#include <glib-object.h>

#include <zul/zul-cocoa-connection-proxy.h>
#include <zul/zul-cocoa-input.h>
#include <zul/zul-cocoa.h>
#include <zul/zul-keyboard-binding.h>
#include <zul/zul-network-monitor.h>
#include <zul/zul-smartcard.h>
#include <zul/zul-usb-device.h>
#include <zul/zul-usb-manager.h>

typedef void (*any_fn) (void);

#define ENTRY(fn) { #fn, (any_fn) fn }

static const struct {
  const char *name;
  any_fn fn;
} functions[] = {
  ENTRY (zul_cocoa_connection_proxy_clone),
  ENTRY (zul_cocoa_connection_proxy_free),
  ENTRY (zul_cocoa_connection_proxy_disconnect),
  ENTRY (zul_cocoa_connection_proxy_reset_idle_timeout),
  ENTRY (zul_cocoa_connection_proxy_pause_display),
  ENTRY (zul_cocoa_connection_proxy_resume_display),
  ENTRY (zul_cocoa_connection_proxy_enable_seamless),
  ENTRY (zul_cocoa_connection_proxy_disable_seamless),
  ENTRY (zul_cocoa_connection_proxy_request_display_configuration),
  ENTRY (zul_cocoa_connection_proxy_request_scaling),
  ENTRY (zul_cocoa_connection_proxy_attach_smartcard),
  ENTRY (zul_cocoa_connection_proxy_detach_smartcard),
  ENTRY (zul_cocoa_connection_proxy_attach_webcam_device),
  ENTRY (zul_cocoa_connection_proxy_detach_webcam_device),
  ENTRY (zul_cocoa_connection_proxy_disconnect_collaborator),
  ENTRY (zul_cocoa_connection_proxy_send_timezone_redirection_command),
  ENTRY (zul_cocoa_connection_proxy_webauthn_set_pin),
  ENTRY (zul_cocoa_connection_proxy_webauthn_cancel_operation),
  ENTRY (zul_cocoa_connection_proxy_webauthn_confirm_operation),
  ENTRY (zul_cocoa_connection_proxy_webauthn_set_selected_credential),
  ENTRY (zul_cocoa_connection_proxy_send_sas),
  ENTRY (zul_cocoa_connection_proxy_send_lock_session),
  ENTRY (zul_cocoa_connection_proxy_set_command_key_mode),
  ENTRY (zul_cocoa_connection_proxy_set_option_key_mode),
  ENTRY (zul_cocoa_connection_proxy_set_relative_position),
  ENTRY (zul_cocoa_connection_proxy_set_control_click_as_right_click),
  ENTRY (zul_cocoa_connection_proxy_unregister_keyboard_shortcut),
  ENTRY (zul_cocoa_connection_proxy_trigger_keyboard_shortcut),
  ENTRY (zul_cocoa_connection_proxy_send_stop_download_file_command),
  ENTRY (zul_cocoa_connection_proxy_send_stop_upload_files_command),
  ENTRY (zul_cocoa_connection_proxy_send_stop_retrieve_file_command),
  ENTRY (zul_cocoa_connection_proxy_set_usb_auto_share_enrolled),
  ENTRY (zul_cocoa_input_free),
  ENTRY (zul_cocoa_input_send_keyboard_event),
  ENTRY (zul_cocoa_input_send_mouse_event),
  ENTRY (zul_cocoa_input_send_scroll_wheel_event),
  ENTRY (zul_cocoa_input_process_focus_changed_event),
  ENTRY (zul_cocoa_input_process_tablet_proximity_event),
  ENTRY (zul_cocoa_input_inject_key_press),
  ENTRY (zul_cocoa_input_inject_key_release),
  ENTRY (zul_cocoa_input_register_keyboard_shortcut),
  ENTRY (zul_cocoa_input_unregister_keyboard_shortcut),
  ENTRY (zul_cocoa_input_trigger_keyboard_shortcut),
  ENTRY (zul_cocoa_proxy_new),
  ENTRY (zul_cocoa_proxy_free),
  ENTRY (zul_cocoa_proxy_start_resource_monitor),
  ENTRY (zul_cocoa_proxy_cancel_connect),
  ENTRY (zul_sdk_initialize_with_log_config),
  ENTRY (zul_keyboard_send_sas),
  ENTRY (zul_keyboard_triggered_key_map),
};

static const struct {
  const char *name;
  GType (*get_type) (void);
} types[] = {
  { "ZulKeyboardKey", zul_keyboard_key_get_type },
  { "ZulNetworkMonitor", zul_network_monitor_get_type },
  { "ZulSmartcard", zul_smartcard_get_type },
  { "ZulUsbDevice", zul_usb_device_get_type },
  { "ZulUsbManager", zul_usb_manager_get_type },
};

int
main (void)
{
  int failures = 0;
  size_t i;

  for (i = 0; i < G_N_ELEMENTS (functions); i++)
    if (functions[i].fn == NULL)
      {
        fprintf (stderr, "not resolved: %s\n", functions[i].name);
        failures++;
      }

  for (i = 0; i < G_N_ELEMENTS (types); i++)
    {
      GType type = types[i].get_type ();
      if (type == G_TYPE_INVALID || strcmp (g_type_name (type), types[i].name) != 0)
        {
          fprintf (stderr, "type %s: got %s\n", types[i].name, type ? g_type_name (type) : "(invalid)");
          failures++;
        }
    }

  /* The key record through the binding: what goes in comes out. */
  ZulKeyboardKey *key = zul_keyboard_key_new ("KeyA", FALSE, 1, 38);
  ZulKeyboardKey *copy = zul_keyboard_key_copy (key);
  char *name = zul_keyboard_key_get_name (copy);
  if (strcmp (name, "KeyA") != 0 || zul_keyboard_key_get_location (copy) != 1 ||
      zul_keyboard_key_get_physical_key_code (copy) != 38 || zul_keyboard_key_get_is_special (copy))
    {
      fprintf (stderr, "key record: %s %d %u\n", name, zul_keyboard_key_get_location (copy),
               zul_keyboard_key_get_physical_key_code (copy));
      failures++;
    }
  g_free (name);
  zul_keyboard_key_free (copy);
  zul_keyboard_key_free (key);

  /* The SDK thread starts and stops through the C handle. */
  ZulCocoaProxy *proxy = zul_cocoa_proxy_new ();
  if (proxy == NULL)
    {
      fprintf (stderr, "no SDK handle\n");
      failures++;
    }
  else
    {
      zul_cocoa_proxy_cancel_connect (proxy);
      zul_cocoa_proxy_free (proxy);
    }

  if (failures == 0)
    printf ("%zu functions and %zu types resolved from C\n", G_N_ELEMENTS (functions), G_N_ELEMENTS (types));
  return failures == 0 ? 0 : 1;
}
