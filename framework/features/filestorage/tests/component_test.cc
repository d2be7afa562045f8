// ZulFilestorage over a real channel and the test server: properties and
// their notifications, listings into the model and the phase, the
// reconnection refresh, downloads through a real resource handler and
// HTTPS server into a temporary download folder, and uploads of planned
// selections of real files.
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include <zul/features/filestorage.hpp>
#include <zul/features/filestorage_item.hpp>
#include <zul/session/certificate.hpp>
#include <zul/session/certificate_store.hpp>
#include <zul/testing/resource_http_server.hpp>

#include "filestorage_test_fixture.hpp"

namespace {

using namespace zul::features::filestorage::test;
namespace fsc = zul::features::filestorage_channel;
namespace fsi = zul::features::filestorage_item;
namespace comp = zul::features::filestorage_component;
using Server = zul::testing::FilestorageChannelServer;
using zul::features::filestorage::ItemPtr;

// Checks the component as an application sees it, through its properties, phase, list model and
// download results, on top of the same channel and server as the channel tests. A test first calls
// connect() for a channel and then bind() to hand it to the component; until then operations
// answer "Channel not connected". The fixture records each property notification by name, and
// take_notified() empties that record, so a test compares only what happened since its last look.
// Downloads add a resource handler and an HTTPS server: the channel carries the request, the
// server announces the file to the handler, and the handler fetches the bytes.
class FsComponent : public FsChannelFixture {
 protected:
  void SetUp() override {
    component_ = ZUL_FILESTORAGE(g_object_new(ZUL_TYPE_FILESTORAGE, nullptr));
    // Connected without a property name, so the handler runs for every property and records them
    // in the order they are emitted.
    g_signal_connect(component_, "notify", G_CALLBACK(+[](GObject *, GParamSpec *p, gpointer data) {
                       static_cast<std::vector<std::string> *>(data)->push_back(g_param_spec_get_name(p));
                     }),
                     &notified_);
  }
  // The order matters. The recorder goes first, so that unbinding is not recorded; the component
  // then lets go of the channel and is released; the base class takes the channel side down last.
  void TearDown() override {
    g_signal_handlers_disconnect_by_data(component_, &notified_);
    comp::set_filestorage_channel(component_, nullptr, std::nullopt);
    g_clear_object(&component_);
    FsChannelFixture::TearDown();
  }
  // Without a handler the component can still list and report statuses; the download tests pass
  // one in.
  void bind(std::optional<zul::session::ResourceHandler> handler = std::nullopt) {
    comp::set_filestorage_channel(component_, channel_, std::move(handler));
  }
  std::vector<std::string> model_paths() {
    GListModel *model = comp::model(component_);
    std::vector<std::string> out;
    for (guint i = 0; i < g_list_model_get_n_items(model); ++i) {
      // g_list_model_get_item returns a new reference, so each item is released after its path is
      // taken, and the model itself after the loop.
      auto *item = ZUL_FILESTORAGE_ITEM(g_list_model_get_item(model, i));
      out.push_back(fsi::path(item));
      g_object_unref(item);
    }
    g_object_unref(model);
    return out;
  }
  // Returns the record and leaves it empty in one step, so no notification is compared twice.
  std::vector<std::string> take_notified() { return std::exchange(notified_, {}); }

