// ZulCocoaClipboardMonitor on GDK's clipboard under a private Xvfb, with
// xclip as the other application (and GTK content set in this process, as
// the viewer's own widgets would), between the clipboard component and a
// real clipboard channel over a WebSocket/TLS loopback against the test
// server's clipboard half. GDK runs on a thread of its own (GLib's global
// default context); the monitor, the component and the channel on the test's
// main thread with a context of their own, as the framework's main context.
#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include <wuk/runtime/main_context.h>
#include <zul/core/main-context.hpp>
#include <zul/features/clipboard.hpp>
#include <zul/zul-clipboard-monitor.h>

#include "clipboard_test_fixture.hpp"
#include "platform/clipboard_gdk_pasteboard.hpp"
#include "support/peer_skip.hpp"
#include "support/temp_dir.h"
#include "support/xvfb.hpp"

namespace {

using namespace clipboard_test;
namespace comp = zul::features::clipboard_component;
namespace zcp = zul::features::clipboard::platform;

bool gdk_monitor_have(const char *program) {
  gchar *path = g_find_program_in_path(program);
  g_free(path);
  return path != nullptr;
}

// The GDK thread of this process: it owns GLib's global default context.
class GdkMonitorThread {
 public:
  static GdkMonitorThread *get(std::string *why) {
    static GdkMonitorThread *self = [] {
      auto *t = new GdkMonitorThread();
      // A private server always: the clipboard of a desktop is not the
      // test's to change. GDK 4.8 hangs when it sends X clients a selection
      // larger than the server's biggest request (16 MiB by default) in
      // parts, so the server takes requests of up to 64 MiB.
      g_unsetenv("DISPLAY");
      t->display_ = new zul::testing::TestDisplay({"-maxbigreqsize", "64"});  // lives as long as the process
      if (!t->display_->ok()) {
        t->why_ = t->display_->reason();
        return t;
      }
      if (!gdk_monitor_have("xclip")) {
        t->why_ = "xclip is not installed (Debian package xclip)";
        return t;
      }
      std::promise<bool> ready;
      auto started = ready.get_future();
      std::thread([&ready] {
        GMainContext *d = g_main_context_default();
        g_main_context_acquire(d);
        ready.set_value(gtk_init_check());
        for (;;) g_main_context_iteration(d, TRUE);
      }).detach();
      if (!started.get()) t->why_ = "GTK could not open the display";
      return t;
    }();
    *why = self->why_;
    return self->why_.empty() ? self : nullptr;
  }

  // Runs f on the GDK thread and waits for it.
  template <class F>
  void run(F f) {
    std::promise<void> done;
    auto finished = done.get_future();
    wuk::rt::invoke_on(g_main_context_default(), [&] {
      f();
      done.set_value();
    });
    finished.get();
  }

 private:
  zul::testing::TestDisplay *display_ = nullptr;
  std::string why_;
};

struct GdkMonitorTool {
  int status = -1;
  std::string out;
  std::string err;
};

std::string gdk_monitor_read_file(const std::string &path) {
  gchar *text = nullptr;
  gsize n = 0;
  if (!g_file_get_contents(path.c_str(), &text, &n, nullptr)) return {};
  std::string out(text, n);
  g_free(text);
  return out;
}

// A PNG of w x h pixels in one colour.
std::string gdk_monitor_png(int w, int h) {
  std::string pixels;
  for (int i = 0; i < w * h; ++i) pixels += std::string("\x20\x80\xe0\xff", 4);
  GBytes *b = g_bytes_new(pixels.data(), pixels.size());
  GdkTexture *t = gdk_memory_texture_new(w, h, GDK_MEMORY_R8G8B8A8, b, static_cast<gsize>(w) * 4);
  GBytes *png = gdk_texture_save_to_png_bytes(t);
  std::string out(static_cast<const char *>(g_bytes_get_data(png, nullptr)), g_bytes_get_size(png));
  g_bytes_unref(png);
  g_object_unref(t);
  g_bytes_unref(b);
  return out;
}

std::pair<int, int> gdk_monitor_image_size(const std::string &bytes) {
  GBytes *b = g_bytes_new(bytes.data(), bytes.size());
  GdkTexture *t = gdk_texture_new_from_bytes(b, nullptr);
  g_bytes_unref(b);
  if (t == nullptr) return {-1, -1};
  std::pair<int, int> out{gdk_texture_get_width(t), gdk_texture_get_height(t)};
  g_object_unref(t);
  return out;
}

class GdkMonitorTest : public ClipboardChannelLoopback {
 protected:
  GdkMonitorTest() {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    zul::set_main_context(context_);
  }
  ~GdkMonitorTest() override {
    zul::set_main_context(nullptr);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
    zcp::set_provider_deadline(std::chrono::seconds(10));
  }

  void SetUp() override {
    std::string why;
    gdk_ = GdkMonitorThread::get(&why);
    if (gdk_ == nullptr) ZUL_SKIP_WITHOUT_PEER(why);
    component_ = ZUL_CLIPBOARD(g_object_new(ZUL_TYPE_CLIPBOARD, nullptr));
  }

  void TearDown() override {
    if (HasFailure()) dump_logs();
    g_clear_object(&component_);
    drop_monitor();
    ClipboardChannelLoopback::TearDown();
  }

  // What the clipboard code said, when a test failed.
  void dump_logs() {
    for (const auto &r : logs_.records())
      if (r.target.rfind("ZUL:clipboard", 0) == 0) fprintf(stderr, "%s: %s\n", r.target.c_str(), r.message.c_str());
  }

