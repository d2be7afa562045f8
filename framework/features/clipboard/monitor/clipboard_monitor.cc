// ZulClipboardMonitor: the target filters, the limits of both directions,
// local data and the signals between the platform subclass and the
// clipboard component.
#include <zul/zul-clipboard-monitor.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <zul/log.hpp>

#include "monitor/clipboard_remote_kept.hpp"
#include "monitor/clipboard_target_flags.hpp"
#include "protocol/clipboard_image_header.h"

namespace cimg = zul::features::clipboard::protocol;
using zul::features::clipboard::kTargetFlagTexts;

namespace {

constexpr const char *kCbMonitorTarget = "ZUL:clipboard-monitor";

// Ids start at 1 because GObject reserves property id 0, so slot 0 of the spec array stays null. A
// new property needs an id before CBMONITOR_N_PROPS, a spec in class_init and a case in both
// property functions.
enum {
  CBMONITOR_PROP_0,
  CBMONITOR_PROP_DISABLED_TARGETS,
  CBMONITOR_PROP_IGNORE_EVENTS_TARGETS,
  CBMONITOR_PROP_MAX_PAYLOAD_SIZE_COPY,
  CBMONITOR_PROP_MAX_PAYLOAD_SIZE_PASTE,
  CBMONITOR_PROP_MAX_TEXT_LEN_COPY,
  CBMONITOR_PROP_MAX_TEXT_LEN_PASTE,
  CBMONITOR_PROP_MAX_IMAGE_AREA_COPY,
  CBMONITOR_PROP_MAX_IMAGE_AREA_PASTE,
  CBMONITOR_PROP_CLIPBOARD_QUIRKS,
  CBMONITOR_PROP_UPDATE_TIMEOUT,
  CBMONITOR_N_PROPS,
};
// Filled once in class_init. The public setters also use these specs to announce changes that
// bypass g_object_set.
GParamSpec *cbmonitor_props[CBMONITOR_N_PROPS];

enum {
  CBMONITOR_SIGNAL_UPDATE,
  CBMONITOR_SIGNAL_DATA_RETRIEVED,
  CBMONITOR_SIGNAL_REQUEST_DATA,
  CBMONITOR_SIGNAL_LOCAL_READ_FAILED,
  CBMONITOR_SIGNAL_REMOTE_DATA_REFUSED,
  CBMONITOR_N_SIGNALS
};
guint cbmonitor_signals[CBMONITOR_N_SIGNALS];

}  // namespace

// Kept on the C++ heap because GObject hands out private memory as zeroed bytes and runs no
// constructors, which the sets and the optional need. It is created in instance init and deleted
// in finalize, so it outlives dispose.
struct ClipboardMonitorState {
  // Derived from `disabled_targets` on each change and never set alone. Names the class itself
  // bars go into `disabled` and not into these flags.
  guint32 disabled_flags = 0;
  char **disabled_targets = nullptr;
  // Lower-case names, from the class's own list and from the property together. A lookup must
  // lower its key first or it will miss.
  std::set<std::string> disabled;
  // Kept as set, for reading back.
  char **ignore_targets = nullptr;
  // Names in the case they were given in, compared exactly, unlike `disabled`.
  std::set<std::string> ignore;
  // The payload limits are in bytes: 20 * 1024 * 1024 = 20971520. The limit properties are set
  // during construction, so the defaults in their specs replace these initial values; change both
  // together.
  gint max_payload_size_copy = 20971520;
  gint max_payload_size_paste = 20971520;
  gint max_text_len_copy = -1;
  gint max_text_len_paste = -1;
  gint max_image_area_copy = -1;
  gint max_image_area_paste = -1;
  ZulClipboardQuirks quirks = ZUL_CLIPBOARD_QUIRK_ALLOW_HTML_WHEN_RTF_AVAILABLE;
  guint update_timeout = 100;
  // A non-null target is what marks the clipboard as holding local data. `local_data` may still be
  // null then, when set_data was called without a buffer.
  char *local_target = nullptr;
  GBytes *local_data = nullptr;
  // The last remote reply refused for its size: a paste asks for each
  // local type of a format in turn, and the person is told once.
  std::optional<std::pair<guint, std::string>> refused_reply;
};

// Holds just the pointer, since plain C memory is all that GObject clears and frees by itself.
typedef struct {
  ClipboardMonitorState *state;
} ZulClipboardMonitorPrivate;

// Being abstract, the type cannot be created directly: a subclass supplies the platform calls
// through the class structure. The macro also defines the private-data accessor and the parent
// class pointer used below.
G_DEFINE_ABSTRACT_TYPE_WITH_PRIVATE(ZulClipboardMonitor, zul_clipboard_monitor, G_TYPE_OBJECT)