  ZulFilestorage *component_ = nullptr;
  std::vector<std::string> notified_;
};

TEST_F(FsComponent, PropertiesOfANewComponentAndTheFlags) {
  EXPECT_EQ(comp::status(component_), ZUL_FEATURE_STATUS_NOT_AVAILABLE);
  EXPECT_EQ(comp::upload_status(component_), ZUL_FEATURE_STATUS_NOT_AVAILABLE);
  EXPECT_EQ(comp::download_status(component_), ZUL_FEATURE_STATUS_NOT_AVAILABLE);
  // The flags are the application's own permission and start as true, independent of what the
  // server allows; a transfer status combines the two.
  EXPECT_TRUE(comp::allow_upload(component_));
  EXPECT_TRUE(comp::allow_download(component_));
  EXPECT_EQ(comp::path(component_), "");
  EXPECT_EQ(comp::phase(component_), ZUL_FILESTORAGE_PHASE_READY);
  connect(2);
  bind();
  EXPECT_EQ(take_notified(), (std::vector<std::string>{"status", "upload-status", "download-status"}));
  EXPECT_EQ(comp::status(component_), ZUL_FEATURE_STATUS_ACTIVE) << "active while the transfers are not allowed yet";
  EXPECT_EQ(comp::upload_status(component_), ZUL_FEATURE_STATUS_NOT_AVAILABLE);
  server_->send_status(0, 1);
  ASSERT_TRUE(iterate_until([&] { return comp::upload_status(component_) == ZUL_FEATURE_STATUS_AVAILABLE; }));
  EXPECT_EQ(take_notified(), std::vector<std::string>{"upload-status"});
  EXPECT_EQ(fs_log_count(logs_, "Notifying file upload status (Available)"), 1u);
  // The server has withdrawn nothing: the flag alone turns the upload status back to not
  // available, so the status is notified along with the flag.
  comp::set_allow_upload(component_, false);
  EXPECT_EQ(take_notified(), (std::vector<std::string>{"allow-upload", "status", "upload-status"}));
  EXPECT_EQ(comp::upload_status(component_), ZUL_FEATURE_STATUS_NOT_AVAILABLE);
  // Setting the value it already has must stay silent. GObject notifies on its own for a readable
  // property unless it is installed with G_PARAM_EXPLICIT_NOTIFY, so the component has to compare
  // the values and notify itself.
  g_object_set(component_, "allow-upload", FALSE, nullptr);
  EXPECT_TRUE(take_notified().empty());
  // Through g_object_set the same three (GLib's notify queue, frozen
  // during the call, dispatches them in its own order).
  g_object_set(component_, "allow-download", FALSE, nullptr);
  auto seen = take_notified();
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()),
            (std::set<std::string>{"allow-download", "status", "download-status"}));
  // The set above hides duplicates as well as order; the size shows that each of the three came
  // just once.
  EXPECT_EQ(seen.size(), 3u);
  // Both flags are off by now, so the overall status drops too, although the channel is still
  // bound.
  EXPECT_EQ(comp::status(component_), ZUL_FEATURE_STATUS_NOT_AVAILABLE);
}

TEST_F(FsComponent, BuildPath) {
  struct Case {
    const char *folder, *name, *path;
  };
  // A name that starts with a slash or a backslash counts as absolute and is returned as it is,
  // whatever the folder. Otherwise exactly one slash joins the two: "/a" and "/a/" both give
  // "/a/x", and an empty folder counts as the root.
  const Case cases[] = {{"", "x", "/x"}, {"/a", "x", "/a/x"}, {"/a", "/b", "/b"}, {"/a", "\\b", "\\b"}, {"/", "x", "/x"}, {"/a/", "x", "/a/x"}};
  for (const Case &c : cases) {
    // Only the "path" property is read, so neither a channel nor a listing is needed.
    g_object_set(component_, "path", c.folder, nullptr);
    EXPECT_EQ(comp::build_path(component_, c.name), c.path) << c.folder << " " << c.name;
  }
}

TEST_F(FsComponent, RefreshFillsAndSortsTheModel) {
  connect(2);
  for (const char *n : {"c", "a", "b"}) zul::test::write_file(root() + "/" + n, "x");
  // An unbound refresh is reported as an error to its caller, unlike a listing that fails on the
  // server, which the end of this test covers.
  auto none = fs_drive(comp::refresh(component_));
  ASSERT_TRUE(none.is_err());
  EXPECT_STREQ(none.error()->message, "Channel not connected");
  bind();
  take_notified();
  auto first = fs_spawn(comp::list_folder(component_, "/"));
  // Started while the first listing is still open, so it finds the component busy. It completes as
  // a success at once instead of queueing or listing again.
  auto second = fs_spawn(comp::refresh(component_));
  ASSERT_TRUE(iterate_until([&] { return first->has_value() && second->has_value(); }));
  EXPECT_TRUE((*first)->is_ok());
  EXPECT_TRUE((*second)->is_ok());
  EXPECT_EQ(fs_log_count(logs_, "Request to refresh list for path '/' ignored, already listing..."), 1u);
  EXPECT_EQ(server_->messages_of(10).size(), 1u) << "only the first lists";
  // "path" changes from empty to "/", and "phase" changes twice: to loading and back to ready. The
  // ignored refresh adds nothing.
  EXPECT_EQ(take_notified(), (std::vector<std::string>{"path", "phase", "phase"}));
  // The files were written as c, a, b.
  EXPECT_EQ(model_paths(), (std::vector<std::string>{"/a", "/b", "/c"}));
  EXPECT_EQ(comp::phase(component_), ZUL_FILESTORAGE_PHASE_READY);

  server_->options().list_end = {52, "gone"};
  ASSERT_TRUE(fs_drive(comp::refresh(component_)).is_ok()) << "a failed listing still completes";
  // The phase, not the result of refresh, is where a failed listing shows. The entries of the
  // earlier listing are cleared as well, so the model never shows old files next to an error.
  EXPECT_EQ(comp::phase(component_), ZUL_FILESTORAGE_PHASE_ERROR);
  EXPECT_TRUE(model_paths().empty());
  EXPECT_EQ(fs_log_count(logs_, "Refresh failed due to (gone)"), 1u);
}

