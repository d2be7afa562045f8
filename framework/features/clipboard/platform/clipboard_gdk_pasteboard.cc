// The GDK half of the pasteboard: the clipboard's "changed" signal, the lazy
// content provider with its reply queue, reads of foreign contents and the
// PNG/TIFF conversions. Everything in Pasteboard::Gdk runs on GDK's context
// except where a job is handed to the owner's.
#include "platform/clipboard_gdk_pasteboard.hpp"

#include <gdk/gdk.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>

#include <fmt/format.h>

#include <wuk/runtime/main_context.h>
#include <zul/log.hpp>

#include "monitor/clipboard_target_flags.hpp"
#include "platform/clipboard_x11_selection.hpp"

namespace zul::features::clipboard::platform {

namespace {

constexpr const char *kGdkPasteboardTarget = "ZUL:clipboard-monitor-cocoa";
std::atomic<std::int64_t> gdk_pasteboard_deadline_ms{10000};
constexpr gsize kGdkPasteboardChunk = 64 * 1024;
// How long after a paste was refused to the X program its write ends.
constexpr guint kGdkRefusedWriteEndS = 30;
// How long a new owner of the clipboard may take to list its formats.
constexpr guint kGdkFormatsWaitMs = 8000;

bool gdk_pasteboard_is_protocol(const std::string &t) { return t.rfind("zul/", 0) == 0; }

std::string gdk_pasteboard_lower(const std::string &s) {
  char *l = g_ascii_strdown(s.c_str(), -1);
  std::string out(l);
  g_free(l);
  return out;
}

// A render of a table type builds its target from this text: every flag of
// the type table needs one.
const char *gdk_pasteboard_flag_target(guint32 flag) { return kTargetFlagTexts.c_str(flag, nullptr); }
static_assert([] {
  for (const auto &type : kPasteboardTypes)
    if (!kTargetFlagTexts.contains(type.flag)) return false;
  return true;
}());

}  // namespace

bool PasteboardFilter::allowed(const std::string &target) const {
  if ((disabled_flags & ZUL_CLIPBOARD_TARGET_RAW) != 0 && !gdk_pasteboard_is_protocol(target)) return false;
  return disabled.count(gdk_pasteboard_lower(target)) == 0;
}

guint32 pasteboard_type_flag(const std::string &type) {
  for (const auto &t : kPasteboardTypes)
    if (type == t.name) return t.flag;
  return 0;
}

guint32 pasteboard_local_type_flag(const std::string &type) {
  if (guint32 flag = pasteboard_type_flag(type)) return flag;
  for (const char *t : kPasteboardConvertedImageTypes)
    if (type == t) return ZUL_CLIPBOARD_TARGET_IMAGE;
  return 0;
}

GMainContext *gdk_context() { return g_main_context_default(); }

void set_provider_deadline(std::chrono::milliseconds deadline) { gdk_pasteboard_deadline_ms.store(deadline.count()); }
std::chrono::milliseconds provider_deadline() { return std::chrono::milliseconds(gdk_pasteboard_deadline_ms.load()); }

namespace {

GBytes *gdk_pasteboard_convert(GBytes *in, bool to_tiff) {
  if (in == nullptr || g_bytes_get_size(in) == 0) return nullptr;
  GError *error = nullptr;
  GdkTexture *texture = gdk_texture_new_from_bytes(in, &error);
  if (texture == nullptr) {
    ZUL_LOG_DEBUG(kGdkPasteboardTarget, "Image not loaded: {}", error != nullptr ? error->message : "");
    g_clear_error(&error);
    return nullptr;
  }
  GBytes *out = to_tiff ? gdk_texture_save_to_tiff_bytes(texture) : gdk_texture_save_to_png_bytes(texture);
  g_object_unref(texture);
  return out;
}

}  // namespace

GBytes *convert_png_to_tiff(GBytes *png) { return gdk_pasteboard_convert(png, true); }
GBytes *convert_image_to_png(GBytes *image) { return gdk_pasteboard_convert(image, false); }

}  // namespace zul::features::clipboard::platform

// ---------------------------------------------------------------------------
// The content provider: lists the declared types and hands each write to the
// GDK half.

namespace zcp = zul::features::clipboard::platform;

G_DECLARE_FINAL_TYPE(ZulGdkPasteboardProvider, zul_gdk_pasteboard_provider, ZUL, GDK_PASTEBOARD_PROVIDER,
                     GdkContentProvider)

// What a declaration keeps of the remote copy: target to bytes (owned).
struct ZulGdkPasteboardKept {
  std::map<std::string, GBytes *> data;
  ~ZulGdkPasteboardKept() {
    for (auto &[target, bytes] : data) g_bytes_unref(bytes);
  }
};

struct _ZulGdkPasteboardProvider {
  GdkContentProvider parent_instance;
  std::shared_ptr<zcp::Pasteboard::Gdk> *gdk;
  GdkContentFormats *formats;
  guint request_id;
  // The change count right after this declaration: the update id the
  // clipboard is at while it holds this declaration.
  gint64 own_change_count;
  std::shared_ptr<ZulGdkPasteboardKept> *kept;
  // The remote copy of a session that is over (or lost): it offers what was
  // kept and asks nobody for anything.
  bool after_session;
};

G_DEFINE_FINAL_TYPE(ZulGdkPasteboardProvider, zul_gdk_pasteboard_provider, GDK_TYPE_CONTENT_PROVIDER)

