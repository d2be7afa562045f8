/* The C face of a display view's native event translator: the view hands
 * its keyboard, mouse, scroll, focus and tablet-proximity events to the
 * translator through these functions; outside callers inject keys and
 * register keyboard shortcuts. Every function runs on the viewer's main
 * thread and takes a non-null handle; a shortcut's callback always runs
 * later, from the viewer's main context, never inside the call that fired
 * it. */
#pragma once

#include <glib.h>
#include <stdint.h>

#include <zul/zul-export.h>
#include <zul/zul-shortcut-record.h>

G_BEGIN_DECLS

typedef struct _ZulCocoaInput ZulCocoaInput;

/* A keyboard shortcut's callback. */
typedef void (*ZulCocoaInputShortcutFunc)(gpointer user_data);

/* A native key event. The texts are UTF-8 (NULL: none; "" for a dead key)
 * and are read during the call only. */
typedef struct {
  uint16_t key_code;       /* the native virtual key code */
  uint64_t modifier_flags; /* caps lock bit 16, shift 17, control 18, option 19,
                              command 20, numeric keypad 21, function 23; num
                              lock known 32, num lock on 33; composed 34 (the
                              characters come from an input method's
                              sequence, such as the Compose key's, which no
                              physical key types) */
  const char *characters;
  const char *characters_ignoring_modifiers;
  gboolean is_repeat;
} ZulNativeKeyEvent;

/* A native mouse, scroll or tablet event. */
typedef struct {
  uint64_t modifier_flags;
  int32_t subtype; /* 0 mouse, 1 tablet point, 2 tablet proximity */
  double delta_x, delta_y;
  gboolean has_precise_scrolling_deltas;
  int32_t scroll_phase; /* 1: a precise gesture began */
  double scrolling_delta_x, scrolling_delta_y;
  float pressure;
  double rotation_degrees, tilt_x, tilt_y;
  uint32_t button_mask;
  gboolean entering_proximity;
  int32_t pointing_device_type; /* 3: eraser */
  /* A press or release: the button as the windowing system numbers it
   * (X: 1 left, 2 middle, 3 right, 8 back, 9 forward; 0 not known). The
   * kinds of other buttons take the middle button's number unless this is
   * past it. */
  uint32_t button_number;
} ZulNativeMouseEvent;

ZUL_API void zul_cocoa_input_free(ZulCocoaInput *input);
/* kind: 0 key down, 1 key up, 2 modifier flags changed. */
ZUL_API void zul_cocoa_input_send_keyboard_event(ZulCocoaInput *input, const ZulNativeKeyEvent *event, int kind);
/* position: x in the low 32 bits, y in the high 32 bits. */
ZUL_API void zul_cocoa_input_send_mouse_event(ZulCocoaInput *input, uint64_t position, const ZulNativeMouseEvent *event,
                                      int32_t kind);
ZUL_API void zul_cocoa_input_send_scroll_wheel_event(ZulCocoaInput *input, const ZulNativeMouseEvent *event);
ZUL_API void zul_cocoa_input_process_focus_changed_event(ZulCocoaInput *input, gconstpointer view, gboolean focused);
ZUL_API void zul_cocoa_input_process_tablet_proximity_event(ZulCocoaInput *input, const ZulNativeMouseEvent *event);
ZUL_API void zul_cocoa_input_inject_key_press(ZulCocoaInput *input, const char *name, gboolean special, int location);
ZUL_API void zul_cocoa_input_inject_key_release(ZulCocoaInput *input, const char *name, gboolean special, int location);
/* FALSE for a record the translator refuses; `callback` then is released
 * (destroy called) without being kept. */
ZUL_API gboolean zul_cocoa_input_register_keyboard_shortcut(ZulCocoaInput *input, const ZulShortcutRecord *shortcut,
                                                    ZulCocoaInputShortcutFunc callback, gpointer user_data,
                                                    GDestroyNotify destroy);
ZUL_API gboolean zul_cocoa_input_unregister_keyboard_shortcut(ZulCocoaInput *input, const ZulShortcutRecord *shortcut);
ZUL_API void zul_cocoa_input_trigger_keyboard_shortcut(ZulCocoaInput *input, const ZulShortcutRecord *shortcut);

G_END_DECLS