TEST_F(FsComponent, ChannelLossDuringListingAndReconnectionRefresh) {
  Server::Options o;
  // With no answer coming, the listing stays open for as long as the test needs to take the
  // channel away under it.
  o.unanswered = {170};
  connect(2, o);
  zul::test::write_file(root() + "/a", "x");
  bind();
  g_object_set(component_, "path", "/", nullptr);
  auto listing = fs_spawn(comp::refresh(component_));
  ASSERT_TRUE(iterate_until([&] { return comp::phase(component_) == ZUL_FILESTORAGE_PHASE_LOADING; }));
  comp::set_filestorage_channel(component_, nullptr, std::nullopt);
  // The phase changes inside the call itself, before the loop has run and before the listing has
  // ended.
  EXPECT_EQ(comp::phase(component_), ZUL_FILESTORAGE_PHASE_ERROR);
  ASSERT_TRUE(iterate_until([&] { return listing->has_value(); }));
  // The abandoned listing ends later than the change of phase, and its end must not overwrite the
  // error phase.
  EXPECT_EQ(comp::phase(component_), ZUL_FILESTORAGE_PHASE_ERROR);
  // A new channel: the component lists "path" again by itself.
  server_->options().unanswered.clear();
  // It is the same channel object, but the component had none in between, so this counts as a
  // reconnection. The error phase is what makes it list again.
  bind();
  ASSERT_TRUE(iterate_until([&] { return comp::phase(component_) == ZUL_FILESTORAGE_PHASE_READY; }));
  EXPECT_EQ(model_paths(), std::vector<std::string>{"/a"});
  // Binding again while ready starts nothing.
  const auto lists = server_->messages_of(10).size();
  bind();
  // There is no event to wait for when nothing should happen, so a fixed number of non-blocking
  // turns gives a wrongly started listing the chance to reach the server.
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(server_->messages_of(10).size(), lists);
}

class FsDownload : public FsComponent {
 protected:
  zul::session::ResourceHandler make_handler() {
    zul::session::ResourceHandlerSettings s;
    s.host = "127.0.0.1";
    s.web_port = http_.port();
    s.session_id = "s-1";
    s.download_folder = downloads_.path();
    auto store = zul::session::CertificateStore::new_transient();
    auto cert = zul::session::Certificate::from_der(http_.cert_der());
    EXPECT_TRUE(cert.is_ok());
    // The certificate is stored under the same host as s.host, so that the handler can accept the
    // test server's own certificate.
    if (cert.is_ok()) store.add("127.0.0.1", cert.value(), false);
    s.certificate_store = store;
    return zul::session::ResourceHandler(std::move(s));
  }
  // The server announces each retrieved file as a resource; the HTTPS
  // server answers with `served_name` as the file name.
  void serve(zul::session::ResourceHandler handler, std::string served_name, bool announce = true) {
    Server::Options o;
    // The handler is captured as a copy, and the test binds another copy to the component. An
    // announcement made here still reaches the component, so the copies share one state.
    o.on_retrieve = [handler, announce](std::uint32_t, const std::string &remote, const std::string &) mutable {
      if (announce) {
        EXPECT_TRUE(handler.download_resource(7, zul::session::Resource(zul::session::ResourceDomain::File, remote),
                                              "tok", std::nullopt)
                        .is_ok());
      }
      // The retrieval is accepted whether or not the file was announced. With `announce` false the
      // component is thus left waiting for a resource that never comes.
      return std::optional<Server::Answer>(Server::Answer{10, ""});
    };
    connect(2, o);
    // hold_ and contents_ are read when a request arrives, so a test may change them after
    // serve(); the file name is fixed by the call.
    http_.respond = [this, served_name](WukHttpRequest *r, std::size_t) {
      if (hold_) {
        http_.hold(r);
        return;
      }
      zul::testing::answer_file(r, "attachment; filename=\"" + served_name + "\"", contents_);
    };
  }
  ItemPtr file_item(const std::string &path) {
    // The display name differs from the path on purpose, so that an error text shows which of the
    // two it was built from.
    return ItemPtr(fsi::create(ZUL_FILESTORAGE_ITEM_TYPE_FILE, path, "shown", "", nullptr, 0));
  }