namespace zul::features::clipboard::platform {

struct Pasteboard::Gdk : std::enable_shared_from_this<Pasteboard::Gdk> {
  struct Reply {
    bool sentinel = true;
    guint id = 0;
    std::string target;
    GBytes *data = nullptr;
  };
  struct Waiter {
    GTask *task;
    std::string type;
    std::string target;
    guint32 flag;
    guint id;
    GSource *timeout = nullptr;
  };
  // A write's task data: the stream, and the other X program's request it
  // answers (when one does).
  struct Writing {
    GOutputStream *stream;
    std::optional<X11PasteRequest> request;
    ~Writing() { g_object_unref(stream); }
  };
  struct Read {
    guint id;
    std::string target;
    guint32 flag;
    std::vector<std::string> types;
    guint requestor;
    std::int64_t limit;
    std::size_t next = 0;
    std::string type;
    GInputStream *stream = nullptr;
    GByteArray *buffer = nullptr;
  };

  GMainContext *owner = nullptr;
  Callbacks callbacks;
  // GDK's side only:
  GdkClipboard *clipboard = nullptr;
  gulong changed_id = 0;
  bool setting = false;
  bool disposing = false;
  std::uint64_t applied = 0;
  // The monitor's change count as this half knows it: set with each
  // declaration, one more for each change of another owner reported (the
  // monitor counts those as they arrive), so a refusal names the update the
  // clipboard is at.
  gint64 change_count = 0;
  ZulGdkPasteboardProvider *provider = nullptr;
  PasteboardFilter filter;
  std::deque<Reply> items;
  std::deque<Waiter *> waiters;
  // While a new owner's formats are awaited: the end of the wait.
  GSource *formats_wait = nullptr;

  ~Gdk() {
    stop_formats_wait();
    for (Reply &r : items)
      if (r.data != nullptr) g_bytes_unref(r.data);
    g_main_context_unref(owner);
  }

  template <class F>
  void to_owner(F f) {
    wuk::rt::invoke_on(owner, std::move(f));
  }

  static std::vector<std::string> types_of(GdkContentFormats *formats) {
    std::vector<std::string> out;
    gsize n = 0;
    const char *const *mime = gdk_content_formats_get_mime_types(formats, &n);
    for (gsize i = 0; i < n; ++i) out.emplace_back(mime[i]);
    return out;
  }

  void start() {
    if (disposing) return;
    GdkDisplay *display = gdk_display_get_default();
    if (display == nullptr) {
      ZUL_LOG_WARN(kGdkPasteboardTarget, "No display: the local clipboard is not watched");
      return;
    }
    clipboard = GDK_CLIPBOARD(g_object_ref(gdk_display_get_clipboard(display)));
    x11_watch_stalled_pastes(display);
    changed_id = g_signal_connect(clipboard, "changed", G_CALLBACK(+[](GdkClipboard *, gpointer self) {
                                    static_cast<Gdk *>(self)->on_changed();
                                  }),
                                  this);
    // What another application copied before the monitor started counts as
    // the first change.
    report_change(false);
  }

  void post_changed(std::optional<std::vector<std::string>> types) {
    ++change_count;
    to_owner([cb = callbacks.changed, d = applied, t = std::move(types)]() mutable { cb(d, std::move(t)); });
  }

  void on_changed() {
    // The monitor's own declarations are counted where they are made.
    if (setting) return;
    report_change(true);
  }

  // On X11 GDK lists a new owner's formats as none until the owner answers
  // its TARGETS request, a round trip later or, from a busy program, much
  // later: those are formats not yet known, not an empty clipboard, and
  // telling them as empty would clear the remote clipboard of the copy the
  // person is bringing in. The answer comes as a change of its own; an
  // owner that never answers is taken at its word (empty) after a while.
  void report_change(bool empty_too) {
    stop_formats_wait();
    // The remote copy an earlier session left on the clipboard is no copy
    // made on this computer: sent to the remote as one when the person comes
    // back, it would cut the remote clipboard down to what was kept of it.
    GdkContentProvider *content = gdk_clipboard_get_content(clipboard);
    if (!empty_too && content != nullptr && ZUL_IS_GDK_PASTEBOARD_PROVIDER(content) &&
        ZUL_GDK_PASTEBOARD_PROVIDER(content)->after_session) {
      ZUL_LOG_DEBUG(kGdkPasteboardTarget, "The clipboard holds the remote copy an earlier session left");
      return;
    }
    std::vector<std::string> types = types_of(gdk_clipboard_get_formats(clipboard));
    if (types.empty() && !gdk_clipboard_is_local(clipboard) &&
        x11_clipboard_has_owner(gdk_clipboard_get_display(clipboard))) {
      ZUL_LOG_DEBUG(kGdkPasteboardTarget, "The clipboard's new owner has not listed its formats yet");
      post_changed(std::nullopt);
      formats_wait = g_timeout_source_new(kGdkFormatsWaitMs);
      g_source_set_callback(
          formats_wait,
          +[](gpointer self) -> gboolean {
            auto *g = static_cast<Gdk *>(self);
            g_clear_pointer(&g->formats_wait, g_source_unref);
            ZUL_LOG_INFO(kGdkPasteboardTarget, "The clipboard's owner listed no formats: the clipboard is empty");
            g->post_changed(types_of(gdk_clipboard_get_formats(g->clipboard)));
            return G_SOURCE_REMOVE;
          },
          this, nullptr);
      g_source_attach(formats_wait, gdk_context());
      return;
    }
    if (!types.empty() || empty_too) post_changed(std::move(types));
  }

