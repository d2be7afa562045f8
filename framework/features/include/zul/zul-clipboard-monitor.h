/* ZulClipboardMonitor: the abstract watcher of the local clipboard that the
 * clipboard component drives. It maps the protocol targets ("zul/text",
 * "zul/image", ...) and raw native names to the local clipboard and applies
 * the disabled and ignored targets and the size, text-length and
 * image-area limits of both directions; a platform subclass does the
 * clipboard work. Main context only, except the three filter reads noted
 * below. */
#ifndef ZUL_CLIPBOARD_MONITOR_H
#define ZUL_CLIPBOARD_MONITOR_H

#include <glib-object.h>

#include <zul/zul-export.h>
#include <zul/zul-channel-enum-types.h>
#include <zul/zul-channel-enums.h>

G_BEGIN_DECLS

/* ZulClipboardError and its GType come with the channel base. */
ZUL_API const char *zul_clipboard_error_to_string (ZulClipboardError error);

/* Protocol target flags. */
enum {
  ZUL_CLIPBOARD_TARGET_TEXT = 1,
  ZUL_CLIPBOARD_TARGET_IMAGE = 2,
  ZUL_CLIPBOARD_TARGET_IMAGE_EMF = 4,
  ZUL_CLIPBOARD_TARGET_RTF = 8,
  ZUL_CLIPBOARD_TARGET_HTML = 16,
  ZUL_CLIPBOARD_TARGET_RAW = 32,
};

/* The target name of one flag; NULL for 0, 32 and unknown flags (the last
 * with a warning). Safe from any thread. */
ZUL_API const char *zul_clipboard_flag_to_target (guint32 flag);

#define ZUL_TYPE_CLIPBOARD_MONITOR (zul_clipboard_monitor_get_type ())
ZUL_API G_DECLARE_DERIVABLE_TYPE (ZulClipboardMonitor, zul_clipboard_monitor, ZUL, CLIPBOARD_MONITOR, GObject)

struct _ZulClipboardMonitorClass {
  GObjectClass parent_class;

  /* Names always disabled (NULL-terminated, or NULL). */
  const char *const *builtin_disabled_targets;

  guint32 (*get_update_id) (ZulClipboardMonitor *monitor);
  /* Newly allocated NULL-terminated arrays (or NULL) and their counts;
   * `targets_raw`/`n_targets_raw` may be NULL when raw targets are not
   * wanted. */
  void (*get_targets) (ZulClipboardMonitor *monitor, char ***targets_zul, guint *n_targets_zul, char ***targets_raw,
                       guint *n_targets_raw);
  void (*set_targets) (ZulClipboardMonitor *monitor, guint n_targets, const char *const *targets);
  void (*set_parsed_targets) (ZulClipboardMonitor *monitor, guint32 flags, const char *const *raw_targets);
  void (*store_requested_data) (ZulClipboardMonitor *monitor, guint request_id, const char *target, GBytes *data);
  void (*request_data) (ZulClipboardMonitor *monitor, guint request_id, const char *target, guint requestor);
  /* FALSE while the local clipboard's owner has not yet said what it holds
   * (NULL: always known). */
  gboolean (*targets_known) (ZulClipboardMonitor *monitor);
};

/* The monitor of the local pasteboard (GDK's clipboard of the default
 * display, watched on the thread that runs GDK, GLib's global default
 * context); the monitor itself lives on the framework's main context. With
 * no display it watches nothing and offers nothing. */
#define ZUL_TYPE_COCOA_CLIPBOARD_MONITOR (zul_cocoa_clipboard_monitor_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (ZulCocoaClipboardMonitor, zul_cocoa_clipboard_monitor, ZUL, COCOA_CLIPBOARD_MONITOR,
                              ZulClipboardMonitor)

/* The platform monitor (a ZulCocoaClipboardMonitor) with default
 * properties. */
ZUL_API ZulClipboardMonitor *zul_clipboard_monitor_new (void);

ZUL_API const char *const *zul_clipboard_monitor_get_disabled_targets (ZulClipboardMonitor *monitor);
ZUL_API void zul_clipboard_monitor_set_disabled_targets (ZulClipboardMonitor *self, const char *const *targets, guint n_targets);
/* The two filter reads, and zul_clipboard_flag_to_target, may run on any
 * thread while "disabled-targets" does not change. */
ZUL_API guint32 zul_clipboard_monitor_get_disabled_flags (ZulClipboardMonitor *monitor);
ZUL_API gboolean zul_clipboard_monitor_is_target_allowed (ZulClipboardMonitor *monitor, const char *target);
ZUL_API guint zul_clipboard_monitor_get_update_timeout (ZulClipboardMonitor *monitor);
ZUL_API ZulClipboardQuirks zul_clipboard_monitor_get_quirks (ZulClipboardMonitor *monitor);
ZUL_API void zul_clipboard_monitor_set_quirks (ZulClipboardMonitor *monitor, ZulClipboardQuirks quirks);

ZUL_API guint32 zul_clipboard_monitor_get_update_id (ZulClipboardMonitor *monitor);
/* FALSE when the update is to be ignored (both lists then empty). */
ZUL_API gboolean zul_clipboard_monitor_get_targets (ZulClipboardMonitor *monitor, char ***targets_zul, guint *n_targets_zul,
                                            char ***targets_raw, guint *n_targets_raw);
/* FALSE while a new owner of the local clipboard has not yet listed its
 * formats: its update is still to come (an update, not an empty clipboard). */
ZUL_API gboolean zul_clipboard_monitor_targets_known (ZulClipboardMonitor *monitor);
ZUL_API void zul_clipboard_monitor_set_targets (ZulClipboardMonitor *monitor, guint n_targets, const char *const *targets);
ZUL_API void zul_clipboard_monitor_set_targets_real (ZulClipboardMonitor *monitor, guint n_targets, const char *const *targets);
ZUL_API void zul_clipboard_monitor_store_requested_data (ZulClipboardMonitor *monitor, guint request_id, const char *target,
                                                 GBytes *data);
ZUL_API void zul_clipboard_monitor_request_data (ZulClipboardMonitor *monitor, guint request_id, const char *target,
                                         guint requestor);
ZUL_API void zul_clipboard_monitor_set_data (ZulClipboardMonitor *monitor, const char *target, GBytes *data);

/* For subclasses. */
ZUL_API void zul_clipboard_monitor_notify_update (ZulClipboardMonitor *monitor);
ZUL_API void zul_clipboard_monitor_notify_request_data (ZulClipboardMonitor *monitor, guint request_id, const char *target);
ZUL_API void zul_clipboard_monitor_notify_data_retrieved (ZulClipboardMonitor *monitor, guint request_id, const char *target,
                                                  GBytes *data, ZulClipboardError error, guint requestor);

ZUL_API char *zul_clipboard_monitor_join_targets (const char *const *targets, guint n_targets);

G_END_DECLS

#endif /* ZUL_CLIPBOARD_MONITOR_H */