  zul::testing::ResourceHttpServer http_;
  zul::test::TempDir downloads_;
  std::string contents_ = "the file's bytes";
  bool hold_ = false;
};

TEST_F(FsDownload, ServerNameIsSavedInsideTheDownloadFolder) {
  auto handler = make_handler();
  // The name comes from the HTTPS server and tries to step out of the folder; only where the file
  // really ends up counts.
  serve(handler, "../zul-filestorage-escape-probe");
  zul::test::write_file(root() + "/report.txt", contents_);
  bind(handler);
  auto [tx, rx] = wuk::rt::unbounded_channel<zul::session::DownloadProgress>();
  auto saved = fs_drive(comp::download(component_, file_item("/report.txt").get(), std::move(tx)));
  ASSERT_TRUE(saved.is_ok()) << fs_error_text(saved.error());
  const std::string path = saved.value();
  EXPECT_EQ(path.rfind(downloads_.path() + "/", 0), 0u) << path;
  gchar *folder = g_path_get_dirname(path.c_str());
  // The prefix check alone would also accept a path with ".." or a subfolder after it. The parent
  // must be the download folder exactly.
  EXPECT_EQ(std::string(folder), downloads_.path()) << path;
  g_free(folder);
  EXPECT_EQ(zul::test::read_file(path), contents_);
  EXPECT_EQ(zul::test::list_dir(downloads_.path()).size(), 1u) << "no part file is left";
  EXPECT_FALSE(zul::test::exists(downloads_.path() + "/../zul-filestorage-escape-probe"));
}

TEST_F(FsDownload, RefusalsBusyAndStops) {
  auto handler = make_handler();
  serve(handler, "f", false);
  zul::test::write_file(root() + "/f", contents_);
  ItemPtr dir(fsi::create(ZUL_FILESTORAGE_ITEM_TYPE_DIRECTORY, "/d", "d", "", nullptr, 0));
  // The item is a folder and there is no channel, so two refusals apply; the missing channel is
  // reported first. The same item once bound gets the folder error.
  auto unbound = fs_drive(comp::download(component_, dir.get(), std::nullopt));
  EXPECT_STREQ(unbound.error()->message, "Channel not connected");
  bind(handler);
  auto directory = fs_drive(comp::download(component_, dir.get(), std::nullopt));
  EXPECT_EQ(directory.error()->code, G_IO_ERROR_IS_DIRECTORY);
  EXPECT_STREQ(directory.error()->message, "Directory download not supported");
  // Nobody announces the file: a second request is busy, a stop cancels.
  auto first = fs_spawn(comp::download(component_, file_item("/f").get(), std::nullopt));
  // This is a different item object with the same path, so the busy check goes by path. The
  // refusal leaves the first request waiting, as the stop below shows.
  auto second = fs_drive(comp::download(component_, file_item("/f").get(), std::nullopt));
  EXPECT_EQ(second.error()->code, G_IO_ERROR_BUSY);
  EXPECT_STREQ(second.error()->message, "Download of shown already requested");
  comp::stop_download(component_, "/f");
  ASSERT_TRUE(iterate_until([&] { return first->has_value(); }));
  EXPECT_EQ((*first)->error()->code, G_IO_ERROR_CANCELLED);
  EXPECT_STREQ((*first)->error()->message, "Download request for /f cancelled");
  EXPECT_TRUE(http_.requests.empty()) << "the resource handler was not asked";
}