  // The monitor with a short poll period (and any other properties).
  template <class... Props>
  void make_monitor(Props... props) {
    monitor_ = ZUL_CLIPBOARD_MONITOR(g_object_new(ZUL_TYPE_COCOA_CLIPBOARD_MONITOR, "update-timeout", 40u, props...,
                                                  nullptr));
    g_signal_connect(monitor_, "update", G_CALLBACK(+[](ZulClipboardMonitor *, gpointer n) { ++*static_cast<int *>(n); }),
                     &updates_seen_);
    comp::set_clipboard_monitor(component_, monitor_);
    // The GDK half has started: its first job is done once a later one is.
    gdk_->run([] {});
    settle();
  }

  void drop_monitor() {
    if (monitor_ == nullptr) return;
    g_signal_handlers_disconnect_by_data(monitor_, &updates_seen_);
    if (component_ != nullptr) comp::set_clipboard_monitor(component_, nullptr);
    g_clear_object(&monitor_);
    // The GDK half's disposal has run.
    gdk_->run([] {});
  }

  void attach(Server::Options o = {}) {
    connect_ready(std::move(o));
    comp::set_clipboard_channel(component_, channel_);
  }

  // Jobs between the two threads have all run.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      gdk_->run([] {});
      while (g_main_context_iteration(context_, FALSE)) {
      }
    }
  }

  // A tool's run while this thread keeps serving the monitor.
  GdkMonitorTool tool(std::vector<std::string> argv, bool quiet_output = false) {
    auto run = std::async(std::launch::async, [argv, quiet_output] {
      std::vector<char *> args;
      for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
      args.push_back(nullptr);
      GdkMonitorTool r;
      gchar *out = nullptr, *err = nullptr;
      GError *error = nullptr;
      const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH |
                                                  (quiet_output ? G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL : 0));
      if (!g_spawn_sync(nullptr, args.data(), nullptr, flags, nullptr, nullptr, quiet_output ? nullptr : &out,
                        quiet_output ? nullptr : &err, &r.status, &error)) {
        r.err = error->message;
        g_error_free(error);
        return r;
      }
      if (out != nullptr) r.out.assign(out);
      if (err != nullptr) r.err.assign(err);
      g_free(out);
      g_free(err);
      return r;
    });
    if (!cb_iterate_until([&] { return run.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60)) {
      dump_logs();
      ADD_FAILURE() << argv[0] << " did not end";
      std::abort();  // the tool still holds its thread
    }
    return run.get();
  }

  // The pasted bytes of one type (a file keeps binary data whole).
  std::optional<std::string> paste(const std::string &type) {
    const std::string path = dir_.path() + "/paste.out";
    const GdkMonitorTool r =
        tool({"sh", "-c", "exec xclip -o -selection clipboard -t '" + type + "' > '" + path + "'"});
    if (r.status != 0) return std::nullopt;
    return gdk_monitor_read_file(path);
  }

  std::vector<std::string> paste_targets() {
    const GdkMonitorTool r = tool({"xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"});
    std::vector<std::string> out;
    gchar **lines = g_strsplit(r.out.c_str(), "\n", -1);
    for (gchar **l = lines; *l != nullptr; ++l)
      if (**l != '\0') out.emplace_back(*l);
    g_strfreev(lines);
    return out;
  }

  // Another application copies: xclip owns the clipboard (and stays in
  // the background until another owner takes it).
  void copy(const std::string &bytes, const std::string &type = "UTF8_STRING") {
    const std::string path = dir_.path() + "/copy.in";
    ASSERT_TRUE(g_file_set_contents(path.c_str(), bytes.data(), static_cast<gssize>(bytes.size()), nullptr));
    ASSERT_EQ(tool({"xclip", "-i", "-selection", "clipboard", "-t", type, path}, true).status, 0);
    // GDK has seen the new owner once it lists the type (it reports the
    // owner first, then its types); then the monitor has heard of it.
    const std::string mime = type == "UTF8_STRING" ? "text/plain;charset=utf-8" : type;
    ASSERT_TRUE(cb_iterate_until([&] {
      bool listed = false;
      gdk_->run([&] {
        GdkClipboard *cb = gdk_display_get_clipboard(gdk_display_get_default());
        listed = !gdk_clipboard_is_local(cb) &&
                 gdk_content_formats_contain_mime_type(gdk_clipboard_get_formats(cb), mime.c_str());
      });
      return listed;
    }));
    settle();
  }

  int changes() { return static_cast<int>(zul_clipboard_monitor_get_update_id(monitor_)); }

  // Waits for `n` updates and then two more poll periods. GDK can report
  // one foreign owner as two "changed" signals (the owner, then its
  // formats) when the X server answers slowly, so a loaded machine may
  // count one more: the test holds the lower bound and that no update
  // follows without a change.
  void expect_updates(int n) {
    ASSERT_TRUE(cb_iterate_until([&] { return updates_seen_ >= n; }));
    const gint64 until = g_get_monotonic_time() + 100 * 1000;
    cb_iterate_until([&] { return g_get_monotonic_time() > until; });
    const int seen = updates_seen_;
    EXPECT_LE(seen, n == 0 ? 0 : n + 1);
    const gint64 later = g_get_monotonic_time() + 100 * 1000;
    cb_iterate_until([&] { return g_get_monotonic_time() > later; });
    EXPECT_EQ(updates_seen_, seen);
  }

  // The client's ClipboardData for a request id, once it came.
  std::optional<zul::testing::ClipboardClientRecord> answer(std::uint32_t id) {
    std::optional<zul::testing::ClipboardClientRecord> found;
    cb_iterate_until([&] {
      for (const auto &m : server_->messages())
        if (m.field == 40 && m.id == id) found = m;
      return found.has_value();
    }, 20);
    return found;
  }

  // Everything the client sent before has reached the server.
  void client_barrier() {
    cc::request_data(channel_, 424242, "barrier");
    ASSERT_TRUE(cb_iterate_until([&] {
      for (const auto &m : server_->messages_of(30))
        if (m.id == 424242) return true;
      return false;
    }));
  }

  std::size_t requests_of(const std::string &target) {
    std::size_t n = 0;
    for (const auto &m : server_->messages_of(30))
      if (m.target == target) ++n;
    return n;
  }

  // The remote copies `contents` and the person leaves the session: its
  // targets are on the local clipboard.
  void remote_copied_and_left(std::map<std::string, std::string> contents, bool raw_mode = false) {
    Server::Options o;
    o.raw_mode = raw_mode;
    o.contents = std::move(contents);
    make_monitor();
    attach(std::move(o));
    server_->offer(server_->options().contents);
    sync();
    comp::set_user_active(component_, false);
    settle();
  }

  // The requests of a local paste (not those of the texts fetched as soon
  // as the remote copies, whose ids have the top bit set).
  std::vector<zul::testing::ClipboardClientRecord> paste_requests() {
    std::vector<zul::testing::ClipboardClientRecord> out;
    for (const auto &m : server_->messages_of(30))
      if ((m.id & 0x80000000u) == 0) out.push_back(m);
    return out;
  }

  std::string parsed_log(const std::string &counts, const std::string &names) {
    return "Parsed clipboard targets (" + counts + ", update id=" + std::to_string(changes()) + "): " + names;
  }

  std::size_t monitor_log(const std::string &text) { return log_count("ZUL:clipboard-monitor-cocoa", text); }

  GMainContext *context_ = nullptr;
  GdkMonitorThread *gdk_ = nullptr;
  ZulClipboard *component_ = nullptr;
  ZulClipboardMonitor *monitor_ = nullptr;
  int updates_seen_ = 0;
  zul::test::TempDir dir_;
};

