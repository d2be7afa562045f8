// ZulCocoaClipboardMonitor: the clipboard monitor over the local pasteboard
// (GDK's clipboard, platform/clipboard_gdk_pasteboard). It lives on the
// framework's main context; the pasteboard's GDK half answers it there.
//
// The change count is counted here: one for every change another owner
// made (as the GDK half reports them) and one for each declaration of this
// monitor, counted when it is made, so that the update id read right after
// a declaration is already the monitor's own.
#include <zul/zul-clipboard-monitor.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <zul/core/main-context.hpp>
#include <zul/log.hpp>

#include "platform/clipboard_gdk_pasteboard.hpp"

namespace zcp = zul::features::clipboard::platform;

namespace {

// Carries copies both ways between the local pasteboard and the remote side. For a local copy, the
// pasteboard reports the formats, a timer tick notifies the update, get_targets lists what may be
// asked for, and request_data reads only what was listed. For a remote copy, set_parsed_targets
// declares formats without data; when one is needed the pasteboard asks for it, the request goes
// out as a notification, and store_requested_data brings the answer back under the same request
// id. Comparing change_count with own_change_count tells whose copy the clipboard holds. The
// pasteboard pointer is null once the monitor is disposed.
constexpr const char *kCocoaMonitorTarget = "ZUL:clipboard-monitor-cocoa";
// Selection targets that control the transfer and carry no clipboard content. The class and the
// pasteboard filter share this null-terminated list, so the two cannot drift apart.
const char *const kCocoaMonitorBuiltinDisabled[] = {"timestamp", "targets", "save_targets", "multiple", nullptr};

}  // namespace

// Kept apart from the GObject instance, whose memory GObject only zero-fills: these members need
// their C++ constructors and destructors to run.
struct CocoaMonitorState {
  GMainContext *context = nullptr;
  std::shared_ptr<zcp::Pasteboard> pasteboard;
  GSource *poll = nullptr;
  gulong filter_handler = 0;
  // The pasteboard as last reported, and the counts.
  std::vector<std::string> types;
  // False while the owner of the last change has not listed its formats.
  bool types_known = true;
  // Goes up by one for each change, whoever made it. Example: another program copies (1), this
  // monitor declares (2, and own_change_count becomes 2), another program copies again (3): the
  // local clipboard has data to send at 1 and 3, but not at 2.
  gint64 change_count = 0;
  // Changes only when an update is notified, so after an own declaration it lags behind
  // change_count.
  gint64 last_notified_change_count = 0;
  // Equal to change_count while the last change was this monitor's own. Both start at 0, so before
  // the first report there is nothing to list either.
  gint64 own_change_count = 0;
  // Numbers the declarations, clears included, so that a late report about an older one can be
  // told apart.
  std::uint64_t declarations = 0;
  // Empty after a clear, and also when the server offered nothing but raw targets.
  std::vector<std::string> declared_types;
  guint request_counter = 0;
  // The local targets last listed for the remote side, and for which update.
  gint64 announced_update = -1;
  // Names exactly as get_targets returned them, "zul/..." and raw ones in one set; request_data
  // looks a target up here.
  std::set<std::string> announced;
};

struct _ZulCocoaClipboardMonitor {
  ZulClipboardMonitor parent_instance;
  CocoaMonitorState *state;
};

G_DEFINE_FINAL_TYPE(ZulCocoaClipboardMonitor, zul_cocoa_clipboard_monitor, ZUL_TYPE_CLIPBOARD_MONITOR)