  void stop_formats_wait() {
    if (formats_wait == nullptr) return;
    g_source_destroy(formats_wait);
    g_clear_pointer(&formats_wait, g_source_unref);
  }

  // The remote's text as valid UTF-8 (its target's encoding), each byte
  // that is none of it as U+FFFD: a server that sent other bytes had them
  // handed to local programs as they came, which show them as escapes
  // ("caf\E9") or drop the paste. Takes `data`'s reference.
  static GBytes *text_made_valid(GBytes *data) {
    gsize size = 0;
    const auto *bytes = static_cast<const gchar *>(g_bytes_get_data(data, &size));
    const gchar *end = nullptr;
    if (g_utf8_validate_len(bytes, size, &end)) return data;
    GString *out = g_string_sized_new(size + 16);
    const gchar *p = bytes;
    const gchar *const stop = bytes + size;
    while (p < stop) {
      if (g_utf8_validate_len(p, static_cast<gsize>(stop - p), &end)) end = stop;
      g_string_append_len(out, p, end - p);
      if (end >= stop) break;
      // A NUL is a character (validation stops at it); any other byte here
      // begins no character.
      if (*end == '\0') g_string_append_c(out, '\0');
      else g_string_append(out, "\xef\xbf\xbd");
      p = end + 1;
    }
    ZUL_LOG_WARN(kGdkPasteboardTarget, "The remote's text of {} bytes is no UTF-8: pasted with U+FFFD for each byte "
                 "that begins no character", size);
    g_bytes_unref(data);
    return g_string_free_to_bytes(out);
  }

  // A text in Latin-1, a character Latin-1 lacks as "?".
  static GBytes *text_as_latin1(GBytes *utf8) {
    gsize size = 0;
    const auto *bytes = static_cast<const gchar *>(g_bytes_get_data(utf8, &size));
    gsize written = 0;
    gchar *latin1 = g_convert_with_fallback(bytes, static_cast<gssize>(size), "ISO-8859-1", "UTF-8", "?", nullptr,
                                            &written, nullptr);
    if (latin1 == nullptr) return g_bytes_ref(utf8);
    return g_bytes_new_take(latin1, written);
  }

  bool owns_clipboard() const {
    return clipboard != nullptr && provider != nullptr &&
           gdk_clipboard_get_content(clipboard) == GDK_CONTENT_PROVIDER(provider);
  }

  void set_content(GdkContentProvider *content) {
    setting = true;
    gdk_clipboard_set_content(clipboard, content);
    setting = false;
  }

  void declare(std::uint64_t declaration, gint64 own_change_count, std::vector<std::string> types, guint request_id) {
    applied = declaration;
    change_count = own_change_count;
    // A waiting read learns that its declaration is gone.
    if (items.empty() && waiters.empty()) push(Reply{});
    if (clipboard == nullptr || disposing) return;
    if (types.empty()) {
      g_clear_object(&provider);
      set_content(nullptr);
      return;
    }
    GdkContentFormatsBuilder *builder = gdk_content_formats_builder_new();
    for (const std::string &t : types) gdk_content_formats_builder_add_mime_type(builder, t.c_str());
    auto *p = ZUL_GDK_PASTEBOARD_PROVIDER(g_object_new(zul_gdk_pasteboard_provider_get_type(), nullptr));
    p->gdk = new std::shared_ptr<Gdk>(shared_from_this());
    p->formats = gdk_content_formats_builder_free_to_formats(builder);
    p->request_id = request_id;
    p->own_change_count = own_change_count;
    g_clear_object(&provider);
    provider = p;
    set_content(GDK_CONTENT_PROVIDER(p));
  }

  // The reply queue: an item goes to the oldest waiting read, else it waits.
  void push(Reply r) {
    if (!waiters.empty()) {
      Waiter *w = waiters.front();
      waiters.pop_front();
      finish(w, std::move(r));
      return;
    }
    items.push_back(std::move(r));
  }

  void push_reply(guint id, std::string target, GBytes *data) {
    Reply r;
    if (data != nullptr) {
      r.sentinel = false;
      r.id = id;
      r.target = std::move(target);
      r.data = data;
    }
    push(std::move(r));
  }

  // Kept for the declaration on the clipboard under `id`, if it is small.
  void keep(guint id, const std::string &target, GBytes *data) {
    if (data == nullptr || provider == nullptr || provider->request_id != id || !owns_clipboard()) return;
    const gsize size = g_bytes_get_size(data);
    if (size == 0 || size > kPasteboardKeptLimit) return;
    auto &kept = (*provider->kept)->data;
    if (kept.count(target) != 0) return;
    kept.emplace(target, g_bytes_ref(data));
    ZUL_LOG_DEBUG(kGdkPasteboardTarget, "Kept {} of {} bytes for local pastes (request id: {})", target, size, id);
  }