TEST_F(GdkMonitorTest, TheComponentsMonitorIsThePasteboardMonitor) {
  ZulClipboardMonitor *m = zul_clipboard_monitor_new();
  EXPECT_TRUE(ZUL_IS_COCOA_CLIPBOARD_MONITOR(m));
  const char *const *builtin = ZUL_CLIPBOARD_MONITOR_GET_CLASS(m)->builtin_disabled_targets;
  ASSERT_NE(builtin, nullptr);
  EXPECT_EQ(std::vector<std::string>(builtin, builtin + 4),
            (std::vector<std::string>{"timestamp", "targets", "save_targets", "multiple"}));
  EXPECT_FALSE(zul_clipboard_monitor_is_target_allowed(m, "TARGETS"));
  g_object_unref(m);
  gdk_->run([] {});
}

TEST_F(GdkMonitorTest, LocalTextReachesTheServerAfterActivation) {
  make_monitor();
  attach();
  copy("copied in another application");
  expect_updates(1);
  client_barrier();
  EXPECT_TRUE(server_->messages_of(20).empty());  // nothing before the activation
  comp::set_user_active(component_, true);
  ASSERT_TRUE(cb_iterate_until([&] { return server_->messages_of(20).size() == 1; }));
  EXPECT_EQ(server_->messages_of(20)[0].targets, (std::vector<std::string>{"zul/text"}));
  EXPECT_EQ(monitor_log(parsed_log("zul=1, raw=0, raw mapped=1, raw filtered=0", "zul/text")), 1u);
  server_->request_data("zul/text", 3);
  const auto a = answer(3);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->error, ZUL_CLIPBOARD_ERROR_NONE);
  EXPECT_EQ(a->payload, std::optional<std::string>("copied in another application"));
  // A target that was not announced is not read.
  server_->request_data("zul/image", 4);
  ASSERT_TRUE(answer(4).has_value());
  EXPECT_EQ(answer(4)->error, ZUL_CLIPBOARD_ERROR_GENERIC);
  EXPECT_FALSE(answer(4)->payload.has_value());
}

TEST_F(GdkMonitorTest, SeveralChangesInOnePeriodGiveOneUpdate) {
  make_monitor();
  g_object_set(monitor_, "update-timeout", 40u, nullptr);
  const int before = changes();
  gdk_->run([] {
    GdkClipboard *cb = gdk_display_get_clipboard(gdk_display_get_default());
    gdk_clipboard_set_text(cb, "one");
    gdk_clipboard_set_text(cb, "two");
  });
  ASSERT_TRUE(cb_iterate_until([&] { return changes() >= before + 2; })) << changes() << " " << before;
  expect_updates(1);
}