TEST_F(FsDownload, RefusedRetrievalEndsTheDownloadWithTheServersError) {
  auto handler = make_handler();
  serve(handler, "f");
  zul::test::write_file(root() + "/f", contents_);
  bind(handler);
  // A missing file is refused by the server's own check; a present one by
  // the refusal knob. Either ends the download at once (never the time-out)
  // with the server's code and text, and the path can be asked for again.
  struct Case {
    const char *path;
    std::int32_t refuse_code;  // 0: the server's own answer
    const char *refuse_text;
    GIOErrorEnum code;
    const char *message;
  };
  const Case cases[] = {
      {"/missing", 0, "", G_IO_ERROR_NOT_FOUND, "No such file"},
      {"/f", 30, "Bad name", G_IO_ERROR_INVALID_ARGUMENT, "Bad name"},
      {"/f", 50, "Disk on fire", G_IO_ERROR_FAILED, "Error: Disk on fire code: 50"},
  };
  for (const Case &c : cases) {
    // Without this, the refusal set for an earlier case would also answer a case that wants the
    // server's own check.
    server_->options().refuse.clear();
    if (c.refuse_code != 0) server_->options().refuse[150] = {c.refuse_code, c.refuse_text};
    // The second pass shows that the refusal released the path: a request left behind would answer
    // G_IO_ERROR_BUSY instead.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = fs_drive(comp::download(component_, file_item(c.path).get(), std::nullopt));
      ASSERT_TRUE(r.is_err()) << c.path;
      // GError codes have a meaning only within their domain, so the code below proves nothing
      // without this check.
      EXPECT_EQ(r.error()->domain, G_IO_ERROR) << c.path;
      EXPECT_EQ(r.error()->code, c.code) << c.path << " " << r.error()->message;
      EXPECT_STREQ(r.error()->message, c.message) << c.path;
    }
  }
  EXPECT_TRUE(http_.requests.empty()) << "the resource handler was not asked";
  EXPECT_EQ(fsc::pending_downloads(channel_), 0u);
  // Accepted again: the download completes.
  server_->options().refuse.clear();
  auto saved = fs_drive(comp::download(component_, file_item("/f").get(), std::nullopt));
  ASSERT_TRUE(saved.is_ok()) << fs_error_text(saved.error());
  EXPECT_EQ(zul::test::read_file(saved.value()), contents_);
}

TEST_F(FsDownload, StopAfterTheAnnouncementStopsTheHandler) {
  auto handler = make_handler();
  serve(handler, "f");
  hold_ = true;
  zul::test::write_file(root() + "/f", contents_);
  bind(handler);
  // The temporary item is released at the end of this statement while the download goes on, so the
  // download cannot count on the caller's reference.
  auto running = fs_spawn(comp::download(component_, file_item("/f").get(), std::nullopt));
  // Once the HTTPS server has the request, the announcement has been dealt with and the transfer
  // is the handler's. A stop from here on must reach the handler, where an earlier one only
  // cancels the waiting request.
  ASSERT_TRUE(iterate_until([&] { return !http_.requests.empty(); }));
  comp::stop_download(component_, "/f");
  ASSERT_TRUE(iterate_until([&] { return running->has_value(); }));
  // Only failure is required here, since the error now comes by way of the handler and not from
  // the component's own cancelled request.
  EXPECT_TRUE((*running)->is_err());
  EXPECT_EQ(fs_log_count(logs_, "Stopping download of file '/f'"), 1u);
  EXPECT_TRUE(zul::test::list_dir(downloads_.path()).empty()) << "nothing partial is presented";
}

TEST_F(FsDownload, NoAnnouncementTimesOutAfterFiveSeconds) {
  auto handler = make_handler();
  // The server still answers OK to the retrieval, so an accepted request alone must not stop the
  // clock; only the announcement does.
  serve(handler, "f", false);
  zul::test::write_file(root() + "/f", contents_);
  bind(handler);
  auto r = fs_drive(comp::download(component_, file_item("/f").get(), std::nullopt));
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error()->code, G_IO_ERROR_TIMED_OUT);
  EXPECT_STREQ(r.error()->message, "Download request for /f timed out");
  // A late announcement is only logged.
  EXPECT_TRUE(handler.download_resource(7, zul::session::Resource(zul::session::ResourceDomain::File, "/f"), "tok",
                                        std::nullopt)
                  .is_ok());
  // The handler takes the late announcement as valid, but the path is no longer waited for. The
  // log line appears once the loop has delivered it to the component.
  ASSERT_TRUE(iterate_until(
      [&] { return fs_log_count(logs_, "Skip download notification for an unknown file '/f'") == 1; }));
}

}  // namespace