namespace {

// Valid from instance init until finalize. The reference must not be kept past the object's life.
ClipboardMonitorState &cbmonitor_priv(ZulClipboardMonitor *self) {
  return *static_cast<ZulClipboardMonitorPrivate *>(zul_clipboard_monitor_get_instance_private(self))->state;
}

// Changes ASCII letters alone, whatever the locale, so a name compares the same on each machine.
// `s` must not be null.
std::string cbmonitor_lower(const char *s) {
  char *l = g_ascii_strdown(s, -1);
  std::string out(l);
  g_free(l);
  return out;
}

// The prefix test is case-sensitive: "ZUL/text" does not match and is treated as a raw name.
bool cbmonitor_is_protocol(const char *target) { return g_str_has_prefix(target, "zul/"); }

// The 255th character still passes and the 256th fails, and an empty name is refused. Bytes from
// 0x80 up fail whether char is signed (negative, so below 0x20) or unsigned (above 0x7e). Spaces
// are accepted.
bool cbmonitor_raw_name_valid(const char *name) {
  std::size_t n = 0;
  for (const char *c = name; *c != '\0'; ++c, ++n)
    if (n >= 255 || *c < 0x20 || *c > 0x7e) return false;
  return n > 0;
}

// Gives 0 for a name the table lacks. Callers can OR that in without effect, or test it to
// recognise an unknown target.
guint32 cbmonitor_flag_of(const std::string &name) { return kTargetFlagTexts.parse(name).value_or(0); }

std::string cbmonitor_join(const std::vector<std::string> &names) {
  std::string out;
  for (const std::string &n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// Rebuilds the flags and the name set from nothing, so a name taken off the list is allowed again
// at once. The property is set during construction, even to null, so this also runs for each new
// object and loads the class's own list, which the subclass must therefore have set in its class
// init.
void cbmonitor_update_targets_filter(ZulClipboardMonitor *self) {
  ClipboardMonitorState &p = cbmonitor_priv(self);
  p.disabled_flags = 0;
  p.disabled.clear();
  if (const char *const *builtin = ZUL_CLIPBOARD_MONITOR_GET_CLASS(self)->builtin_disabled_targets)
    for (; *builtin != nullptr; ++builtin) p.disabled.insert(cbmonitor_lower(*builtin));
  // A null list still leaves the class's own names in force, as they were added above.
  if (p.disabled_targets == nullptr) {
    ZUL_LOG_DEBUG(kCbMonitorTarget, "disabled-targets = none");
    return;
  }
  char *joined = zul_clipboard_monitor_join_targets(p.disabled_targets, g_strv_length(p.disabled_targets));
  ZUL_LOG_INFO(kCbMonitorTarget, "disabled-targets = {}", joined);
  g_free(joined);
  // Each name goes into the set, and a name the table knows also sets its flag. A raw name such as
  // "Text/HTML" is stored as "text/html" and adds no flag.
  for (char **t = p.disabled_targets; *t != nullptr; ++t) {
    const std::string lower = cbmonitor_lower(*t);
    p.disabled.insert(lower);
    // This one name stands for all raw targets. Its flag is tested for any name without the "zul/"
    // prefix, so single raw names need not be listed.
    if (lower == "zul/raw")
      p.disabled_flags |= ZUL_CLIPBOARD_TARGET_RAW;
    else
      p.disabled_flags |= cbmonitor_flag_of(lower);
  }
}

// Keeps two forms of the list: the array for reading the property back and the set for lookups.
// Both are replaced together so that they cannot disagree.
void cbmonitor_set_ignore_targets(ZulClipboardMonitor *self, const char *const *targets) {
  ClipboardMonitorState &p = cbmonitor_priv(self);
  p.ignore.clear();
  g_strfreev(p.ignore_targets);
  // g_strdupv returns null for null, so an unset list reads back as null and not as an empty
  // array.
  p.ignore_targets = g_strdupv(const_cast<char **>(targets));
  if (targets == nullptr) {
    ZUL_LOG_DEBUG(kCbMonitorTarget, "ignore-updates-targets = none");
    return;
  }
  for (const char *const *t = targets; *t != nullptr; ++t) p.ignore.insert(*t);
  char *joined = zul_clipboard_monitor_join_targets(targets, g_strv_length(const_cast<char **>(targets)));
  ZUL_LOG_INFO(kCbMonitorTarget, "ignore-updates-targets = {}", joined);
  g_free(joined);
}

// What the person is told when a copy is refused for its size: `what` the
// copied thing, `size` its measure (empty when unknown: a local copy is read
// only up to one byte past the limit) and `limit` the one it passed, both as
// the person reads them.
std::string cbmonitor_refused_text(bool copy, const char *what, const std::string &size, const std::string &limit) {
  // With an unknown size and a limit of "21.0 MB" this gives "more than the 21.0 MB". With a size
  // of "30.0 MB" it gives "30.0 MB, more than the 21.0 MB". Both forms must fit the two sentences
  // below, which continue straight after the limit.
  const std::string measure = size.empty() ? fmt::format("more than the {}", limit)
                                           : fmt::format("{}, more than the {}", size, limit);
  if (copy)
    return fmt::format("The {} you copied is {} a copy to the remote session may be, so the remote session's "
                       "clipboard was not changed. Copy a smaller part of it, or move it as a file.",
                       what, measure);
  return fmt::format("The {} copied in the remote session is {} this computer takes from it, so it was not pasted. "
                     "Copy a smaller part of it there, or move it as a file.",
                     what, measure);
}

std::string cbmonitor_format_size(std::uint64_t bytes) {
  char *text = g_format_size(bytes);
  std::string out = text;
  g_free(text);
  return out;
}

// The data that may pass in one direction: the same buffer, a view of its
// start (text cut to its limit) or null when refused. `refused`, when
// given, gets what the person is told of a refusal for the data's size.
GBytes *cbmonitor_filter_data(ZulClipboardMonitor *self, const char *target, GBytes *data, bool copy,
                              std::string *refused = nullptr) {
  // `copy` selects one of two independent sets of limits: true for data leaving this computer,
  // false for data coming from the remote session. Passing the wrong direction would apply the
  // other side's limits and word the message for the wrong place.
  ClipboardMonitorState &p = cbmonitor_priv(self);
  const char *direction = copy ? "copy" : "paste";
  const gint max_payload = copy ? p.max_payload_size_copy : p.max_payload_size_paste;
  const gint max_text = copy ? p.max_text_len_copy : p.max_text_len_paste;
  const gint max_area = copy ? p.max_image_area_copy : p.max_image_area_paste;
  gsize size = 0;
  const auto *bytes = static_cast<const std::uint8_t *>(g_bytes_get_data(data, &size));
  // The decision is made apart from this class: the verdict says what to do, and the code below
  // turns it into a log line, a message and a buffer. A null target is passed as an empty string,
  // since a string cannot be built from null.
  const cimg::DataVerdict v =
      cimg::filter_data(target != nullptr ? target : "", std::span(bytes, size), cimg::DataLimits{max_payload, max_text, max_area});
  const std::string t = target != nullptr ? target : "";
  // The word put into the person's message. Anything other than plain text or an image, such as a
  // raw format, is called "content".
  const char *what = t == "zul/text" ? "text" : t == "zul/image" ? "picture" : "content";
  // `refused` is filled in the three cases that concern size. An empty or unreadable image also
  // returns null but leaves `refused` untouched, so a caller can tell by an empty string that
  // there is nothing to show the person.
  switch (v.kind) {
    case cimg::DataVerdictKind::PayloadTooLarge:
      ZUL_LOG_INFO(kCbMonitorTarget, "Clipboard '{}' data of {} bytes exceeds max-payload-size-{}={}", target, size,
                   direction, max_payload);
      // The limit can be cast to unsigned because the property's minimum is 0. For a copy the size
      // is left out of the message, though the log line above still has the number of bytes read.
      if (refused != nullptr)
        *refused = cbmonitor_refused_text(copy, what, copy ? std::string() : cbmonitor_format_size(size),
                                          cbmonitor_format_size(static_cast<std::uint64_t>(max_payload)));
      return nullptr;
    case cimg::DataVerdictKind::TextRefused:
      ZUL_LOG_INFO(kCbMonitorTarget, "Clipboard text exceeds max-text-len-{}={}", direction, max_text);
      if (refused != nullptr)
        *refused = cbmonitor_refused_text(copy, what, std::string(), fmt::format("{} characters", max_text));
      return nullptr;
    case cimg::DataVerdictKind::EmptyImage:
      if (v.png)
        g_critical("parse_image_png_header: assertion 'buffer_size > 0' failed");
      else
        g_critical("parse_image_emf_header: assertion 'buffer_size > 0' failed");
      ZUL_LOG_WARN(kCbMonitorTarget, "Unable to parse {} header", v.png ? "PNG" : "EMF");
      return nullptr;
    case cimg::DataVerdictKind::ImageUnreadable:
      if (v.emf_signature_bad) ZUL_LOG_WARN(kCbMonitorTarget, "Invalid EMF signature\n");
      ZUL_LOG_WARN(kCbMonitorTarget, "Unable to parse {} header", v.png ? "PNG" : "EMF");
      return nullptr;
    case cimg::DataVerdictKind::ImageTooLarge:
      ZUL_LOG_INFO(kCbMonitorTarget, "Clipboard {} of {}x{} pixels exceeds max-image-area-{}={}", v.png ? "PNG" : "EMF",
                   v.size.width, v.size.height, direction, max_area);
      if (refused != nullptr)
        *refused = cbmonitor_refused_text(copy, what, fmt::format("{} × {} pixels", v.size.width, v.size.height),
                                          fmt::format("{} pixels", max_area));
      return nullptr;
    case cimg::DataVerdictKind::Pass: break;
  }
  // The limit counts characters but the cut is made in bytes, at `v.keep`. The result is a view
  // that holds a reference to `data`, so no text is copied and the original buffer stays alive as
  // long as the view.
  if (v.truncated) {
    ZUL_LOG_DEBUG(kCbMonitorTarget, "Truncating text of {} characters to max-text-len-{}={}", v.text_chars, direction,
                  max_text);
    return g_bytes_new_from_bytes(data, 0, v.keep);
  }
  // Takes a new reference so that a whole buffer and a cut view are owned alike: the caller must
  // unref any non-null result.
  return g_bytes_ref(data);
}

// Forgets what set_data stored, so that later requests go out by signal again. The early return
// keeps the log quiet when there is nothing to drop.
void cbmonitor_drop_local_data(ZulClipboardMonitor *self) {
  ClipboardMonitorState &p = cbmonitor_priv(self);
  if (p.local_target == nullptr && p.local_data == nullptr) return;
  ZUL_LOG_DEBUG(kCbMonitorTarget, "Clearing local clipboard data");
  g_clear_pointer(&p.local_target, g_free);
  g_clear_pointer(&p.local_data, g_bytes_unref);
}

// GObject announces a property set this way by itself, so there is no notify call here; the public
// setters have to make their own.
void cbmonitor_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  ZulClipboardMonitor *self = ZUL_CLIPBOARD_MONITOR(object);
  ClipboardMonitorState &p = cbmonitor_priv(self);
  switch (id) {
    case CBMONITOR_PROP_DISABLED_TARGETS:
      g_strfreev(p.disabled_targets);
      p.disabled_targets = static_cast<char **>(g_value_dup_boxed(value));
      // Must follow the replacement above, since the filter is built from the stored list.
      cbmonitor_update_targets_filter(self);
      return;
    case CBMONITOR_PROP_IGNORE_EVENTS_TARGETS:
      cbmonitor_set_ignore_targets(self, static_cast<const char *const *>(g_value_get_boxed(value)));
      return;
    // The size, text and image limits are construct-only, so these cases run while the object is
    // being built and the limits then stay fixed for its life.
    case CBMONITOR_PROP_MAX_PAYLOAD_SIZE_COPY: p.max_payload_size_copy = g_value_get_int(value); return;
    case CBMONITOR_PROP_MAX_PAYLOAD_SIZE_PASTE: p.max_payload_size_paste = g_value_get_int(value); return;
    case CBMONITOR_PROP_MAX_TEXT_LEN_COPY: p.max_text_len_copy = g_value_get_int(value); return;
    case CBMONITOR_PROP_MAX_TEXT_LEN_PASTE: p.max_text_len_paste = g_value_get_int(value); return;
    case CBMONITOR_PROP_MAX_IMAGE_AREA_COPY: p.max_image_area_copy = g_value_get_int(value); return;
    case CBMONITOR_PROP_MAX_IMAGE_AREA_PASTE: p.max_image_area_paste = g_value_get_int(value); return;
    // Construct-only as a property too, but zul_clipboard_monitor_set_quirks can still change it
    // later.
    case CBMONITOR_PROP_CLIPBOARD_QUIRKS: p.quirks = static_cast<ZulClipboardQuirks>(g_value_get_flags(value)); return;
    case CBMONITOR_PROP_UPDATE_TIMEOUT: p.update_timeout = g_value_get_uint(value); return;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void cbmonitor_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  ClipboardMonitorState &p = cbmonitor_priv(ZUL_CLIPBOARD_MONITOR(object));
  switch (id) {
    // g_value_set_boxed copies the array, so the reader gets its own list and a null list reads
    // back as null.
    case CBMONITOR_PROP_DISABLED_TARGETS: g_value_set_boxed(value, p.disabled_targets); return;
    case CBMONITOR_PROP_IGNORE_EVENTS_TARGETS: g_value_set_boxed(value, p.ignore_targets); return;
    case CBMONITOR_PROP_MAX_PAYLOAD_SIZE_COPY: g_value_set_int(value, p.max_payload_size_copy); return;
    case CBMONITOR_PROP_MAX_PAYLOAD_SIZE_PASTE: g_value_set_int(value, p.max_payload_size_paste); return;
    case CBMONITOR_PROP_MAX_TEXT_LEN_COPY: g_value_set_int(value, p.max_text_len_copy); return;
    case CBMONITOR_PROP_MAX_TEXT_LEN_PASTE: g_value_set_int(value, p.max_text_len_paste); return;
    case CBMONITOR_PROP_MAX_IMAGE_AREA_COPY: g_value_set_int(value, p.max_image_area_copy); return;
    case CBMONITOR_PROP_MAX_IMAGE_AREA_PASTE: g_value_set_int(value, p.max_image_area_paste); return;
    case CBMONITOR_PROP_CLIPBOARD_QUIRKS: g_value_set_flags(value, p.quirks); return;
    case CBMONITOR_PROP_UPDATE_TIMEOUT: g_value_set_uint(value, p.update_timeout); return;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// GObject may run dispose more than once, so each pointer is cleared as it is freed. The state
// object itself is left alone, because methods can still be called on the instance between dispose
// and finalize.
void cbmonitor_dispose(GObject *object) {
  ClipboardMonitorState &p = cbmonitor_priv(ZUL_CLIPBOARD_MONITOR(object));
  g_clear_pointer(&p.disabled_targets, g_strfreev);
  g_clear_pointer(&p.ignore_targets, g_strfreev);
  p.disabled.clear();
  p.ignore.clear();
  g_clear_pointer(&p.local_target, g_free);
  g_clear_pointer(&p.local_data, g_bytes_unref);
  G_OBJECT_CLASS(zul_clipboard_monitor_parent_class)->dispose(object);
}

// The state goes before the parent's finalize, as cbmonitor_priv still needs the instance to find
// it. Nothing may use the state after this.
void cbmonitor_finalize(GObject *object) {
  delete &cbmonitor_priv(ZUL_CLIPBOARD_MONITOR(object));
  G_OBJECT_CLASS(zul_clipboard_monitor_parent_class)->finalize(object);
}

// Default handler for "update". The signal runs its default handler last, so this line is logged
// after the handlers connected the ordinary way.
void cbmonitor_update_detected(ZulClipboardMonitor *self) {
  ZUL_LOG_INFO(kCbMonitorTarget, "Clipboard update detected (id: {})", zul_clipboard_monitor_get_update_id(self));
}

// The parameters must match the types and order given for "data-retrieved" in class_init, as the
// compiler cannot check a G_CALLBACK cast. The error arrives as an int because enum values are
// passed that way.
void cbmonitor_data_retrieved(ZulClipboardMonitor *, guint request_id, const char *target, GBytes *, int error,
                            guint requestor) {
  ZUL_LOG_DEBUG(kCbMonitorTarget, "Clipboard data '{}' retrieved for requestor {} (request ID: {}, error-code {})",
                target != nullptr ? target : "", requestor, request_id, error);
}

void cbmonitor_request_data_real(ZulClipboardMonitor *, guint request_id, const char *target) {
  ZUL_LOG_DEBUG(kCbMonitorTarget, "Clipboard data '{}' requested (request ID: {})", target != nullptr ? target : "",
                request_id);
}

// G_PARAM_STATIC_STRINGS makes GObject keep the pointers without copying, so `name` and `nick`
// must be literals or live as long as the program. The default must lie between `min` and G_MAXINT
// or the spec is rejected.
GParamSpec *cbmonitor_int_prop(const char *name, const char *nick, gint min, gint def, bool construct_only) {
  return g_param_spec_int(name, nick, nick, min, G_MAXINT, def,
                          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                   (construct_only ? G_PARAM_CONSTRUCT_ONLY : G_PARAM_CONSTRUCT)));
}

}  // namespace

// The returned text is static and must not be freed. A value outside the table gives "Unknown".
const char *zul_clipboard_error_to_string(ZulClipboardError error) {
  static constexpr auto kErrorTexts = zul::enum_texts<ZulClipboardError>({
      {ZUL_CLIPBOARD_ERROR_NONE, "None"},
      {ZUL_CLIPBOARD_ERROR_GENERIC, "Generic error"},
      {ZUL_CLIPBOARD_ERROR_EMPTY_CLIPBOARD, "Clipboard is empty"},
      {ZUL_CLIPBOARD_ERROR_CONVERSION_ERROR, "Conversion error"},
      {ZUL_CLIPBOARD_ERROR_DATA_EXCEEDS_LIMIT, "Data exceeds limit"},
  });
  // Checked at build time against the range of codes. A code added after the last one needs a row
  // in the table and a new upper bound here.
  static_assert(kErrorTexts.covers(ZUL_CLIPBOARD_ERROR_NONE, ZUL_CLIPBOARD_ERROR_DATA_EXCEEDS_LIMIT));
  return kErrorTexts.c_str(error, "Unknown");
}

// Takes a single flag, not a mask. Zero and the raw flag have no one target name, so they give
// null without a warning, while another value missing from the table is also logged.
const char *zul_clipboard_flag_to_target(guint32 flag) {
  if (flag == 0 || flag == ZUL_CLIPBOARD_TARGET_RAW) return nullptr;
  if (const char *target = kTargetFlagTexts.c_str(flag, nullptr)) return target;
  ZUL_LOG_WARN(kCbMonitorTarget, "Target flag {:x} is not supported", flag);
  return nullptr;
}

static void zul_clipboard_monitor_class_init(ZulClipboardMonitorClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = cbmonitor_set_property;
  object_class->get_property = cbmonitor_get_property;
  object_class->dispose = cbmonitor_dispose;
  object_class->finalize = cbmonitor_finalize;
  // The one class function given a default here. The others may stay null in a subclass, which is
  // why the functions below test each of them before the call. A subclass that replaces this one
  // can still call the shared version by name.
  klass->set_targets = zul_clipboard_monitor_set_targets_real;
  // Registers the error enum's type before the "data-retrieved" signal names it as a parameter
  // type.
  g_type_ensure(ZUL_TYPE_CLIPBOARD_ERROR);

  // Construct properties are set on each new object, with their defaults if the caller gives none.
  // That first set is what builds the target filter.
  const auto rw_construct = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS);
  cbmonitor_props[CBMONITOR_PROP_DISABLED_TARGETS] =
      g_param_spec_boxed("disabled-targets", "disabled targets", "disabled targets", G_TYPE_STRV, rw_construct);
  cbmonitor_props[CBMONITOR_PROP_IGNORE_EVENTS_TARGETS] = g_param_spec_boxed(
      "ignore-events-targets", "ignore events targets", "ignore events targets", G_TYPE_STRV, rw_construct);
  cbmonitor_props[CBMONITOR_PROP_MAX_PAYLOAD_SIZE_COPY] =
      cbmonitor_int_prop("max-payload-size-copy", "max payload size copy", 0, 20971520, true);
  cbmonitor_props[CBMONITOR_PROP_MAX_PAYLOAD_SIZE_PASTE] =
      cbmonitor_int_prop("max-payload-size-paste", "max payload size paste", 0, 20971520, true);
  cbmonitor_props[CBMONITOR_PROP_MAX_TEXT_LEN_COPY] = cbmonitor_int_prop("max-text-len-copy", "max text len copy", -1, -1, true);
  cbmonitor_props[CBMONITOR_PROP_MAX_TEXT_LEN_PASTE] =
      cbmonitor_int_prop("max-text-len-paste", "max text len paste", -1, -1, true);
  cbmonitor_props[CBMONITOR_PROP_MAX_IMAGE_AREA_COPY] =
      cbmonitor_int_prop("max-image-area-copy", "max image area copy", -1, -1, true);
  cbmonitor_props[CBMONITOR_PROP_MAX_IMAGE_AREA_PASTE] =
      cbmonitor_int_prop("max-image-area-paste", "max image area paste", -1, -1, true);
  cbmonitor_props[CBMONITOR_PROP_CLIPBOARD_QUIRKS] = g_param_spec_flags(
      "clipboard-quirks", "clipboard-quirks", "clipboard-quirks", zul_clipboard_quirks_get_type(),
      ZUL_CLIPBOARD_QUIRK_ALLOW_HTML_WHEN_RTF_AVAILABLE,
      static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS));
  // The minimum of 1 means a valid monitor never has a timeout of 0 through the property, so the
  // getter's 0 stands out as a failed check.
  cbmonitor_props[CBMONITOR_PROP_UPDATE_TIMEOUT] =
      g_param_spec_uint("update-timeout", "update timeout", "update timeout", 1, G_MAXINT, 100, rw_construct);
  g_object_class_install_properties(object_class, CBMONITOR_N_PROPS, cbmonitor_props);

  const GType type = G_TYPE_FROM_CLASS(klass);
  cbmonitor_signals[CBMONITOR_SIGNAL_UPDATE] =
      g_signal_new_class_handler("update", type, G_SIGNAL_RUN_LAST, G_CALLBACK(cbmonitor_update_detected), nullptr,
                                 nullptr, nullptr, G_TYPE_NONE, 0);
  // The order here is the handler's order: request id, target, data, error, requestor. The data
  // may be null, so handlers must look at the error and not assume a buffer.
  cbmonitor_signals[CBMONITOR_SIGNAL_DATA_RETRIEVED] = g_signal_new_class_handler(
      "data-retrieved", type, G_SIGNAL_RUN_LAST, G_CALLBACK(cbmonitor_data_retrieved), nullptr, nullptr, nullptr,
      G_TYPE_NONE, 5, G_TYPE_UINT, G_TYPE_STRING, G_TYPE_BYTES, ZUL_TYPE_CLIPBOARD_ERROR, G_TYPE_UINT);
  cbmonitor_signals[CBMONITOR_SIGNAL_REQUEST_DATA] =
      g_signal_new_class_handler("request-data", type, G_SIGNAL_RUN_LAST, G_CALLBACK(cbmonitor_request_data_real),
                                 nullptr, nullptr, nullptr, G_TYPE_NONE, 2, G_TYPE_UINT, G_TYPE_STRING);
  // A local copy could not be read to its end (its owner stopped
  // answering): what the person is told.
  cbmonitor_signals[CBMONITOR_SIGNAL_LOCAL_READ_FAILED] =
      g_signal_new("local-read-failed", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 1,
                   G_TYPE_STRING);
  // What the remote copied was refused for its size as a local program
  // pasted it: what the person is told.
  cbmonitor_signals[CBMONITOR_SIGNAL_REMOTE_DATA_REFUSED] =
      g_signal_new("remote-data-refused", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 1,
                   G_TYPE_STRING);
}

// Instance init runs before the construct properties are set, and their setters already use the
// state, so it has to be created here.
static void zul_clipboard_monitor_init(ZulClipboardMonitor *self) {
  static_cast<ZulClipboardMonitorPrivate *>(zul_clipboard_monitor_get_instance_private(self))->state =
      new ClipboardMonitorState();
}

// Creates the Cocoa subclass, as the abstract type cannot be instantiated. The caller owns the
// returned reference.
ZulClipboardMonitor *zul_clipboard_monitor_new(void) {
  return ZUL_CLIPBOARD_MONITOR(g_object_new(ZUL_TYPE_COCOA_CLIPBOARD_MONITOR, nullptr));
}

// The array still belongs to the monitor and is freed when the list is next set or the object is
// disposed. A caller that keeps it longer must copy it.
const char *const *zul_clipboard_monitor_get_disabled_targets(ZulClipboardMonitor *monitor) {
  g_return_val_if_fail(ZUL_IS_CLIPBOARD_MONITOR(monitor), nullptr);
  return cbmonitor_priv(monitor).disabled_targets;
}

void zul_clipboard_monitor_set_disabled_targets(ZulClipboardMonitor *self, const char *const *targets,
                                                guint n_targets) {
  g_return_if_fail(ZUL_IS_CLIPBOARD_MONITOR(self));
  ClipboardMonitorState &p = cbmonitor_priv(self);
  g_strfreev(p.disabled_targets);
  // One extra zeroed slot ends the list with null, which g_strv_length and the filter loop rely
  // on. With `n_targets` 0 the result is an empty list, not null.
  p.disabled_targets = g_new0(char *, n_targets + 1);
  for (guint i = 0; i < n_targets; ++i) p.disabled_targets[i] = g_strdup(targets[i]);
  cbmonitor_update_targets_filter(self);
  g_object_notify_by_pspec(G_OBJECT(self), cbmonitor_props[CBMONITOR_PROP_DISABLED_TARGETS]);
}

// A failed check returns all bits set, so the caller sees each target as disabled and not as
// allowed.
guint32 zul_clipboard_monitor_get_disabled_flags(ZulClipboardMonitor *monitor) {
  g_return_val_if_fail(ZUL_IS_CLIPBOARD_MONITOR(monitor), 0xFFFFFFFFu);
  return cbmonitor_priv(monitor).disabled_flags;
}

// With "zul/raw" disabled, "text/html" is refused by its missing prefix before any lookup. With
// "TEXT/HTML" disabled instead, "text/html" is refused by the set, as both sides are lowered. This
// check also honours the names the class itself bars.
gboolean zul_clipboard_monitor_is_target_allowed(ZulClipboardMonitor *monitor, const char *target) {
  g_return_val_if_fail(ZUL_IS_CLIPBOARD_MONITOR(monitor), FALSE);
  g_return_val_if_fail(target != nullptr, FALSE);
  ClipboardMonitorState &p = cbmonitor_priv(monitor);
  if ((p.disabled_flags & ZUL_CLIPBOARD_TARGET_RAW) != 0 && !cbmonitor_is_protocol(target)) return FALSE;
  return p.disabled.count(cbmonitor_lower(target)) == 0;
}

guint zul_clipboard_monitor_get_update_timeout(ZulClipboardMonitor *monitor) {
  g_return_val_if_fail(ZUL_IS_CLIPBOARD_MONITOR(monitor), 0);
  return cbmonitor_priv(monitor).update_timeout;
}

ZulClipboardQuirks zul_clipboard_monitor_get_quirks(ZulClipboardMonitor *monitor) {
  g_return_val_if_fail(ZUL_IS_CLIPBOARD_MONITOR(monitor), ZUL_CLIPBOARD_QUIRK_NONE);
  return cbmonitor_priv(monitor).quirks;
}

void zul_clipboard_monitor_set_quirks(ZulClipboardMonitor *monitor, ZulClipboardQuirks quirks) {
  g_return_if_fail(ZUL_IS_CLIPBOARD_MONITOR(monitor));
  ClipboardMonitorState &p = cbmonitor_priv(monitor);
  // An unchanged value raises no notification. A changed one affects the next call that sets
  // targets; what is already on the clipboard is not worked out again.
  if (p.quirks == quirks) return;
  p.quirks = quirks;
  g_object_notify_by_pspec(G_OBJECT(monitor), cbmonitor_props[CBMONITOR_PROP_CLIPBOARD_QUIRKS]);
}

guint32 zul_clipboard_monitor_get_update_id(ZulClipboardMonitor *monitor) {
  g_return_val_if_fail(ZUL_IS_CLIPBOARD_MONITOR(monitor), 0);
  auto *klass = ZUL_CLIPBOARD_MONITOR_GET_CLASS(monitor);
  // A subclass without its own counter reports 0.
  return klass->get_update_id != nullptr ? klass->get_update_id(monitor) : 0;
}

// FALSE tells the caller to ignore this clipboard update. TRUE with empty lists is a valid answer
// and means that no targets were found. The caller owns the lists and frees them with g_strfreev.
gboolean zul_clipboard_monitor_get_targets(ZulClipboardMonitor *monitor, char ***targets_zul, guint *n_targets_zul,
                                           char ***targets_raw, guint *n_targets_raw) {
  g_return_val_if_fail(ZUL_IS_CLIPBOARD_MONITOR(monitor), FALSE);
  g_return_val_if_fail(targets_zul != nullptr, FALSE);
  g_return_val_if_fail(n_targets_zul != nullptr, FALSE);
  // The raw list is optional and is switched off by a null count. Asking for the count without a
  // place for the names is an error.
  g_return_val_if_fail(n_targets_raw == nullptr || targets_raw != nullptr, FALSE);
  *targets_zul = nullptr;
  *n_targets_zul = 0;
  if (n_targets_raw != nullptr) {
    *targets_raw = nullptr;
    *n_targets_raw = 0;
  }
  auto *klass = ZUL_CLIPBOARD_MONITOR_GET_CLASS(monitor);
  if (klass->get_targets == nullptr) return TRUE;
  // `targets_raw` is passed as null when no count was asked for, so the subclass sees either both
  // raw outputs or neither.
  klass->get_targets(monitor, targets_zul, n_targets_zul, n_targets_raw != nullptr ? targets_raw : nullptr,
                     n_targets_raw);
  // Ignored names are looked for in the raw list alone, so a caller that does not ask for it gets
  // no ignore check.
  if (n_targets_raw == nullptr || *targets_raw == nullptr) return TRUE;
  const auto &ignore = cbmonitor_priv(monitor).ignore;
  // One ignored name discards the whole update, not just that target. Both lists are freed and the
  // counts zeroed, so the caller has nothing to clean up after FALSE.
  for (guint i = 0; i < *n_targets_raw; ++i) {
    if (ignore.count((*targets_raw)[i]) == 0) continue;
    ZUL_LOG_INFO(kCbMonitorTarget, "Detected '{}' in ignored-update-event-targets", (*targets_raw)[i]);
    g_clear_pointer(targets_zul, g_strfreev);
    g_clear_pointer(targets_raw, g_strfreev);
    *n_targets_zul = 0;
    *n_targets_raw = 0;
    return FALSE;
  }
  return TRUE;
}

gboolean zul_clipboard_monitor_targets_known(ZulClipboardMonitor *monitor) {
  g_return_val_if_fail(ZUL_IS_CLIPBOARD_MONITOR(monitor), TRUE);
  auto *klass = ZUL_CLIPBOARD_MONITOR_GET_CLASS(monitor);
  // A subclass without this function is taken to know its targets at all times.
  return klass->targets_known == nullptr || klass->targets_known(monitor);
}

void zul_clipboard_monitor_set_targets(ZulClipboardMonitor *monitor, guint n_targets, const char *const *targets) {
  g_return_if_fail(ZUL_IS_CLIPBOARD_MONITOR(monitor));
  // Local data must go before the new targets are set, or notify_request_data would go on
  // answering from the old buffer. It is dropped even if the call below then ignores the new
  // targets.
  cbmonitor_drop_local_data(monitor);
  ZUL_CLIPBOARD_MONITOR_GET_CLASS(monitor)->set_targets(monitor, n_targets, targets);
}

void zul_clipboard_monitor_set_targets_real(ZulClipboardMonitor *monitor, guint n_targets,
                                            const char *const *targets) {
  g_return_if_fail(ZUL_IS_CLIPBOARD_MONITOR(monitor));
  ClipboardMonitorState &p = cbmonitor_priv(monitor);
  auto *klass = ZUL_CLIPBOARD_MONITOR_GET_CLASS(monitor);
  // An empty request clears the clipboard. The subclass gets a list holding just the null
  // terminator, so it can walk it without a null test.
  if (n_targets == 0) {
    ZUL_LOG_INFO(kCbMonitorTarget, "Clearing clipboard");
    if (klass->set_parsed_targets != nullptr) {
      const char *none[] = {nullptr};
      klass->set_parsed_targets(monitor, 0, none);
    }
    return;
  }
  // Targets with the "zul/" prefix become bits in `flags`. Raw names are collected one by one, and
  // together they set the single raw bit.
  guint32 flags = 0;
  std::vector<std::string> raw, skipped;
  for (guint i = 0; i < n_targets; ++i) {
    const char *t = targets[i];
    if (!cbmonitor_is_protocol(t)) {
      // Raw names come from the server and become native type names here:
      // only printable ASCII of at most 255 bytes is taken (and only
      // counted in the log, not written there).
      if (!cbmonitor_raw_name_valid(t)) {
        skipped.emplace_back("(invalid name)");
        continue;
      }
      // Tested before the disabled check, and it ends the whole call: the subclass is never told,
      // so the native clipboard keeps its contents. A disabled name, by contrast, loses just that
      // one target.
      if (p.ignore.count(t) != 0) {
        ZUL_LOG_INFO(kCbMonitorTarget, "Setting targets ignored: detected '{}' in ignored-update-event-targets", t);
        return;
      }
      if ((p.disabled_flags & ZUL_CLIPBOARD_TARGET_RAW) != 0 || p.disabled.count(cbmonitor_lower(t)) != 0) {
        skipped.emplace_back(t);
      } else {
        raw.emplace_back(t);
        flags |= ZUL_CLIPBOARD_TARGET_RAW;
      }
      continue;
    }
    // An unknown protocol name gives 0 and is skipped, as is one whose bit is disabled. For
    // example, {"zul/text", "zul/unknown"} with nothing disabled sets the text bit and logs 1/2
    // skipped, if the table lacks the second name.
    const guint32 flag = cbmonitor_flag_of(t);
    if (flag == 0 || (p.disabled_flags & flag) != 0)
      skipped.emplace_back(t);
    else
      flags |= flag;
  }
  // Done after the loop because the two formats may come in either order. Without the quirk, HTML
  // gives way to RTF when both are offered, while HTML alone is kept.
  if ((flags & ZUL_CLIPBOARD_TARGET_RTF) != 0 && (flags & ZUL_CLIPBOARD_TARGET_HTML) != 0 &&
      (p.quirks & ZUL_CLIPBOARD_QUIRK_ALLOW_HTML_WHEN_RTF_AVAILABLE) == 0) {
    flags &= ~guint32{ZUL_CLIPBOARD_TARGET_HTML};
    // The asterisk tells this case in the log from HTML that was disabled.
    skipped.emplace_back("zul/html*");
  }
  if (!skipped.empty())
    ZUL_LOG_INFO(kCbMonitorTarget, "Skipped {}/{} targets: {}", skipped.size(), n_targets, cbmonitor_join(skipped));
  // These pointers borrow from the strings in `raw`, so `raw` must not change until the subclass
  // call is over. The subclass must copy any name it wants to keep.
  std::vector<const char *> raw_c;
  for (const std::string &r : raw) raw_c.push_back(r.c_str());
  raw_c.push_back(nullptr);
  // Also called when all targets were skipped. The flags are then 0 and the old contents are
  // cleared instead of being left in place.
  if (klass->set_parsed_targets != nullptr) klass->set_parsed_targets(monitor, flags, raw_c.data());
  // Read after the targets are set, so that the log shows the id the clipboard has as a result of
  // this change.
  const guint32 id = zul_clipboard_monitor_get_update_id(monitor);
  std::vector<std::string> names;
  for (const auto &f : kTargetFlagTexts)
    if ((flags & f.value) != 0) names.emplace_back(f.text);
  if (flags == 0)
    ZUL_LOG_INFO(kCbMonitorTarget, "Clearing clipboard (update id: {})", id);
  else if (!raw.empty() && !names.empty())
    ZUL_LOG_INFO(kCbMonitorTarget, "Setting zul + raw clipboard targets (update id: {}): {}, {}", id, cbmonitor_join(names),
                 cbmonitor_join(raw));
  else if (!raw.empty())
    ZUL_LOG_INFO(kCbMonitorTarget, "Setting raw clipboard targets (update id: {}): {}", id, cbmonitor_join(raw));
  else
    ZUL_LOG_INFO(kCbMonitorTarget, "Setting zul clipboard targets (update id: {}): {}", id, cbmonitor_join(names));
}

void zul_clipboard_monitor_store_requested_data(ZulClipboardMonitor *monitor, guint request_id, const char *target,
                                                GBytes *data) {
  g_return_if_fail(ZUL_IS_CLIPBOARD_MONITOR(monitor));
  std::string refused;
  // Data from the remote side is held to the paste limits. Missing data and refused data both
  // reach the subclass as null.
  GBytes *passed = data != nullptr ? cbmonitor_filter_data(monitor, target, data, false, &refused) : nullptr;
  // Called even with null, so that the subclass hears about a request that brought nothing. The
  // buffer is released right after, so a subclass that keeps it must take its own reference.
  if (auto fn = ZUL_CLIPBOARD_MONITOR_GET_CLASS(monitor)->store_requested_data) fn(monitor, request_id, target, passed);
  if (passed != nullptr) g_bytes_unref(passed);
  if (!refused.empty()) {
    ClipboardMonitorState &p = cbmonitor_priv(monitor);
    std::pair<guint, std::string> reply{request_id, target != nullptr ? target : ""};
    // An empty optional differs from any reply, so the first refusal is always told. If request 7
    // for "zul/image" is refused twice in a row, the person hears of it once; request 8 or another
    // target is told again. Just the latest refusal is remembered.
    if (p.refused_reply != reply) {
      p.refused_reply = std::move(reply);
      g_signal_emit(monitor, cbmonitor_signals[CBMONITOR_SIGNAL_REMOTE_DATA_REFUSED], 0, refused.c_str());
    }
  }
}

void zul_clipboard_monitor_request_data(ZulClipboardMonitor *monitor, guint request_id, const char *target,
                                        guint requestor) {
  g_return_if_fail(ZUL_IS_CLIPBOARD_MONITOR(monitor));
  // Without the subclass function the request is dropped silently and no reply signal follows.
  if (auto fn = ZUL_CLIPBOARD_MONITOR_GET_CLASS(monitor)->request_data) fn(monitor, request_id, target, requestor);
}

void zul_clipboard_monitor_set_data(ZulClipboardMonitor *monitor, const char *target, GBytes *data) {
  g_return_if_fail(ZUL_IS_CLIPBOARD_MONITOR(monitor));
  g_return_if_fail(target != nullptr);
  ZUL_LOG_DEBUG(kCbMonitorTarget, "Setting local clipboard data: target '{}'", target);
  cbmonitor_drop_local_data(monitor);
  const char *targets[] = {target, nullptr};
  // Has to come before the two assignments below, because setting targets drops the local data and
  // would wipe what was just stored.
  zul_clipboard_monitor_set_targets(monitor, 1, targets);
  ClipboardMonitorState &p = cbmonitor_priv(monitor);
  p.local_target = g_strdup(target);
  // Takes its own reference, so the caller keeps and releases its own. With null data the target
  // is still recorded, and later requests are answered with no data.
  p.local_data = data != nullptr ? g_bytes_ref(data) : nullptr;
}

void zul_clipboard_monitor_notify_update(ZulClipboardMonitor *monitor) {
  g_return_if_fail(ZUL_IS_CLIPBOARD_MONITOR(monitor));
  g_signal_emit(monitor, cbmonitor_signals[CBMONITOR_SIGNAL_UPDATE], 0);
}

void zul_clipboard_monitor_notify_request_data(ZulClipboardMonitor *monitor, guint request_id, const char *target) {
  g_return_if_fail(ZUL_IS_CLIPBOARD_MONITOR(monitor));
  ClipboardMonitorState &p = cbmonitor_priv(monitor);
  // Local data is answered at once, without the signal and so without asking the remote side. The
  // reply carries the stored target, not the one requested, and still passes the paste limits.
  if (p.local_target != nullptr) {
    ZUL_LOG_DEBUG(kCbMonitorTarget, "Retrieving local clipboard data: target '{}' (request ID: {})", p.local_target,
                  request_id);
    // Held across the call: the subclass may replace the local data.
    std::string held_target = p.local_target;
    // An extra reference keeps the buffer alive if the stored one is dropped during the call
    // below.
    GBytes *held = p.local_data != nullptr ? g_bytes_ref(p.local_data) : nullptr;
    zul_clipboard_monitor_store_requested_data(monitor, request_id, held_target.c_str(), held);
    if (held != nullptr) g_bytes_unref(held);
    return;
  }
  g_signal_emit(monitor, cbmonitor_signals[CBMONITOR_SIGNAL_REQUEST_DATA], 0, request_id, target);
}

void zul_clipboard_monitor_notify_data_retrieved(ZulClipboardMonitor *monitor, guint request_id, const char *target,
                                                 GBytes *data, ZulClipboardError error, guint requestor) {
  g_return_if_fail(ZUL_IS_CLIPBOARD_MONITOR(monitor));
  GBytes *passed = nullptr;
  std::string refused;
  if (data != nullptr) {
    passed = cbmonitor_filter_data(monitor, target, data, true, &refused);
    // Any refusal is reported under this one code, including an image whose header could not be
    // read. If the data passes or was null from the start, the caller's own error goes through
    // unchanged.
    if (passed == nullptr) error = ZUL_CLIPBOARD_ERROR_DATA_EXCEEDS_LIMIT;
  }
  // Emitted in each case, so whoever waits for this request id gets an answer. The reference held
  // here is released afterwards, and a handler that keeps the data needs its own.
  g_signal_emit(monitor, cbmonitor_signals[CBMONITOR_SIGNAL_DATA_RETRIEVED], 0, request_id, target, passed, error,
                requestor);
  if (passed != nullptr) g_bytes_unref(passed);
  // Carries the message for a copy refused for its size as well. It comes after "data-retrieved",
  // so the request is already answered when the person is told.
  if (!refused.empty()) g_signal_emit(monitor, cbmonitor_signals[CBMONITOR_SIGNAL_LOCAL_READ_FAILED], 0, refused.c_str());
}

// Goes by the count and does not stop at a null entry, which is written as empty text: {"a", null,
// "b"} with 3 gives "a, , b". The caller frees the result with g_free.
char *zul_clipboard_monitor_join_targets(const char *const *targets, guint n_targets) {
  GString *out = g_string_new(nullptr);
  for (guint i = 0; i < n_targets; ++i) {
    if (i > 0) g_string_append(out, ", ");
    g_string_append(out, targets[i] != nullptr ? targets[i] : "");
  }
  return g_string_free(out, FALSE);
}

namespace zul::features::clipboard {

// Both expect a Cocoa monitor, so the two functions below check the type before they call them.
void cocoa_monitor_keep(ZulClipboardMonitor *monitor, const char *target, GBytes *data);
void cocoa_monitor_drop(ZulClipboardMonitor *monitor);

// Does nothing for null or for a monitor of another kind, so callers need not check first.
void drop_remote_copy(ZulClipboardMonitor *monitor) {
  if (monitor != nullptr && ZUL_IS_COCOA_CLIPBOARD_MONITOR(monitor)) cocoa_monitor_drop(monitor);
}

// Applies the same paste limits as a requested reply, so data kept ahead of a paste cannot get
// past them. No `refused` string is given: data over the limit is left out with a log line and no
// message to the person.
void keep_remote_data(ZulClipboardMonitor *monitor, const char *target, GBytes *data) {
  if (monitor == nullptr || target == nullptr || data == nullptr || !ZUL_IS_COCOA_CLIPBOARD_MONITOR(monitor)) return;
  GBytes *passed = cbmonitor_filter_data(monitor, target, data, false);
  if (passed == nullptr) return;
  cocoa_monitor_keep(monitor, target, passed);
  // Releases the reference from the filter, which may be a shortened view and not `data` itself.
  // The caller's own reference is untouched.
  g_bytes_unref(passed);
}

}  // namespace zul::features::clipboard