TEST_F(GdkMonitorTest, WhatIsCopiedLaterIsNotSentForAnEarlierAnnouncement) {
  make_monitor();
  attach();
  copy("first");
  comp::set_user_active(component_, true);
  ASSERT_TRUE(cb_iterate_until([&] { return server_->messages_of(20).size() == 1; }));
  // The copy's wait sees text listed, which the first owner listed too:
  // wait until the monitor has counted the new owner.
  const int before = changes();
  copy("second, not announced yet");
  ASSERT_TRUE(cb_iterate_until([&] { return changes() > before; }));
  server_->request_data("zul/text", 5);
  ASSERT_TRUE(answer(5).has_value());
  EXPECT_EQ(answer(5)->error, ZUL_CLIPBOARD_ERROR_GENERIC);
  EXPECT_FALSE(answer(5)->payload.has_value());
}

// xclip sends a text larger than a quarter of the server's largest request
// (4 MiB here) in parts. GDK's own read lost the end of such a transfer
// about every second time, and nothing reached the server.
TEST_F(GdkMonitorTest, TextsCopiedInPartsReachTheServerWholeEachTime) {
  make_monitor();
  attach();
  // "東京 🙂 Grüße" and a line break, in UTF-8.
  const std::string line = "\xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x99\x82 Gr\xc3\xbc\xc3\x9f" "e\n";
  // One byte over a part, a part and a bit, two parts and a byte.
  const std::size_t sizes[] = {(4u << 20) + 1, 4500000, (8u << 20) + 1, (4u << 20) + 1, 4500000, 4500000};
  for (std::uint32_t n = 0; n < std::size(sizes); ++n) {
    std::string text = "copy " + std::to_string(n) + ": ";
    while (text.size() + line.size() <= sizes[n]) text += line;
    text.resize(sizes[n], '.');
    comp::set_user_active(component_, false);
    const int before = changes();
    copy(text);
    ASSERT_TRUE(cb_iterate_until([&] { return changes() > before; }));
    // GDK may count the new owner twice (the owner, then its types): an
    // announcement made between the two is no longer the current one and
    // the request is refused unread; the user comes back once more then.
    std::optional<zul::testing::ClipboardClientRecord> a;
    for (std::uint32_t attempt = 0; attempt < 3 && !a; ++attempt) {
      const std::size_t announced = server_->messages_of(20).size();
      comp::set_user_active(component_, false);
      comp::set_user_active(component_, true);
      ASSERT_TRUE(cb_iterate_until([&] { return server_->messages_of(20).size() > announced; }));
      const std::uint32_t id = 100 * (n + 1) + attempt;
      server_->request_data("zul/text", id);
      a = answer(id);
      if (a && !a->payload && a->error == ZUL_CLIPBOARD_ERROR_GENERIC && attempt < 2) a.reset();
    }
    ASSERT_TRUE(a.has_value()) << "copy " << n;
    EXPECT_EQ(a->error, ZUL_CLIPBOARD_ERROR_NONE) << "copy " << n;
    ASSERT_TRUE(a->payload.has_value()) << "copy " << n;
    EXPECT_EQ(a->payload->size(), text.size()) << "copy " << n;
    EXPECT_TRUE(*a->payload == text) << "copy " << n;
  }
}

TEST_F(GdkMonitorTest, LocalImagesGoOutAsPng) {
  make_monitor();
  attach();
  const std::string png = gdk_monitor_png(3, 2);
  copy(png, "image/png");
  comp::set_user_active(component_, true);
  ASSERT_TRUE(cb_iterate_until([&] { return server_->messages_of(20).size() == 1; }));
  EXPECT_EQ(server_->messages_of(20)[0].targets, (std::vector<std::string>{"zul/image"}));
  server_->request_data("zul/image", 8);
  ASSERT_TRUE(answer(8).has_value());
  EXPECT_EQ(answer(8)->payload, std::optional<std::string>(png));

  // A TIFF on the clipboard becomes PNG for the server.
  const std::string tiff = [&] {
    GBytes *b = g_bytes_new(png.data(), png.size());
    GBytes *t = zcp::convert_png_to_tiff(b);
    std::string out(static_cast<const char *>(g_bytes_get_data(t, nullptr)), g_bytes_get_size(t));
    g_bytes_unref(t);
    g_bytes_unref(b);
    return out;
  }();
  copy(tiff, "image/tiff");
  comp::set_user_active(component_, false);
  comp::set_user_active(component_, true);
  ASSERT_TRUE(cb_iterate_until([&] { return server_->messages_of(20).size() == 2; }));
  server_->request_data("zul/image", 9);
  const auto a = answer(9);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(a->payload.has_value());
  EXPECT_EQ(a->payload->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(gdk_monitor_image_size(*a->payload), std::make_pair(3, 2));
  EXPECT_EQ(monitor_log("Converting image/tiff to zul/image"), 1u);
}

TEST_F(GdkMonitorTest, ACopyOverTheLimitIsRefusedWithoutReadingItAll) {
  make_monitor("max-payload-size-copy", 1000);
  attach();
  copy(std::string(300000, 'x'));
  comp::set_user_active(component_, true);
  ASSERT_TRUE(cb_iterate_until([&] { return server_->messages_of(20).size() == 1; }));
  server_->request_data("zul/text", 2);
  ASSERT_TRUE(answer(2).has_value());
  EXPECT_EQ(answer(2)->error, ZUL_CLIPBOARD_ERROR_DATA_EXCEEDS_LIMIT);
  EXPECT_FALSE(answer(2)->payload.has_value());
  EXPECT_EQ(log_count("ZUL:clipboard-monitor", "Clipboard 'zul/text' data of 1001 bytes exceeds max-payload-size-copy=1000"),
            1u);
}

TEST_F(GdkMonitorTest, RemoteTargetsAreOfferedOnDeactivation) {
  const std::string png = gdk_monitor_png(5, 4);
  remote_copied_and_left({{"zul/text", "Grüße vom Server"}, {"zul/image", png}});
  const std::vector<std::string> targets = paste_targets();
  for (const char *t : {"text/plain;charset=utf-8", "UTF8_STRING", "image/png", "image/tiff"})
    EXPECT_NE(std::find(targets.begin(), targets.end(), t), targets.end()) << t;
  // The text came as it was copied (its request apart from the
  // declaration's ids), and serves the paste.
  ASSERT_TRUE(cb_iterate_until([&] { return monitor_log("Kept zul/text of 18 bytes for local pastes (request id: 1)") == 1; }));
  EXPECT_EQ(paste("UTF8_STRING"), std::optional<std::string>("Grüße vom Server"));
  EXPECT_EQ(requests_of("zul/text"), 1u);
  EXPECT_NE(server_->messages_of(30)[0].id & 0x80000000u, 0u);
  // The picture is asked for when pasted, under the first declaration's id.
  EXPECT_EQ(requests_of("zul/image"), 0u);
  EXPECT_EQ(paste("image/png"), std::optional<std::string>(png));
  ASSERT_EQ(paste_requests().size(), 1u);
  EXPECT_EQ(paste_requests()[0].id, 1u);

  // TIFF converted from the server's PNG, as tiffinfo reads it.
  const auto tiff = paste("image/tiff");
  ASSERT_TRUE(tiff.has_value());
  const std::string path = dir_.path() + "/pasted.tiff";
  ASSERT_TRUE(g_file_set_contents(path.c_str(), tiff->data(), static_cast<gssize>(tiff->size()), nullptr));
  if (gdk_monitor_have("tiffinfo")) {
    const GdkMonitorTool info = tool({"tiffinfo", path});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("Image Width: 5 Image Length: 4"), std::string::npos) << info.out;
  } else {
    ADD_FAILURE() << "tiffinfo is not installed (Debian package libtiff-tools)";
  }
  EXPECT_EQ(monitor_log("Converting zul/image to image/tiff"), 1u);

  // The monitor's own change is no update, and the server may not read it
  // back.
  expect_updates(0);
  server_->request_data("zul/text", 11);
  ASSERT_TRUE(answer(11).has_value());
  EXPECT_EQ(answer(11)->error, ZUL_CLIPBOARD_ERROR_GENERIC);
}