  // The write failed: the program pasting is told so, not handed an empty
  // copy as if that were what was copied. GDK answers success as it closes
  // the stream, which it does as soon as the write ends: the write ends
  // only once the program is long done with this request (xclip, refused
  // UTF8_STRING, asks for STRING at once, and took that late success for
  // the answer to its next request).
  static void fail_write(GTask *task, const char *why) {
    auto *writing = static_cast<Writing *>(g_task_get_task_data(task));
    if (!writing->request) {
      g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", why);
      g_object_unref(task);
      return;
    }
    x11_refuse_paste(gdk_display_get_default(), *writing->request);
    struct Failed {
      GTask *task;
      std::string why;
    };
    GSource *later = g_timeout_source_new_seconds(kGdkRefusedWriteEndS);
    g_source_set_callback(
        later,
        +[](gpointer d) -> gboolean {
          auto *f = static_cast<Failed *>(d);
          g_task_return_new_error(f->task, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", f->why.c_str());
          g_object_unref(f->task);
          f->task = nullptr;
          return G_SOURCE_REMOVE;
        },
        new Failed{task, why}, +[](gpointer d) {
          auto *f = static_cast<Failed *>(d);
          if (f->task != nullptr) g_object_unref(f->task);
          delete f;
        });
    g_source_attach(later, gdk_context());
    g_source_unref(later);
  }

  void write(ZulGdkPasteboardProvider *p, const char *mime, GTask *task) {
    auto fail = [&](const char *why) { fail_write(task, why); };
    if (disposing && !p->after_session) return fail("The clipboard monitor is gone");
    const std::string type = mime;
    const guint32 table_flag = pasteboard_type_flag(type);
    const guint32 flag = table_flag != 0 ? table_flag : guint32{ZUL_CLIPBOARD_TARGET_RAW};
    const std::string target = table_flag != 0 ? gdk_pasteboard_flag_target(table_flag) : type;
    const std::string label = table_flag != 0 ? target + " (" + type + ")" : target;
    const guint id = p->request_id;
    auto refused_target = [&] {
      ZUL_LOG_WARN(kGdkPasteboardTarget, "Render of {} refused (request id: {}): target is not allowed", label, id);
      fail("The target is not allowed");
    };
    const auto &kept = (*p->kept)->data;
    const auto kept_it = kept.find(target);
    if (p->after_session) {
      // Nobody is left to ask: what was kept, or nothing.
      if (!filter.allowed(target) || (filter.disabled_flags & flag) != 0) return refused_target();
      if (kept_it != kept.end()) {
        ZUL_LOG_INFO(kGdkPasteboardTarget, "Rendered {} from the kept copy (request id: {}, after its session)", label,
                     id);
        return serve(task, type, flag, g_bytes_ref(kept_it->second));
      }
      ZUL_LOG_WARN(kGdkPasteboardTarget, "Render of {} refused (request id: {}): its session is over", label, id);
      return fail("The session this was copied in is over");
    }
    // Another owner took the clipboard after this declaration: what it holds
    // now (that update) is a local copy, not the remote's.
    if (change_count != p->own_change_count || !owns_clipboard() || provider != p) {
      ZUL_LOG_WARN(kGdkPasteboardTarget, "Render of {} refused (request id: {}): update {} is locally available", label,
                   id, change_count);
      return fail("The declaration is no longer on the clipboard");
    }
    ZUL_LOG_INFO(kGdkPasteboardTarget, "Requested {} data for rendering (request id: {})", label, id);
    if (!filter.allowed(target) || (filter.disabled_flags & flag) != 0) return refused_target();
    if (kept_it != kept.end()) {
      ZUL_LOG_INFO(kGdkPasteboardTarget, "Rendered {} from the kept copy (request id: {})", label, id);
      return serve(task, type, flag, g_bytes_ref(kept_it->second));
    }
    auto *w = new Waiter{task, type, target, flag, id};
    if (!items.empty()) {
      // Only the last reply counts; one for this very request was late for
      // an earlier read and serves this one.
      Reply last = std::move(items.back());
      items.pop_back();
      for (Reply &r : items)
        if (r.data != nullptr) g_bytes_unref(r.data);
      items.clear();
      if (!last.sentinel && last.id == id && last.target == target) {
        ZUL_LOG_INFO(kGdkPasteboardTarget, "Found previous {} data for request id: {}", target, id);
        finish(w, std::move(last));
        return;
      }
      if (last.data != nullptr) g_bytes_unref(last.data);
    }
    to_owner([cb = callbacks.request, id, target, flag] { cb(id, target, flag); });
    w->timeout = g_timeout_source_new(static_cast<guint>(provider_deadline().count()));
    struct Expire {
      std::shared_ptr<Gdk> self;
      Waiter *w;
    };
    g_source_set_callback(
        w->timeout,
        [](gpointer data) -> gboolean {
          auto *e = static_cast<Expire *>(data);
          auto &q = e->self->waiters;
          auto it = std::find(q.begin(), q.end(), e->w);
          if (it != q.end()) {
            q.erase(it);
            e->self->finish(e->w, std::nullopt);
          }
          return G_SOURCE_REMOVE;
        },
        new Expire{shared_from_this(), w}, [](gpointer data) { delete static_cast<Expire *>(data); });
    g_source_attach(w->timeout, gdk_context());
    waiters.push_back(w);
  }

  // Ends a read of the provider with a reply, a sentinel or nothing (the
  // deadline passed).
  void finish(Waiter *w, std::optional<Reply> r) {
    if (w->timeout != nullptr) {
      GSource *t = w->timeout;
      w->timeout = nullptr;
      g_source_destroy(t);
      g_source_unref(t);
    }
    GTask *task = w->task;
    GBytes *data = nullptr;
    if (!r || r->sentinel) {
      ZUL_LOG_WARN(kGdkPasteboardTarget, "No data provided for type: {}", w->type);
    } else if (r->id != w->id || r->target != w->target) {
      ZUL_LOG_WARN(kGdkPasteboardTarget, "Unexpected clipboard {} data with request id: {}", r->target, r->id);
    } else {
      data = g_bytes_ref(r->data);
      keep(w->id, w->target, data);
    }
    if (r && r->data != nullptr) g_bytes_unref(r->data);
    const std::string type = w->type;
    const guint32 flag = w->flag;
    delete w;
    serve(task, type, flag, data);
  }

  // Writes `data` (owned; the remote's bytes of the type's target, none
  // when there are none) to the stream of the provider's write `task` as
  // `type`.
  void serve(GTask *task, const std::string &type, guint32 flag, GBytes *data) {
    if (data != nullptr && flag == ZUL_CLIPBOARD_TARGET_TEXT) data = text_made_valid(data);
    if (data != nullptr && flag == ZUL_CLIPBOARD_TARGET_IMAGE && type == "image/tiff") {
      ZUL_LOG_DEBUG(kGdkPasteboardTarget, "Converting zul/image to {}", type);
      GBytes *tiff = convert_png_to_tiff(data);
      g_bytes_unref(data);
      data = tiff;
      if (data == nullptr) ZUL_LOG_WARN(kGdkPasteboardTarget, "Conversion from zul/image to {} failed", type);
    }
    const bool w_text = flag == ZUL_CLIPBOARD_TARGET_TEXT;
    if (data == nullptr) return fail_write(task, "No data provided");
    auto *stream = G_OUTPUT_STREAM(g_object_ref(static_cast<Writing *>(g_task_get_task_data(task))->stream));
    // GDK (4.8) answers an X program that asks for the text as STRING, TEXT
    // or COMPOUND_TEXT with the UTF-8 text through a converter of its own,
    // which works the wrong way round: it reads the text as Latin-1, writes
    // it out in UTF-8 and adds a NUL ("café" reached xclip -t STRING as
    // "cafÃ©\0"). Those targets hold Latin-1 (the initial character set of
    // COMPOUND_TEXT too): it goes to the stream under the converter as such.
    const bool bypass = w_text && G_IS_CONVERTER_OUTPUT_STREAM(stream);
    if (bypass) {
      GBytes *latin1 = text_as_latin1(data);
      g_bytes_unref(data);
      data = latin1;
      GOutputStream *base = g_filter_output_stream_get_base_stream(G_FILTER_OUTPUT_STREAM(stream));
      g_object_ref(base);
      g_object_unref(stream);
      stream = base;
    }
    g_task_set_task_data(task, data, reinterpret_cast<GDestroyNotify>(g_bytes_unref));
    // Only asynchronous writes and closes here: over about 256 KiB GDK sends
    // in parts, and its synchronous close waits for the reader's property
    // deletions on this very thread (GTK programs that copied that much hang
    // so when pasted from).
    gsize size = 0;
    const void *bytes = g_bytes_get_data(data, &size);
    struct Written {
      GTask *task;
      bool close;  // the stream under GDK's converter: closed here, before the converter's NUL
    };
    g_output_stream_write_all_async(
        stream, bytes, size, g_task_get_priority(task), g_task_get_cancellable(task),
        [](GObject *source, GAsyncResult *result, gpointer user) {
          std::unique_ptr<Written> w(static_cast<Written *>(user));
          GError *error = nullptr;
          if (!g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, &error)) {
            g_task_return_error(w->task, error);
            g_object_unref(w->task);
            return;
          }
          if (!w->close) {
            g_task_return_boolean(w->task, TRUE);
            g_object_unref(w->task);
            return;
          }
          // Closed, the property is complete and the program is told; the
          // converter's flush then finds the stream closed and adds nothing.
          g_output_stream_close_async(
              G_OUTPUT_STREAM(source), g_task_get_priority(w->task), g_task_get_cancellable(w->task),
              [](GObject *closed, GAsyncResult *done, gpointer t) {
                auto *task = static_cast<GTask *>(t);
                GError *close_error = nullptr;
                if (g_output_stream_close_finish(G_OUTPUT_STREAM(closed), done, &close_error))
                  g_task_return_boolean(task, TRUE);
                else
                  g_task_return_error(task, close_error);
                g_object_unref(task);
              },
              w->task);
        },
        new Written{task, bypass});
    g_object_unref(stream);  // the write holds its own reference
  }