namespace {

// The reference is valid from instance init until finalize, so also after dispose, when only some
// of the members have been released.
CocoaMonitorState &cocoa_monitor_state(ZulClipboardMonitor *m) { return *ZUL_COCOA_CLIPBOARD_MONITOR(m)->state; }

std::string cocoa_monitor_join(const std::vector<std::string> &names) {
  std::string out;
  for (const std::string &n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// The caller owns the array and its strings. An empty list gives an array holding just the
// terminating null, not a null pointer.
char **cocoa_monitor_strv(const std::vector<std::string> &list) {
  char **out = g_new0(char *, list.size() + 1);
  for (std::size_t i = 0; i < list.size(); ++i) out[i] = g_strdup(list[i].c_str());
  return out;
}

// A weak reference that the pasteboard's answers hold: they do nothing
// once the monitor is gone.
struct CocoaMonitorWeak {
  // A GWeakRef must stay at its address while in use, so the callbacks share one holder through a
  // shared_ptr and never copy it.
  GWeakRef ref;
  explicit CocoaMonitorWeak(ZulClipboardMonitor *m) { g_weak_ref_init(&ref, m); }
  ~CocoaMonitorWeak() { g_weak_ref_clear(&ref); }
  template <class F>
  void with(F f) {
    // g_weak_ref_get returns a strong reference, which keeps the monitor alive while f runs.
    if (auto *m = static_cast<ZulClipboardMonitor *>(g_weak_ref_get(&ref))) {
      // A disposed monitor may still be referenced elsewhere; the empty pasteboard pointer shows
      // that case, and f is skipped. Functions called through here may therefore use the
      // pasteboard unchecked.
      if (ZUL_COCOA_CLIPBOARD_MONITOR(m)->state->pasteboard) f(m);
      g_object_unref(m);
    }
  }
};

zcp::PasteboardFilter cocoa_monitor_filter(ZulClipboardMonitor *self) {
  zcp::PasteboardFilter f;
  f.disabled_flags = zul_clipboard_monitor_get_disabled_flags(self);
  auto add = [&](const char *name) {
    // Names go in as ASCII lower case, so whoever compares against this set must lower-case its
    // side too.
    char *l = g_ascii_strdown(name, -1);
    f.disabled.insert(l);
    g_free(l);
  };
  for (const char *const *b = kCocoaMonitorBuiltinDisabled; *b != nullptr; ++b) add(*b);
  if (const char *const *list = zul_clipboard_monitor_get_disabled_targets(self))
    for (; *list != nullptr; ++list) add(*list);
  return f;
}

void cocoa_monitor_on_changed(ZulClipboardMonitor *self, std::uint64_t declaration,
                              std::optional<std::vector<std::string>> types) {
  CocoaMonitorState &s = cocoa_monitor_state(self);
  // Seen before the GDK half applied a later declaration of ours: that
  // declaration replaced it.
  if (declaration < s.declarations) return;
  // Counted even when the formats are still unknown; the report that later brings them counts
  // again and so leads to another update.
  ++s.change_count;
  s.types_known = types.has_value();
  // Unknown formats leave the same empty list as an empty clipboard; types_known is what tells the
  // two apart.
  s.types = types ? std::move(*types) : std::vector<std::string>{};
}

gboolean cocoa_monitor_targets_known(ZulClipboardMonitor *self) { return cocoa_monitor_state(self).types_known; }

void cocoa_monitor_provide_data_for_type(ZulClipboardMonitor *self, guint request_id, const std::string &target) {
  CocoaMonitorState &s = cocoa_monitor_state(self);
  if (s.declared_types.empty()) {
    ZUL_LOG_WARN(kCocoaMonitorTarget, "Render of {} refused (request id: {}), the clipboard is empty", target,
                 request_id);
    // A null answer under the same id ends the request at once, since nothing declared means there
    // is nothing to ask the server for.
    s.pasteboard->push_reply(request_id, target, nullptr);
    return;
  }
  ZUL_LOG_DEBUG(kCocoaMonitorTarget, "Notify {} data request (request id: {})", target, request_id);
  zul_clipboard_monitor_notify_request_data(self, request_id, target.c_str());
}

void cocoa_monitor_on_read(ZulClipboardMonitor *self, guint request_id, const std::string &target, guint requestor,
                           zcp::PasteboardRead read) {
  if (read.data != nullptr)
    ZUL_LOG_INFO(kCocoaMonitorTarget,
                 "Retrieved {} ({}) payload of {} bytes from the local clipboard (request id: {})", target, read.type,
                 g_bytes_get_size(read.data), request_id);
  // The notification comes first because it still uses the data; the reference that came with the
  // read is dropped right after it.
  zul_clipboard_monitor_notify_data_retrieved(self, request_id, target.c_str(), read.data, read.error, requestor);
  if (read.data != nullptr) g_bytes_unref(read.data);
  // The request has been answered by now, so the signal only adds the reason as text.
  if (!read.failure.empty()) {
    ZUL_LOG_WARN(kCocoaMonitorTarget, "The local clipboard could not be read (request id: {}): {}", request_id,
                 read.failure);
    g_signal_emit_by_name(self, "local-read-failed", read.failure.c_str());
  }
}

gboolean cocoa_monitor_on_update_timeout(gpointer data) {
  auto *self = static_cast<ZulClipboardMonitor *>(data);
  CocoaMonitorState &s = cocoa_monitor_state(self);
  // Several changes between two ticks give one update with the latest count: from 4 to 7 only 7 is
  // notified. With own_change_count at 7 as well, the tick stays silent, so a remote copy is not
  // announced back to its sender.
  const gint64 count = s.change_count;
  // A new owner whose formats are not known yet is an update too: the
  // component, told of it in time, waits for the formats, which come as the
  // next one.
  if (count != s.last_notified_change_count && count != s.own_change_count) {
    s.last_notified_change_count = count;
    ZUL_LOG_INFO(kCocoaMonitorTarget, "Notify clipboard update event (update id: {})", count);
    zul_clipboard_monitor_notify_update(self);
  }
  return G_SOURCE_CONTINUE;
}

guint32 cocoa_monitor_get_update_id(ZulClipboardMonitor *self) {
  // The id is the low 32 bits of the count, so 4294967297 is given out as 1. The comparisons in
  // this monitor use the full 64 bits.
  return static_cast<guint32>(cocoa_monitor_state(self).change_count);
}

void cocoa_monitor_get_targets(ZulClipboardMonitor *self, char ***targets_zul, guint *n_targets_zul,
                               char ***targets_raw, guint *n_targets_raw) {
  CocoaMonitorState &s = cocoa_monitor_state(self);
  *targets_zul = nullptr;
  *n_targets_zul = 0;
  if (targets_raw != nullptr) *targets_raw = nullptr;
  if (n_targets_raw != nullptr) *n_targets_raw = 0;
  const gint64 count = s.change_count;
  // Cleared before the early returns below, so a listing that finds nothing also withdraws what an
  // earlier one had announced.
  s.announced.clear();
  s.announced_update = count;
  if (count == s.own_change_count) {
    ZUL_LOG_DEBUG(kCocoaMonitorTarget, "No target retrieved: data for update {} is not locally available", count);
    return;
  }
  if (s.types.empty()) {
    ZUL_LOG_INFO(kCocoaMonitorTarget, "No target retrieved: clipboard empty");
    return;
  }
  const guint32 disabled = zul_clipboard_monitor_get_disabled_flags(self);
  const ZulClipboardQuirks quirks = zul_clipboard_monitor_get_quirks(self);
  // Collects the flags seen so far, disabled ones included: it prevents duplicate targets and
  // later tells whether RTF was present.
  guint32 found = 0;
  guint mapped = 0;
  std::vector<std::string> zul, raw, filtered, html;
  for (const std::string &type : s.types) {
    // Zero means the name has no matching "zul/..." target. It can then travel only under its own
    // name, as a raw target.
    const guint32 flag = zcp::pasteboard_local_type_flag(type);
    if (flag == 0) {
      if ((disabled & ZUL_CLIPBOARD_TARGET_RAW) == 0 && zul_clipboard_monitor_is_target_allowed(self, type.c_str()))
        raw.push_back(type);
      else
        filtered.push_back(type);
    } else if ((disabled & flag) != 0) {
      filtered.push_back(type);
      // Recorded although the type is filtered out, because the HTML decision after the loop must
      // know of an RTF that was present but disabled.
      found |= flag;
    } else if (flag == ZUL_CLIPBOARD_TARGET_HTML) {
      // Held back until the loop ends, since an RTF name may still follow in the list.
      html.push_back(type);
      found |= flag;
    } else {
      // Counts names, not targets: two names with the text flag raise this to 2 but add a single
      // target.
      ++mapped;
      if ((found & flag) == 0) {
        zul.emplace_back(zul_clipboard_flag_to_target(flag));
        found |= flag;
      }
    }
  }
  if (!html.empty()) {
    // When RTF is on the clipboard but disabled, HTML is held back with it unless the quirk allows
    // it. With RTF disabled but not on the clipboard, HTML is still offered.
    if ((disabled & ZUL_CLIPBOARD_TARGET_RTF) != 0 && (found & ZUL_CLIPBOARD_TARGET_RTF) != 0 &&
        (quirks & ZUL_CLIPBOARD_QUIRK_ALLOW_HTML_WHEN_RTF_AVAILABLE) == 0) {
      filtered.insert(filtered.end(), html.begin(), html.end());
    } else {
      mapped += html.size();
      zul.emplace_back("zul/html");
    }
  }
  ZUL_LOG_INFO(kCocoaMonitorTarget, "{} {} {} from the local clipboard (update id: {}): {}", "Retrieved",
               s.types.size(), "targets", count, cocoa_monitor_join(s.types));
  // A caller that does not take raw targets never learns of them, so they must not enter the
  // announced set; otherwise request_data would accept names that nobody was given.
  if (targets_raw == nullptr) raw.clear();
  ZUL_LOG_INFO(kCocoaMonitorTarget,
               "Parsed clipboard targets (zul={}, raw={}, raw mapped={}, raw filtered={}, update id={}): {}{}{}",
               zul.size(), raw.size(), mapped, filtered.size(), count, cocoa_monitor_join(zul),
               !zul.empty() && !raw.empty() ? ", " : "", cocoa_monitor_join(raw));
  if (!filtered.empty())
    ZUL_LOG_DEBUG(kCocoaMonitorTarget, "{} {} {} from the local clipboard (update id: {}): {}", "Filtered",
                  filtered.size(), "raw targets", count, cocoa_monitor_join(filtered));
  s.announced.insert(zul.begin(), zul.end());
  s.announced.insert(raw.begin(), raw.end());
  *n_targets_zul = zul.size();
  *targets_zul = cocoa_monitor_strv(zul);
  // A caller that passes targets_raw must pass n_targets_raw as well; the count is written without
  // a check of its own.
  if (targets_raw != nullptr) {
    *n_targets_raw = raw.size();
    *targets_raw = cocoa_monitor_strv(raw);
  }
}

void cocoa_monitor_set_parsed_targets(ZulClipboardMonitor *self, guint32 flags, const char *const *raw_targets) {
  CocoaMonitorState &s = cocoa_monitor_state(self);
  if (!s.pasteboard) return;
  // From here until the new list is set, the old formats no longer count as declared; for a clear
  // this is also the final state.
  s.declared_types.clear();
  s.types_known = true;
  // Raised before declare, so a report that still carries the previous number is dropped. Example:
  // after going from 4 to 5, a report with 4 is ignored and one with 5 counts as a new owner.
  const std::uint64_t declaration = ++s.declarations;
  if (flags == 0) {
    // Both counts move together, so the next timer tick finds them equal and notifies nothing. A
    // clear takes no request id.
    s.own_change_count = ++s.change_count;
    s.pasteboard->declare(declaration, s.own_change_count, {}, 0);
    ZUL_LOG_INFO(kCocoaMonitorTarget, "Cleared local clipboard (update id: {})", s.own_change_count);
    return;
  }
  // Every table entry whose flag is set is offered, including several names for one flag. With
  // only the raw flag set the list stays empty.
  std::vector<std::string> types;
  for (const auto &t : zcp::kPasteboardTypes)
    if ((flags & t.flag) != 0) types.emplace_back(t.name);
  // Raw names come from the server: offering them would let it put, say, a
  // file list ("text/uri-list", "x-special/gnome-copied-files") on this
  // desktop for a file manager to act on. Only the types above are offered.
  if ((flags & ZUL_CLIPBOARD_TARGET_RAW) != 0)
    for (const char *const *r = raw_targets; r != nullptr && *r != nullptr; ++r)
      if (zcp::pasteboard_type_flag(*r) == 0)
        ZUL_LOG_DEBUG(kCocoaMonitorTarget, "Raw target {} of the server not offered locally", *r);
  const guint request_id = ++s.request_counter;
  // Copied before the list is moved into declare below.
  s.declared_types = types;
  s.own_change_count = ++s.change_count;
  s.pasteboard->declare(declaration, s.own_change_count, std::move(types), request_id);
  ZUL_LOG_INFO(kCocoaMonitorTarget, "Updated local clipboard (update id: {})", s.own_change_count);
}

void cocoa_monitor_store_requested_data(ZulClipboardMonitor *self, guint request_id, const char *target,
                                        GBytes *data) {
  CocoaMonitorState &s = cocoa_monitor_state(self);
  ZUL_LOG_INFO(kCocoaMonitorTarget, "Received {} payload of {} bytes (request id: {})", target != nullptr ? target : "",
               data != nullptr ? g_bytes_get_size(data) : 0, request_id);
  // Missing data is passed on as null rather than dropped, so the waiting request still gets its
  // answer. After dispose there is no pasteboard left to answer.
  if (s.pasteboard) s.pasteboard->push_reply(request_id, target != nullptr ? target : "", data);
}

void cocoa_monitor_request_data(ZulClipboardMonitor *self, guint request_id, const char *target, guint requestor) {
  CocoaMonitorState &s = cocoa_monitor_state(self);
  // Every refusal answers with null data and a generic error under the caller's id, so no
  // requestor is left without a reply.
  auto refuse = [&] {
    zul_clipboard_monitor_notify_data_retrieved(self, request_id, target, nullptr, ZUL_CLIPBOARD_ERROR_GENERIC,
                                                requestor);
  };
  // Has to come first: the target becomes a std::string further down, which must not be built from
  // null.
  if (target == nullptr) {
    ZUL_LOG_INFO(kCocoaMonitorTarget, "Refused request of clipboard data: target is not valid (request id: {})",
                 request_id);
    return refuse();
  }
  const gint64 count = s.change_count;
  if (count == s.own_change_count) {
    ZUL_LOG_INFO(kCocoaMonitorTarget,
                 "Refused request of clipboard data from {}: data for update {} is not locally available (request id: {})",
                 requestor, count, request_id);
    return refuse();
  }
  const std::string t = target;
  // Any name other than the four below is treated as raw, so disabling raw targets refuses it even
  // if the name itself is allowed.
  guint32 flag = ZUL_CLIPBOARD_TARGET_RAW;
  if (t == "zul/text") flag = ZUL_CLIPBOARD_TARGET_TEXT;
  else if (t == "zul/image") flag = ZUL_CLIPBOARD_TARGET_IMAGE;
  else if (t == "zul/rtf") flag = ZUL_CLIPBOARD_TARGET_RTF;
  else if (t == "zul/html") flag = ZUL_CLIPBOARD_TARGET_HTML;
  if (!zul_clipboard_monitor_is_target_allowed(self, target) || (zul_clipboard_monitor_get_disabled_flags(self) & flag) != 0) {
    ZUL_LOG_INFO(kCocoaMonitorTarget, "Filtered request of clipboard data from {} (request id: {})", requestor,
                 request_id);
    return refuse();
  }
  // Only what was announced, and only while it is still what the clipboard
  // holds: the server never reads what was copied after the announcement.
  if (s.announced_update != count || s.announced.count(t) == 0) {
    ZUL_LOG_INFO(kCocoaMonitorTarget,
                 "Refused request of clipboard data from {}: {} was not announced for update {} (request id: {})",
                 requestor, t, count, request_id);
    return refuse();
  }
  ZUL_LOG_INFO(kCocoaMonitorTarget, "Retrieving {} from the local clipboard (request id: {})", t, request_id);
  // The names to read from. A raw target stands for itself, while the others take each pasteboard
  // name with their flag; for images the convertible formats come after those.
  std::vector<std::string> types;
  if (flag == ZUL_CLIPBOARD_TARGET_RAW) {
    types.push_back(t);
  } else {
    for (const auto &p : zcp::kPasteboardTypes)
      if (p.flag == flag) types.emplace_back(p.name);
    if (flag == ZUL_CLIPBOARD_TARGET_IMAGE) types.insert(types.end(), std::begin(zcp::kPasteboardConvertedImageTypes),
                                                         std::end(zcp::kPasteboardConvertedImageTypes));
  }
  // Fetched for each request, so a changed property applies from the next read on.
  gint limit = -1;
  g_object_get(self, "max-payload-size-copy", &limit, nullptr);
  if (!s.pasteboard) return refuse();
  s.pasteboard->read(request_id, t, flag, std::move(types), requestor, limit);
}

}  // namespace

namespace zul::features::clipboard {

// The remote copy's data, kept by the pasteboard for the declaration on
// the clipboard (the last one, while no other program copied since).
void cocoa_monitor_keep(ZulClipboardMonitor *self, const char *target, GBytes *data) {
  CocoaMonitorState &s = cocoa_monitor_state(self);
  // Data is kept only while the clipboard still holds this monitor's declaration and that
  // declaration offers something; otherwise it would be stored for a copy that is already
  // replaced.
  if (!s.pasteboard || s.declared_types.empty() || s.change_count != s.own_change_count) return;
  // request_counter is still the id of that declaration: clears do not raise it, and the check
  // above has ruled them out.
  s.pasteboard->keep(s.request_counter, target, data);
}

void cocoa_monitor_drop(ZulClipboardMonitor *self) {
  CocoaMonitorState &s = cocoa_monitor_state(self);
  if (!s.pasteboard) return;
  // Clearing goes through the normal declaration path, so the counts move on and the tick does not
  // take it for another program's change.
  if (!s.declared_types.empty() && s.change_count == s.own_change_count) return cocoa_monitor_set_parsed_targets(self, 0, nullptr);
  // Or what an earlier session left.
  s.pasteboard->drop_left_copy();
}

}  // namespace zul::features::clipboard

namespace {

void cocoa_monitor_constructed(GObject *object) {
  G_OBJECT_CLASS(zul_cocoa_clipboard_monitor_parent_class)->constructed(object);
  auto *self = ZUL_CLIPBOARD_MONITOR(object);
  CocoaMonitorState &s = cocoa_monitor_state(self);
  // Own reference, released in finalize.
  s.context = g_main_context_ref(zul::main_context());
  auto weak = std::make_shared<CocoaMonitorWeak>(self);
  zcp::Pasteboard::Callbacks cb;
  cb.changed = [weak](std::uint64_t declaration, std::optional<std::vector<std::string>> types) {
    weak->with([&](ZulClipboardMonitor *m) { cocoa_monitor_on_changed(m, declaration, std::move(types)); });
  };
  cb.request = [weak](guint id, std::string target, guint32) {
    weak->with([&](ZulClipboardMonitor *m) { cocoa_monitor_provide_data_for_type(m, id, target); });
  };
  cb.read_done = [weak](guint id, std::string target, guint requestor, zcp::PasteboardRead read) {
    // The read carries a reference to its data. cocoa_monitor_on_read drops it when it runs; if
    // the monitor is gone or disposed, it is dropped below, so it is released exactly once either
    // way.
    bool handled = false;
    weak->with([&](ZulClipboardMonitor *m) {
      handled = true;
      cocoa_monitor_on_read(m, id, target, requestor, read);
    });
    if (!handled && read.data != nullptr) g_bytes_unref(read.data);
  };
  s.pasteboard = zcp::Pasteboard::create(s.context, std::move(cb));
  // The signal connected next reports later changes only, so the initial filter has to be set
  // here.
  s.pasteboard->set_filter(cocoa_monitor_filter(self));
  s.filter_handler = g_signal_connect(object, "notify::disabled-targets",
                                      G_CALLBACK(+[](GObject *o, GParamSpec *, gpointer) {
                                        auto *m = ZUL_CLIPBOARD_MONITOR(o);
                                        if (cocoa_monitor_state(m).pasteboard)
                                          cocoa_monitor_state(m).pasteboard->set_filter(cocoa_monitor_filter(m));
                                      }),
                                      nullptr);
  // The interval is read once, here. The source holds a plain pointer to the monitor and no
  // reference, so dispose must destroy it before the instance goes away.
  s.poll = g_timeout_source_new(zul_clipboard_monitor_get_update_timeout(self));
  g_source_set_callback(s.poll, cocoa_monitor_on_update_timeout, self, nullptr);
  g_source_attach(s.poll, s.context);
}

// GObject may run dispose more than once, so each part is released behind a check and then reset.
void cocoa_monitor_dispose(GObject *object) {
  auto *self = ZUL_CLIPBOARD_MONITOR(object);
  CocoaMonitorState &s = cocoa_monitor_state(self);
  if (s.pasteboard) {
    ZUL_LOG_DEBUG(kCocoaMonitorTarget, "Disposing clipboard monitor");
    // Only this monitor's own declaration is cleared; what another program has copied since stays
    // on the clipboard.
    const bool clear = s.change_count == s.own_change_count;
    if (clear) ZUL_LOG_DEBUG(kCocoaMonitorTarget, "Clear local clipboard");
    // The lazy declaration must not outlive the monitor; waiting reads end.
    s.pasteboard->dispose(clear);
    // From here on the weak holder and the null checks in the other methods treat the monitor as
    // disposed.
    s.pasteboard.reset();
  }
  if (s.poll != nullptr) {
    g_source_destroy(s.poll);
    g_clear_pointer(&s.poll, g_source_unref);
  }
  if (s.filter_handler != 0) {
    g_signal_handler_disconnect(object, s.filter_handler);
    s.filter_handler = 0;
  }
  G_OBJECT_CLASS(zul_cocoa_clipboard_monitor_parent_class)->dispose(object);
}

void cocoa_monitor_finalize(GObject *object) {
  // Freed here and not in dispose, because methods may still be called on a disposed monitor and
  // read the state. The context is null if construction never got as far as taking it.
  CocoaMonitorState *s = ZUL_COCOA_CLIPBOARD_MONITOR(object)->state;
  if (s->context != nullptr) g_main_context_unref(s->context);
  delete s;
  G_OBJECT_CLASS(zul_cocoa_clipboard_monitor_parent_class)->finalize(object);
}

}  // namespace

static void zul_cocoa_clipboard_monitor_class_init(ZulCocoaClipboardMonitorClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->constructed = cocoa_monitor_constructed;
  object_class->dispose = cocoa_monitor_dispose;
  object_class->finalize = cocoa_monitor_finalize;
  auto *monitor_class = ZUL_CLIPBOARD_MONITOR_CLASS(klass);
  // The class keeps a pointer to the list, which is static and outlives it.
  monitor_class->builtin_disabled_targets = kCocoaMonitorBuiltinDisabled;
  monitor_class->get_update_id = cocoa_monitor_get_update_id;
  monitor_class->get_targets = cocoa_monitor_get_targets;
  monitor_class->set_parsed_targets = cocoa_monitor_set_parsed_targets;
  monitor_class->store_requested_data = cocoa_monitor_store_requested_data;
  monitor_class->request_data = cocoa_monitor_request_data;
  monitor_class->targets_known = cocoa_monitor_targets_known;
}

static void zul_cocoa_clipboard_monitor_init(ZulCocoaClipboardMonitor *self) {
  ZUL_LOG_DEBUG(kCocoaMonitorTarget, "Initializing clipboard monitor");
  // Created in instance init, which runs before constructed and before any method can be called,
  // so no method has to check for a missing state.
  self->state = new CocoaMonitorState();
}