// Raw names the server announces are not offered on this desktop: a
// server-chosen file list ("text/uri-list", the file manager's copied files)
// would make a paste in the file manager act on paths the server picked. Only
// the types the clipboard defines are offered.
TEST_F(GdkMonitorTest, RawServerTypesAreNotOfferedLocally) {
  remote_copied_and_left({{"zul/text", "plain words"},
                          {"text/uri-list", "file:///etc/passwd\r\n"},
                          {"x-special/gnome-copied-files", "cut\nfile:///home/user/.bashrc"},
                          {"application/x-zul-server-type", "x"}},
                         true);
  const std::vector<std::string> targets = paste_targets();
  EXPECT_NE(std::find(targets.begin(), targets.end(), "UTF8_STRING"), targets.end());
  for (const char *t : {"text/uri-list", "x-special/gnome-copied-files", "application/x-zul-server-type"})
    EXPECT_EQ(std::find(targets.begin(), targets.end(), t), targets.end()) << t;
  EXPECT_EQ(paste("UTF8_STRING"), std::optional<std::string>("plain words"));
}

TEST_F(GdkMonitorTest, ATwentyMebibytePngPastesWhole) {
  // A PNG of exactly the paste limit: signature, a header chunk, one large
  // private chunk and the end chunk.
  std::string png("\x89PNG\r\n\x1a\n", 8);
  png += std::string("\0\0\0\x0dIHDR\0\0\0\x10\0\0\0\x10\x08\x06\0\0\0\0\0\0\0", 25);
  const std::size_t body = 20971520 - png.size() - 12 - 12;
  png += std::string({char(body >> 24), char(body >> 16), char(body >> 8), char(body)});
  png += "zuLd";
  std::string data(body, '\0');
  guint32 x = 12345;
  for (char &c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  png += data;
  png += std::string(4, '\0');
  png += std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12);
  ASSERT_EQ(png.size(), 20971520u);
  remote_copied_and_left({{"zul/image", png}});
  const auto pasted = paste("image/png");
  ASSERT_TRUE(pasted.has_value());
  EXPECT_EQ(pasted->size(), png.size());
  EXPECT_TRUE(*pasted == png);
}

TEST_F(GdkMonitorTest, WithNoAnswerTheReaderGetsNothingAtTheDeadline) {
  zcp::set_provider_deadline(std::chrono::milliseconds(300));
  Server::Options o;
  o.answer_requests = false;
  make_monitor();
  attach(std::move(o));
  server_->send_update({"zul/text"});
  sync();
  comp::set_user_active(component_, false);
  settle();
  // xclip is refused (no empty text handed over as a success), as
  // UTF8_STRING and then as the STRING it falls back to.
  EXPECT_EQ(paste("UTF8_STRING"), std::nullopt);
  EXPECT_EQ(monitor_log("No data provided for type: text/plain;charset=utf-8"), 2u);
  // The text fetched as it was copied, and the paste's requests (xclip
  // asks for STRING once UTF8_STRING is refused).
  const std::size_t asked = requests_of("zul/text");
  ASSERT_FALSE(paste_requests().empty());
  // The late answer serves the next read without asking the server again.
  server_->send_data("zul/text", paste_requests()[0].id, 0, std::string("late but whole"));
  ASSERT_TRUE(cb_iterate_until([&] { return monitor_log("Received zul/text payload of 14 bytes (request id: 1)") == 1; }));
  settle();
  EXPECT_EQ(paste("UTF8_STRING"), std::optional<std::string>("late but whole"));
  EXPECT_EQ(requests_of("zul/text"), asked);
  EXPECT_EQ(monitor_log("Found previous zul/text data for request id: 1"), 1u);
}