  void read(Read *job) {
    if (clipboard == nullptr || disposing) return read_done(job, nullptr, ZUL_CLIPBOARD_ERROR_NONE);
    if (owns_clipboard()) return read_done(job, nullptr, ZUL_CLIPBOARD_ERROR_GENERIC);
    GdkContentFormats *formats = gdk_clipboard_get_formats(clipboard);
    // GDK's own X11 read never ends for about every second text sent in
    // parts (over ~1 MiB): X11 contents are read here.
    if (std::optional<std::string> x11 = x11_display_name(gdk_clipboard_get_display(clipboard)))
      return read_x11(job, formats, *x11);
    while (job->next < job->types.size() &&
           !gdk_content_formats_contain_mime_type(formats, job->types[job->next].c_str()))
      ++job->next;
    if (job->next >= job->types.size()) return read_done(job, nullptr, ZUL_CLIPBOARD_ERROR_NONE);
    job->type = job->types[job->next++];
    const char *mime[] = {job->type.c_str(), nullptr};
    struct Ctx {
      std::shared_ptr<Gdk> self;
      Read *job;
    };
    gdk_clipboard_read_async(
        clipboard, mime, G_PRIORITY_DEFAULT, nullptr,
        [](GObject *source, GAsyncResult *result, gpointer user) {
          auto *c = static_cast<Ctx *>(user);
          GError *error = nullptr;
          GInputStream *stream = gdk_clipboard_read_finish(GDK_CLIPBOARD(source), result, nullptr, &error);
          if (stream == nullptr) {
            ZUL_LOG_DEBUG(kGdkPasteboardTarget, "Reading {} failed: {}", c->job->type, error->message);
            g_clear_error(&error);
            c->self->read(c->job);  // the next type of the flag, if any
          } else {
            c->job->stream = stream;
            c->job->buffer = g_byte_array_new();
            c->self->read_more(c->job);
          }
          delete c;
        },
        new Ctx{shared_from_this(), job});
  }

  // The X targets of a read: a text in UTF-8 first, Latin-1 (STRING) last;
  // any other type under its MIME name, as X programs offer it.
  static std::vector<std::string> x11_targets(const Read &job, GdkContentFormats *formats) {
    if (job.flag == ZUL_CLIPBOARD_TARGET_TEXT) return {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "text/plain"};
    std::vector<std::string> out;
    for (const std::string &t : job.types)
      if (gdk_content_formats_contain_mime_type(formats, t.c_str())) out.push_back(t);
    return out;
  }

  void read_x11(Read *job, GdkContentFormats *formats, const std::string &display_name) {
    std::vector<std::string> targets = x11_targets(*job, formats);
    if (targets.empty()) return read_done(job, nullptr, ZUL_CLIPBOARD_ERROR_NONE);
    x11_read_clipboard(display_name, std::move(targets), job->limit, gdk_context(),
                       [self = shared_from_this(), job](X11SelectionRead r) {
                         using O = X11SelectionRead::Outcome;
                         job->type = r.target;
                         switch (r.outcome) {
                           case O::data:
                           case O::over_limit:
                             job->buffer = g_bytes_unref_to_array(r.data);
                             return self->read_complete(job, r.outcome == O::over_limit);
                           case O::refused:
                             return self->read_done(job, nullptr, ZUL_CLIPBOARD_ERROR_NONE);
                           case O::stalled:
                           case O::failed:
                             return self->read_done(job, nullptr, ZUL_CLIPBOARD_ERROR_GENERIC,
                                                    stalled_read_text(job->flag, r.received));
                         }
                       });
  }

  // What the person is told when a copy could not be read to its end.
  static std::string stalled_read_text(guint32 flag, std::uint64_t received) {
    const char *what = flag == ZUL_CLIPBOARD_TARGET_TEXT ? "text" : flag == ZUL_CLIPBOARD_TARGET_IMAGE ? "image" : "data";
    std::string got = received == 0 ? std::string("before sending any of it")
                                     : fmt::format("after {} bytes of it", received);
    return fmt::format(
        "The program you copied the {} from stopped answering {}, so the remote session's clipboard was not "
        "changed. Copy it again; if this goes on, copy it from another program.",
        what, got);
  }

  void read_more(Read *job) {
    struct Ctx {
      std::shared_ptr<Gdk> self;
      Read *job;
    };
    g_input_stream_read_bytes_async(
        job->stream, kGdkPasteboardChunk, G_PRIORITY_DEFAULT, nullptr,
        [](GObject *source, GAsyncResult *result, gpointer user) {
          auto *c = static_cast<Ctx *>(user);
          Read *job = c->job;
          GError *error = nullptr;
          GBytes *chunk = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
          if (chunk == nullptr) {
            ZUL_LOG_DEBUG(kGdkPasteboardTarget, "Reading {} failed: {}", job->type, error->message);
            g_clear_error(&error);
            g_clear_object(&job->stream);
            g_byte_array_unref(job->buffer);
            job->buffer = nullptr;
            c->self->read(job);
            delete c;
            return;
          }
          gsize n = 0;
          const auto *p = static_cast<const guint8 *>(g_bytes_get_data(chunk, &n));
          if (n > 0) g_byte_array_append(job->buffer, p, static_cast<guint>(n));
          g_bytes_unref(chunk);
          // Past the copy limit one byte more is enough to refuse it.
          const bool over = job->limit >= 0 && static_cast<std::int64_t>(job->buffer->len) > job->limit;
          if (n > 0 && !over) {
            c->self->read_more(job);
          } else {
            if (over) g_byte_array_set_size(job->buffer, static_cast<guint>(job->limit + 1));
            c->self->read_complete(job, over);
          }
          delete c;
        },
        new Ctx{shared_from_this(), job});
  }