// Another program copied over the remote's declaration: a write that still
// reaches the declaration's provider is refused at once, naming the update
// the clipboard is at now (the one the monitor notified and the component
// sent the server), before the target filter is asked and without asking
// the server for anything.
TEST_F(GdkMonitorTest, AReplacedDeclarationRefusesItsReadsNamingTheUpdate) {
  remote_copied_and_left({{"zul/text", "remote words"}});
  const int own = changes();
  GdkContentProvider *declared = nullptr;
  gdk_->run([&] {
    GdkContentProvider *c = gdk_clipboard_get_content(gdk_display_get_clipboard(gdk_display_get_default()));
    if (c != nullptr) declared = GDK_CONTENT_PROVIDER(g_object_ref(c));
  });
  ASSERT_NE(declared, nullptr);
  const std::size_t announced = server_->messages_of(20).size();
  copy("taken by another program");
  ASSERT_TRUE(cb_iterate_until([&] { return changes() > own; }));
  comp::set_user_active(component_, true);
  ASSERT_TRUE(cb_iterate_until([&] { return server_->messages_of(20).size() > announced; }));
  EXPECT_EQ(server_->messages_of(20).back().targets, (std::vector<std::string>{"zul/text"}));
  // The poll notifies the update the clipboard is at.
  int update = 0;
  ASSERT_TRUE(cb_iterate_until([&] {
    update = changes();
    return monitor_log("Notify clipboard update event (update id: " + std::to_string(update) + ")") == 1;
  }));

  // Writes the provider's text as GDK does for a reader; true when it wrote.
  auto write = [&] {
    std::atomic<int> outcome{-1};
    gdk_->run([&] {
      GOutputStream *out = g_memory_output_stream_new_resizable();
      gdk_content_provider_write_mime_type_async(
          declared, "text/plain;charset=utf-8", out, G_PRIORITY_DEFAULT, nullptr,
          +[](GObject *source, GAsyncResult *result, gpointer data) {
            const gboolean ok = gdk_content_provider_write_mime_type_finish(GDK_CONTENT_PROVIDER(source), result, nullptr);
            static_cast<std::atomic<int> *>(data)->store(ok ? 1 : 0);
          },
          &outcome);
      g_object_unref(out);
    });
    EXPECT_TRUE(cb_iterate_until([&] { return outcome.load() >= 0; }));
    return outcome.load() == 1;
  };
  const std::string refused = "Render of zul/text (text/plain;charset=utf-8) refused (request id: 1): update " +
                              std::to_string(update) + " is locally available";
  EXPECT_FALSE(write());
  EXPECT_EQ(monitor_log(refused), 1u);
  // With the text's target disabled since, the refusal is still that one.
  const char *disabled[] = {"zul/text", nullptr};
  g_object_set(monitor_, "disabled-targets", disabled, nullptr);
  settle();
  EXPECT_FALSE(write());
  EXPECT_EQ(monitor_log(refused), 2u);
  EXPECT_EQ(monitor_log("Render of zul/text (text/plain;charset=utf-8) refused (request id: 1): target is not allowed"),
            0u);
  EXPECT_EQ(monitor_log("Requested zul/text (text/plain;charset=utf-8) data for rendering (request id: 1)"), 0u);
  EXPECT_TRUE(paste_requests().empty());
  gdk_->run([&] { g_object_unref(declared); });
}

// The connection lost or the session over: the remote's text stays
// pasteable (fetched as it was copied), the picture, asked for only when
// pasted, goes with the monitor; with nothing kept the clipboard is
// cleared.
TEST_F(GdkMonitorTest, DisposingWhileOwningKeepsTheRemoteText) {
  remote_copied_and_left({{"zul/text", "remote café"}, {"zul/image", gdk_monitor_png(5, 4)}});
  ASSERT_TRUE(cb_iterate_until([&] { return monitor_log("Kept zul/text of 12 bytes for local pastes (request id: 1)") == 1; }));
  drop_monitor();
  const std::vector<std::string> targets = paste_targets();
  EXPECT_NE(std::find(targets.begin(), targets.end(), "UTF8_STRING"), targets.end());
  EXPECT_EQ(std::find(targets.begin(), targets.end(), "image/png"), targets.end());
  EXPECT_EQ(paste("UTF8_STRING"), std::optional<std::string>("remote café"));
  EXPECT_EQ(paste("STRING"), std::optional<std::string>("remote caf\xe9"));
  EXPECT_EQ(paste("image/png"), std::nullopt);
  EXPECT_EQ(requests_of("zul/image"), 0u);
}