  void read_complete(Read *job, bool over) {
    g_clear_object(&job->stream);
    GBytes *data = g_byte_array_free_to_bytes(job->buffer);
    job->buffer = nullptr;
    if (!over && job->flag == ZUL_CLIPBOARD_TARGET_IMAGE && job->type != "image/png") {
      ZUL_LOG_DEBUG(kGdkPasteboardTarget, "Converting {} to {}", job->type, job->target);
      GBytes *png = convert_image_to_png(data);
      g_bytes_unref(data);
      if (png == nullptr) {
        ZUL_LOG_WARN(kGdkPasteboardTarget, "Conversion from {} to {} failed", job->type, job->target);
        return read_done(job, nullptr, ZUL_CLIPBOARD_ERROR_CONVERSION_ERROR);
      }
      data = png;
    }
    if (!over && job->flag == ZUL_CLIPBOARD_TARGET_TEXT) data = text_as_utf8(data);
    read_done(job, data, ZUL_CLIPBOARD_ERROR_NONE);
  }

  // A text read as UTF-8, as the server takes it. A program that offers
  // only the X target STRING holds Latin-1 (that target's encoding), which
  // GDK passes on unconverted under "text/plain;charset=utf-8": sent as it
  // is, every accented letter reached the server as U+FFFD. A text that is
  // no UTF-8 is read as Latin-1, the one encoding X texts have besides it
  // (any byte is a Latin-1 character, so nothing is lost).
  static GBytes *text_as_utf8(GBytes *data) {
    gsize size = 0;
    const auto *bytes = static_cast<const gchar *>(g_bytes_get_data(data, &size));
    if (size == 0 || g_utf8_validate_len(bytes, size, nullptr)) return data;
    gsize written = 0;
    gchar *utf8 = g_convert(bytes, static_cast<gssize>(size), "UTF-8", "ISO-8859-1", nullptr, &written, nullptr);
    if (utf8 == nullptr) return data;
    ZUL_LOG_DEBUG(kGdkPasteboardTarget, "Clipboard text of {} bytes is no UTF-8: read as Latin-1", size);
    g_bytes_unref(data);
    return g_bytes_new_take(utf8, written);
  }

  void read_done(Read *job, GBytes *data, ZulClipboardError error, std::string failure = {}) {
    PasteboardRead out{data, job->type, error, std::move(failure)};
    to_owner([cb = callbacks.read_done, id = job->id, target = job->target, requestor = job->requestor,
              out]() mutable { cb(id, std::move(target), requestor, out); });
    delete job;
  }

  // The declaration on the clipboard as the session goes: what was kept of
  // the remote copy stays, offered as the types it serves (a person who
  // copied on the remote and lost the connection still pastes the text),
  // the rest goes with the session; with nothing kept, the clipboard is
  // cleared.
  void keep_after_session() {
    const auto &kept = (*provider->kept)->data;
    GdkContentFormatsBuilder *builder = gdk_content_formats_builder_new();
    std::string kept_names;
    for (const auto &t : kPasteboardTypes) {
      if (kept.count(gdk_pasteboard_flag_target(t.flag)) == 0 ||
          !gdk_content_formats_contain_mime_type(provider->formats, t.name))
        continue;
      gdk_content_formats_builder_add_mime_type(builder, t.name);
      kept_names += kept_names.empty() ? "" : ", ";
      kept_names += t.name;
    }
    GdkContentFormats *formats = gdk_content_formats_builder_free_to_formats(builder);
    if (kept_names.empty()) {
      gdk_content_formats_unref(formats);
      ZUL_LOG_DEBUG(kGdkPasteboardTarget, "Clear local clipboard");
      set_content(nullptr);
      return;
    }
    auto *p = ZUL_GDK_PASTEBOARD_PROVIDER(g_object_new(zul_gdk_pasteboard_provider_get_type(), nullptr));
    p->gdk = new std::shared_ptr<Gdk>(shared_from_this());
    p->formats = formats;
    p->request_id = provider->request_id;
    *p->kept = *provider->kept;
    p->after_session = true;
    ZUL_LOG_INFO(kGdkPasteboardTarget, "The remote copy stays on the local clipboard after its session as {}",
                 kept_names);
    set_content(GDK_CONTENT_PROVIDER(p));
    g_object_unref(p);
  }

  void dispose(bool clear) {
    if (disposing) return;
    disposing = true;
    if (clear && owns_clipboard()) keep_after_session();
    // Every waiting read ends without data.
    while (!waiters.empty()) {
      Waiter *w = waiters.front();
      waiters.pop_front();
      finish(w, Reply{});
    }
    g_clear_object(&provider);
    stop_formats_wait();
    if (clipboard != nullptr) {
      g_signal_handler_disconnect(clipboard, changed_id);
      g_clear_object(&clipboard);
    }
  }
};

std::shared_ptr<Pasteboard> Pasteboard::create(GMainContext *owner, Callbacks callbacks) {
  std::shared_ptr<Pasteboard> pb(new Pasteboard());
  pb->gdk_ = std::make_shared<Gdk>();
  pb->gdk_->owner = g_main_context_ref(owner);
  pb->gdk_->callbacks = std::move(callbacks);
  wuk::rt::invoke_on(gdk_context(), [g = pb->gdk_] { g->start(); });
  return pb;
}

Pasteboard::~Pasteboard() { dispose(false); }

void Pasteboard::set_filter(PasteboardFilter filter) {
  wuk::rt::invoke_on(gdk_context(), [g = gdk_, f = std::move(filter)]() mutable { g->filter = std::move(f); });
}

void Pasteboard::declare(std::uint64_t declaration, std::int64_t own_change_count, std::vector<std::string> types,
                         guint request_id) {
  wuk::rt::invoke_on(gdk_context(), [g = gdk_, declaration, own_change_count, t = std::move(types),
                                     request_id]() mutable {
    g->declare(declaration, own_change_count, std::move(t), request_id);
  });
}

void Pasteboard::push_reply(guint request_id, const std::string &target, GBytes *data) {
  GBytes *held = data != nullptr && g_bytes_get_size(data) > 0 ? g_bytes_ref(data) : nullptr;
  wuk::rt::invoke_on(gdk_context(), [g = gdk_, request_id, target, held] { g->push_reply(request_id, target, held); });
}

void Pasteboard::drop_left_copy() {
  wuk::rt::invoke_on(gdk_context(), [g = gdk_] {
    if (g->clipboard == nullptr || g->disposing) return;
    GdkContentProvider *content = gdk_clipboard_get_content(g->clipboard);
    if (content == nullptr || !ZUL_IS_GDK_PASTEBOARD_PROVIDER(content) ||
        !ZUL_GDK_PASTEBOARD_PROVIDER(content)->after_session)
      return;
    ZUL_LOG_INFO(kGdkPasteboardTarget, "Cleared the remote copy an earlier session left: a newer one replaced it");
    g->set_content(nullptr);
  });
}

void Pasteboard::keep(guint request_id, const std::string &target, GBytes *data) {
  if (data == nullptr) return;
  wuk::rt::invoke_on(gdk_context(), [g = gdk_, request_id, target, held = g_bytes_ref(data)] {
    g->keep(request_id, target, held);
    g_bytes_unref(held);
  });
}

void Pasteboard::read(guint request_id, std::string target, guint32 flag, std::vector<std::string> types,
                      guint requestor, std::int64_t limit) {
  auto *job = new Gdk::Read();
  job->id = request_id;
  job->target = std::move(target);
  job->flag = flag;
  job->types = std::move(types);
  job->requestor = requestor;
  job->limit = limit;
  wuk::rt::invoke_on(gdk_context(), [g = gdk_, job] { g->read(job); });
}

void Pasteboard::dispose(bool clear) {
  wuk::rt::invoke_on(gdk_context(), [g = gdk_, clear] { g->dispose(clear); });
}

}  // namespace zul::features::clipboard::platform

// ---------------------------------------------------------------------------

static void zul_gdk_pasteboard_provider_finalize(GObject *object) {
  auto *self = ZUL_GDK_PASTEBOARD_PROVIDER(object);
  delete self->gdk;
  delete self->kept;
  if (self->formats != nullptr) gdk_content_formats_unref(self->formats);
  G_OBJECT_CLASS(zul_gdk_pasteboard_provider_parent_class)->finalize(object);
}

static void zul_gdk_pasteboard_provider_class_init(ZulGdkPasteboardProviderClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = zul_gdk_pasteboard_provider_finalize;
  auto *provider_class = GDK_CONTENT_PROVIDER_CLASS(klass);
  provider_class->ref_formats = [](GdkContentProvider *provider) {
    return gdk_content_formats_ref(ZUL_GDK_PASTEBOARD_PROVIDER(provider)->formats);
  };
  provider_class->write_mime_type_async = [](GdkContentProvider *provider, const char *mime_type, GOutputStream *stream,
                                             int io_priority, GCancellable *cancellable, GAsyncReadyCallback callback,
                                             gpointer user_data) {
    auto *self = ZUL_GDK_PASTEBOARD_PROVIDER(provider);
    GTask *task = g_task_new(provider, cancellable, callback, user_data);
    g_task_set_priority(task, io_priority);
    g_task_set_source_tag(task, reinterpret_cast<gpointer>(zul_gdk_pasteboard_provider_get_type));
    // GDK writes to another X program through a stream of this type (under
    // its converter for the Latin-1 targets), within its handling of the
    // program's request.
    GOutputStream *base = stream;
    if (G_IS_CONVERTER_OUTPUT_STREAM(base)) base = g_filter_output_stream_get_base_stream(G_FILTER_OUTPUT_STREAM(base));
    std::optional<zcp::X11PasteRequest> request;
    if (g_strcmp0(G_OBJECT_TYPE_NAME(base), "GdkX11SelectionOutputStream") == 0)
      request = zcp::x11_current_paste(gdk_display_get_default());
    g_task_set_task_data(task, new zcp::Pasteboard::Gdk::Writing{G_OUTPUT_STREAM(g_object_ref(stream)), request},
                         [](gpointer d) { delete static_cast<zcp::Pasteboard::Gdk::Writing *>(d); });
    // Held across the write: the reply may be the provider's last user.
    std::shared_ptr<zcp::Pasteboard::Gdk> gdk = *self->gdk;
    gdk->write(self, mime_type, task);
  };
  provider_class->write_mime_type_finish = [](GdkContentProvider *, GAsyncResult *result, GError **error) {
    return g_task_propagate_boolean(G_TASK(result), error);
  };
}

static void zul_gdk_pasteboard_provider_init(ZulGdkPasteboardProvider *self) {
  self->gdk = nullptr;
  self->formats = nullptr;
  self->request_id = 0;
  self->own_change_count = 0;
  self->kept = new std::shared_ptr<ZulGdkPasteboardKept>(std::make_shared<ZulGdkPasteboardKept>());
  self->after_session = false;
}