TEST_F(GdkMonitorTest, DisposingWhileOwningNothingKeptClearsTheClipboard) {
  remote_copied_and_left({{"zul/image", gdk_monitor_png(5, 4)}});
  ASSERT_FALSE(paste_targets().empty());
  drop_monitor();
  EXPECT_TRUE(paste_targets().empty());
  EXPECT_EQ(paste("image/png"), std::nullopt);
}

TEST_F(GdkMonitorTest, CopyPermissionsHoldBothWays) {
  Server::Options o;
  o.contents = {{"zul/text", "remote"}};
  make_monitor();
  attach(std::move(o));
  g_object_set(component_, "allow-copy-to-local", FALSE, "allow-copy-to-remote", FALSE, nullptr);
  copy("kept local");
  server_->offer(server_->options().contents);
  sync();
  comp::set_user_active(component_, false);
  comp::set_user_active(component_, true);
  settle();
  // The local clipboard still holds what xclip copied; nothing went out.
  EXPECT_EQ(paste("UTF8_STRING"), std::optional<std::string>("kept local"));
  client_barrier();
  EXPECT_TRUE(server_->messages_of(20).empty());
  server_->request_data("zul/text", 6);
  ASSERT_TRUE(answer(6).has_value());
  EXPECT_EQ(answer(6)->error, ZUL_CLIPBOARD_ERROR_GENERIC);
  EXPECT_FALSE(answer(6)->payload.has_value());
}

TEST_F(GdkMonitorTest, OnConnectionSyncSendsWhatWasCopiedBefore) {
  make_monitor();
  copy("copied before connecting");
  comp::set_clipboard_sync_mode(component_, ZUL_CLIPBOARD_SYNC_MODE_ON_CONNECTION);
  attach();
  ASSERT_TRUE(cb_iterate_until([&] { return server_->messages_of(20).size() == 1; }));
  EXPECT_EQ(server_->messages_of(20)[0].targets, (std::vector<std::string>{"zul/text"}));
  server_->request_data("zul/text", 12);
  ASSERT_TRUE(answer(12).has_value());
  EXPECT_EQ(answer(12)->payload, std::optional<std::string>("copied before connecting"));
}

// Content set in this process, as a widget of the viewer would copy it.
void gdk_monitor_set_local(const std::vector<std::pair<std::string, std::string>> &parts) {
  std::vector<GdkContentProvider *> providers;
  for (const auto &[type, bytes] : parts) {
    GBytes *b = g_bytes_new(bytes.data(), bytes.size());
    providers.push_back(gdk_content_provider_new_for_bytes(type.c_str(), b));
    g_bytes_unref(b);
  }
  GdkContentProvider *all = gdk_content_provider_new_union(providers.data(), providers.size());
  gdk_clipboard_set_content(gdk_display_get_clipboard(gdk_display_get_default()), all);
  g_object_unref(all);
}

struct GdkMonitorListCase {
  const char *name;
  std::vector<std::pair<std::string, std::string>> parts;
  std::vector<std::string> disabled;
  ZulClipboardQuirks quirks;
  std::vector<std::string> zul;
  std::vector<std::string> raw;
  std::string parsed_counts;
  std::string parsed_names;
};

TEST_F(GdkMonitorTest, LocalTypesAreListedByTheirFlags) {
  const GdkMonitorListCase cases[] = {
      {"three text types", {{"text/plain;charset=utf-8", "a"}, {"text/plain", "a"}, {"UTF8_STRING", "a"}}, {},
       ZUL_CLIPBOARD_QUIRK_ALLOW_HTML_WHEN_RTF_AVAILABLE, {"zul/text"}, {},
       "zul=1, raw=0, raw mapped=3, raw filtered=0", "zul/text"},
      {"html beside a disabled rtf", {{"text/html", "<b>"}, {"text/rtf", "{\\rtf1}"}}, {"zul/rtf"},
       ZUL_CLIPBOARD_QUIRK_NONE, {}, {},
       "zul=0, raw=0, raw mapped=0, raw filtered=2", ""},
      {"html beside an allowed rtf", {{"text/html", "<b>"}, {"text/rtf", "{\\rtf1}"}}, {}, ZUL_CLIPBOARD_QUIRK_NONE,
       {"zul/rtf", "zul/html"}, {},
       "zul=2, raw=0, raw mapped=2, raw filtered=0", "zul/rtf, zul/html"},
      {"html disabled", {{"text/html", "<b>"}}, {"ZUL/HTML"}, ZUL_CLIPBOARD_QUIRK_ALLOW_HTML_WHEN_RTF_AVAILABLE, {}, {},
       "zul=0, raw=0, raw mapped=0, raw filtered=1", ""},
      {"raw names", {{"application/x-zul-test", "r"}, {"image/png", "p"}}, {},
       ZUL_CLIPBOARD_QUIRK_ALLOW_HTML_WHEN_RTF_AVAILABLE, {"zul/image"}, {"application/x-zul-test"},
       "zul=1, raw=1, raw mapped=1, raw filtered=0", "zul/image, "
       "application/x-zul-test"},
      {"raw disabled", {{"application/x-zul-test", "r"}}, {"zul/raw"},
       ZUL_CLIPBOARD_QUIRK_ALLOW_HTML_WHEN_RTF_AVAILABLE, {}, {},
       "zul=0, raw=0, raw mapped=0, raw filtered=1", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const char *> disabled;
    for (const auto &d : c.disabled) disabled.push_back(d.c_str());
    disabled.push_back(nullptr);
    make_monitor("clipboard-quirks", c.quirks, "disabled-targets", disabled.data());
    // GDK lists every type (the X server may refuse a claim that follows
    // the previous one too closely: GDK then reports a foreign, empty
    // clipboard, and the content is set again).
    std::string listed;
    bool all = false;
    for (int attempt = 0; attempt < 5 && !all; ++attempt) {
      gdk_->run([&] { gdk_monitor_set_local(c.parts); });
      cb_iterate_until([&] {
        bool settled = false;
        gdk_->run([&] {
          GdkClipboard *cb = gdk_display_get_clipboard(gdk_display_get_default());
          GdkContentFormats *f = gdk_clipboard_get_formats(cb);
          char *text = gdk_content_formats_to_string(f);
          listed = std::string(text) + (gdk_clipboard_is_local(cb) ? " (local)" : " (remote)");
          g_free(text);
          all = gdk_clipboard_is_local(cb);
          for (const auto &part : c.parts) all = all && gdk_content_formats_contain_mime_type(f, part.first.c_str());
          settled = all || !gdk_clipboard_is_local(cb);
        });
        return settled;
      });
    }
    ASSERT_TRUE(all) << listed;
    ASSERT_TRUE(cb_iterate_until([&] { return changes() >= 1; }));
    settle();
    logs_.take();
    char **zul = nullptr, **raw = nullptr;
    guint n_zul = 0, n_raw = 0;
    ASSERT_TRUE(zul_clipboard_monitor_get_targets(monitor_, &zul, &n_zul, &raw, &n_raw));
    std::vector<std::string> got_zul(zul, zul + n_zul), got_raw(raw, raw + n_raw);
    g_strfreev(zul);
    g_strfreev(raw);
    EXPECT_EQ(got_zul, c.zul);
    // GDK may add the types it derives (text/plain beside UTF-8 text).
    for (const auto &r : c.raw) EXPECT_NE(std::find(got_raw.begin(), got_raw.end(), r), got_raw.end()) << r;
    EXPECT_EQ(monitor_log(parsed_log(c.parsed_counts, c.parsed_names)), 1u);
    drop_monitor();
  }
}

TEST_F(GdkMonitorTest, TextAndImagesCopiedInThisProcessReachTheServer) {
  make_monitor();
  attach();
  gdk_->run([] { gdk_monitor_set_local({{"text/html", "<i>local</i>"}}); });
  ASSERT_TRUE(cb_iterate_until([&] { return changes() >= 1; }));
  comp::set_user_active(component_, true);
  ASSERT_TRUE(cb_iterate_until([&] { return server_->messages_of(20).size() == 1; }));
  EXPECT_EQ(server_->messages_of(20)[0].targets, (std::vector<std::string>{"zul/html"}));
  server_->request_data("zul/html", 21);
  ASSERT_TRUE(answer(21).has_value());
  EXPECT_EQ(answer(21)->payload, std::optional<std::string>("<i>local</i>"));

  // An image copied as a texture goes out as PNG (GDK serializes it).
  const int before = changes();
  gdk_->run([] {
    std::string pixels;
    for (int i = 0; i < 6 * 5; ++i) pixels += std::string("\x10\x20\x30\xff", 4);
    GBytes *b = g_bytes_new(pixels.data(), pixels.size());
    GdkTexture *t = gdk_memory_texture_new(6, 5, GDK_MEMORY_R8G8B8A8, b, 24);
    gdk_clipboard_set_texture(gdk_display_get_clipboard(gdk_display_get_default()), t);
    g_object_unref(t);
    g_bytes_unref(b);
  });
  ASSERT_TRUE(cb_iterate_until([&] { return changes() > before; }));
  comp::set_user_active(component_, false);
  comp::set_user_active(component_, true);
  ASSERT_TRUE(cb_iterate_until([&] { return server_->messages_of(20).size() == 2; }));
  const std::vector<std::string> announced = server_->messages_of(20)[1].targets;
  EXPECT_NE(std::find(announced.begin(), announced.end(), "zul/image"), announced.end());
  server_->request_data("zul/image", 22);
  const auto image = answer(22);
  ASSERT_TRUE(image.has_value());
  ASSERT_TRUE(image->payload.has_value());
  EXPECT_EQ(image->payload->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(gdk_monitor_image_size(*image->payload), std::make_pair(6, 5));
}

TEST(GdkPasteboardConversion, PngAndTiffConvertBothWays) {
  const std::string png = gdk_monitor_png(7, 3);
  GBytes *p = g_bytes_new(png.data(), png.size());
  GBytes *tiff = zcp::convert_png_to_tiff(p);
  ASSERT_NE(tiff, nullptr);
  const std::string order(static_cast<const char *>(g_bytes_get_data(tiff, nullptr)), 2);
  EXPECT_TRUE(order == "MM" || order == "II") << order;
  GBytes *back = zcp::convert_image_to_png(tiff);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(gdk_monitor_image_size(std::string(static_cast<const char *>(g_bytes_get_data(back, nullptr)),
                                               g_bytes_get_size(back))),
            std::make_pair(7, 3));
  GBytes *junk = g_bytes_new_static("not an image", 12);
  EXPECT_EQ(zcp::convert_png_to_tiff(junk), nullptr);
  EXPECT_EQ(zcp::convert_image_to_png(junk), nullptr);
  g_bytes_unref(junk);
  g_bytes_unref(back);
  g_bytes_unref(tiff);
  g_bytes_unref(p);
}

}  // namespace
