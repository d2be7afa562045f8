// The file-storage models, the session's operations over a fake framework
// object that keeps every handler until the test answers it, and the
// window's rules, all without a display.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "storage/model/filestorage_view_model.hpp"
#include "storage/model/storage_browser.hpp"
#include "storage/model/storage_coordinator.hpp"
#include "storage/model/storage_items.hpp"
#include "storage/model/transfer_list.hpp"
#include "support/temp_dir.h"

namespace zul::viewer::storage {
namespace {
using zul::test::TempDir;

// Each call builds its own `RemoteEntry`, so two items with equal arguments share no object and
// can only compare equal by value. Passing `std::nullopt` as the time stands for an entry the
// server sent no time for.
StorageItem file(std::string path, std::uint64_t size = 1, std::optional<std::int64_t> t = 1000) {
  return StorageItem::make(RemoteEntry{1, std::move(path), std::nullopt, t, size});
}
// The time here is 0, which is 1970 and not the `distant_past()` of an entry without a time.
StorageItem folder(std::string path) { return StorageItem::make(RemoteEntry{0, std::move(path), std::nullopt, 0, 0}); }

std::vector<std::string> names(const std::vector<StorageItem> &items) {
  std::vector<std::string> out;
  for (const auto &i : items) out.push_back(i.name());
  return out;
}

// The icon follows the last dot-separated piece that is not empty, compared in lower case.
// "a.tar." therefore counts as "tar", "pdf" without a dot is its own last piece, and "..." has no
// piece at all and gets the plain document. A directory skips the lookup, so "song.mp3" as a
// folder keeps the folder icon.
TEST(StorageItem, Icons) {
  struct Case {
    const char *path;
    bool dir;
    const char *icon;
  } cases[] = {
      {"/x/Report.PDF", false, "doc.richtext.fill"}, {"archive.tar.gz", false, "doc.zipper"},
      {"pdf", false, "doc.richtext.fill"},           {"Makefile", false, "doc.fill"},
      {".bashrc", false, "doc.fill"},                {"song.mp3", true, "folder.fill"},
      {"...", false, "doc.fill"},                    {"", false, "doc.fill"},
      {"a.tar.", false, "doc.zipper"},               {"main.CPP", false, "chevron.left.forwardslash.chevron.right"},
      {"setup.exe", false, "app.fill"},              {"movie.webm", false, "film.fill"},
  };
  for (const auto &c : cases) {
    auto item = StorageItem::make(RemoteEntry{c.dir ? 0 : 1, c.path, std::nullopt, std::nullopt, 0});
    EXPECT_EQ(item.icon(), c.icon) << c.path;
  }
}

// The name drops a trailing "/", while `id()` stays the path as delivered. The root has no last
// component and keeps "/" as its name.
TEST(StorageItem, NamesAndEquality) {
  EXPECT_EQ(file("/a/b/").name(), "b");
  EXPECT_EQ(file("/").name(), "/");
  EXPECT_EQ(file("plain").name(), "plain");
  EXPECT_EQ(file("/a/b.txt").id(), "/a/b.txt");
  EXPECT_NE(file("/a", 1), file("/a", 2));
  EXPECT_EQ(file("/a", 1), file("/a", 1));  // two framework objects
  EXPECT_NE(file("/a"), folder("/a"));
  EXPECT_EQ(file("/a", 1, std::nullopt).timestamp(), distant_past());
  // Only type 0 makes a directory; an unknown type such as 7 is handled as a file.
  EXPECT_EQ(StorageItem::make(RemoteEntry{7, "/x", {}, {}, 0}).is_directory(), false);
}

// The clock values are passed in, so the test needs no waiting. With 25 of 100 moved in 10 s the
// rate is 2.5 per second, and the remaining 75 take 30 s. The 400 ms check falls within the first
// half second, where no estimate is given even though bytes have moved.
TEST(StorageTransfer, Eta) {
  auto start = StorageClock::now();
  StorageTransfer t(0, "a", StorageTransfer::Kind::Download, "/a", start);
  EXPECT_FALSE(t.eta(start + std::chrono::seconds(10)));  // no total
  t.total = 100;
  EXPECT_FALSE(t.eta(start + std::chrono::seconds(10)));  // nothing moved
  t.transferred = 25;
  EXPECT_FALSE(t.eta(start + std::chrono::milliseconds(400)));
  auto eta = t.eta(start + std::chrono::seconds(10));
  ASSERT_TRUE(eta);
  EXPECT_NEAR(*eta, 30.0, 1e-9);
}

TEST(StorageTransferQueue, IdsAndAnnouncements) {
  StorageTransferQueue q;
  int items_changes = 0, id_changes = 0;
  // Tracking is one-shot, so each callback registers itself again; without that the counters would
  // stop at one. The lambdas capture the `std::function` objects by reference, so these must stay
  // in scope as long as the queue can announce.
  std::function<void()> watch_items = [&] { ++items_changes; q.track_items(watch_items); };
  std::function<void()> watch_id = [&] { ++id_changes; q.track_next_id(watch_id); };
  q.track_items(watch_items);
  q.track_next_id(watch_id);
  EXPECT_EQ(q.add("a", StorageTransfer::Kind::Download, "/a"), 0);
  EXPECT_EQ(q.add("b", StorageTransfer::Kind::Upload, std::nullopt), 1);
  EXPECT_TRUE(q.remove(0));
  EXPECT_FALSE(q.remove(0));
  EXPECT_EQ(q.add("c", StorageTransfer::Kind::Download, "/c"), 2);  // not reused
  items_changes = 0;
  q.update_progress(0, 5, 10);  // removed id: nothing
  EXPECT_EQ(items_changes, 0);
  EXPECT_EQ(q.count(), 2u);
  q.update_progress(2, 5, 10);
  EXPECT_EQ(items_changes, 2);  // transferred, then total
  EXPECT_EQ(q.items().at(2).total, 10u);
  q.set_upload_id(1, 77);
  EXPECT_EQ(q.items().at(1).upload_id, 77u);
  q.clear();
  EXPECT_TRUE(q.is_empty());
  // Clearing, unlike removing, starts the numbering again at 0. An id kept from before a `clear()`
  // can therefore name a different transfer afterwards.
  EXPECT_EQ(q.add("d", StorageTransfer::Kind::Download, "/d"), 0);
  q.clear();
  id_changes = items_changes = 0;
  q.clear();  // next id already 0: only items announced
  EXPECT_EQ(id_changes, 0);
  EXPECT_EQ(items_changes, 1);
}

// The defaults file lives inside `dir`, so `dir` must be declared first: it is built before the
// path is needed and destroyed after `defaults`.
class StorageDefaultsTest : public ::testing::Test {
 protected:
  TempDir dir;
  UserDefaults defaults{dir / "defaults.ini"};
};

// Covers both directions of the saved sort order. With nothing stored, loading yields one entry,
// name ascending, so callers can rely on index 0.
TEST_F(StorageDefaultsTest, SortOrder) {
  auto order = StorageBrowser::load_sort_order(defaults);
  ASSERT_EQ(order.size(), 1u);
  EXPECT_EQ(order[0], (StorageSort{StorageSort::Key::Name, true}));
  defaults.set(kSortColumnKey, std::string("size"));
  defaults.set(kSortAscendingKey, false);
  EXPECT_EQ(StorageBrowser::load_sort_order(defaults)[0], (StorageSort{StorageSort::Key::Size, false}));
  // Neither value is usable: "kind" is no known column, and a text "no" is not read as false. Each
  // falls back to its default, which gives name ascending again.
  defaults.set(kSortColumnKey, std::string("kind"));
  defaults.set(kSortAscendingKey, std::string("no"));
  EXPECT_EQ(StorageBrowser::load_sort_order(defaults)[0], (StorageSort{StorageSort::Key::Name, true}));

  defaults.reset();
  // Storing an empty order writes nothing, so the column key stays absent after the reset.
  StorageBrowser::store_sort_order(defaults, {});
  EXPECT_FALSE(defaults.contains(kSortColumnKey));
  // Only the first of several sort keys is saved; the ascending size after it is dropped.
  StorageBrowser::store_sort_order(defaults, {{StorageSort::Key::Timestamp, false}, {StorageSort::Key::Size, true}});
  EXPECT_EQ(defaults.string(kSortColumnKey), "timestamp");
  EXPECT_FALSE(defaults.boolean(kSortAscendingKey));
  // A sort by path has no stored name of its own and is saved as "name", with its direction kept.
  StorageBrowser::store_sort_order(defaults, {{StorageSort::Key::Path, true}});
  EXPECT_EQ(defaults.string(kSortColumnKey), "name");
  EXPECT_TRUE(defaults.boolean(kSortAscendingKey));
}

// The setter compares old and new items one by one and announces only a difference. The second
// call passes new objects with equal values and stays silent; in the third, the size of "/b" goes
// from 2 to 3 and is announced.
TEST(StorageBrowser, GuardedSettersAndClear) {
  StorageBrowser b;
  int announced = 0;
  std::function<void()> watch = [&] { ++announced; b.items_property().track(watch); };
  b.items_property().track(watch);
  b.set_items({file("/a", 1), file("/b", 2)});
  EXPECT_EQ(announced, 1);
  b.set_items({file("/a", 1), file("/b", 2)});  // equal item by item
  EXPECT_EQ(announced, 1);
  b.set_items({file("/a", 1), file("/b", 3)});
  EXPECT_EQ(announced, 2);
  b.clear();
  EXPECT_EQ(announced, 3);
  // The items are already empty, so clearing again announces nothing.
  b.clear();
  EXPECT_EQ(announced, 3);
  EXPECT_EQ(b.current_path(), "");
  EXPECT_EQ(b.download_status(), 2u);
  EXPECT_FALSE(b.is_loading());
}

// The framework's object: every call is kept until the test answers it.
class FakeFilestorage : public RemoteFilestorage {
 public:
  // Handlers are kept in call order, which lets a test answer several listings in any order or not
  // at all.
  struct Listing {
    std::optional<std::string> path;
    std::function<void(std::optional<StorageError>, std::vector<RemoteEntry>)> handler;
  };
  struct Download {
    // A copy, since `download_file` receives the entry by reference and this record outlives that
    // call.
    RemoteEntry entry;
    std::function<void(std::optional<StorageError>, std::optional<std::string>)> completion;
    Progress progress;
  };
  struct Upload {
    std::vector<std::string> files;
    std::string folder;
    Done completion;
    Progress progress;
    // The id comes through its own callback, apart from the completion. A test can thus hold an
    // upload that has started but has no id to stop it by.
    std::function<void(std::uint32_t)> upload_id;
  };
  std::vector<Listing> listings;
  std::vector<Download> downloads;
  std::vector<Upload> uploads;
  std::vector<std::pair<std::string, Done>> deletes, creates;
  std::vector<std::pair<std::string, std::string>> moves;
  std::vector<std::string> stopped_downloads;
  std::vector<std::uint32_t> stopped_uploads;

  void list_folder(std::optional<std::string> path,
                   std::function<void(std::optional<StorageError>, std::vector<RemoteEntry>)> handler) override {
    listings.push_back({std::move(path), std::move(handler)});
  }
  void download_file(const RemoteEntry &entry,
                     std::function<void(std::optional<StorageError>, std::optional<std::string>)> completion,
                     Progress progress) override {
    downloads.push_back({entry, std::move(completion), std::move(progress)});
  }
  void delete_file(const RemoteEntry &entry, Done handler) override { deletes.emplace_back(entry.path, std::move(handler)); }
  // Unlike the other operations, a move succeeds at once, inside the call. What the session does
  // after a successful rename has therefore already happened when `rename` returns.
  void move_file(const RemoteEntry &entry, const std::string &new_path, Done handler) override {
    moves.emplace_back(entry.path, new_path);
    handler(std::nullopt);
  }
  void create_folder(const std::string &path, Done handler) override { creates.emplace_back(path, std::move(handler)); }
  void upload_files(const std::vector<std::string> &files, const std::string &folder, Done completion,
                    Progress progress, std::function<void(std::uint32_t)> upload_id) override {
    uploads.push_back({files, folder, std::move(completion), std::move(progress), std::move(upload_id)});
  }
  // Stops are recorded and nothing more: no completion follows by itself, so a test that wants the
  // framework's late answer must call the kept completion.
  void stop_download_file(const std::string &p) override { stopped_downloads.push_back(p); }
  void stop_upload_files(std::uint32_t id) override { stopped_uploads.push_back(id); }
};

// The raw counterpart of `file()` and `folder()`, for use in listing answers. All entries carry
// the same time, so they differ by type, path and size alone.
RemoteEntry entry(std::int32_t type, std::string path, std::uint64_t size = 1) {
  return RemoteEntry{type, std::move(path), std::nullopt, 1000, size};
}

class StorageSessionTest : public ::testing::Test {
 protected:
  TempDir downloads;
  StorageBrowser browser;
  StorageTransferQueue transfers;
  std::vector<StorageFailure> failures;
  std::vector<DownloadNotice> notices;
  std::shared_ptr<FakeFilestorage> fs = std::make_shared<FakeFilestorage>();
  // The session works on the models above and its hooks write to the vectors above, so it is
  // declared last and released first. The three empty hooks are not needed here, because
  // `answer_check()` reports an empty folder by default and no name conflict comes up.
  std::shared_ptr<StorageCoordinator> session = std::make_shared<StorageCoordinator>(
      browser, transfers,
      StorageCoordinatorHooks{[this](const StorageFailure &f) { failures.push_back(f); },
                              [this](const DownloadNotice &n) { notices.push_back(n); }, {}, {}, {}});
  void SetUp() override { session->attach(fs, "host.example", downloads.path()); }
  // An upload looks into its folder first: the folder's answer, holding
  // none of the upload's names unless given.
  static void answer_check(FakeFilestorage &storage, std::vector<RemoteEntry> entries = {}) {
    // A failed assertion in a helper leaves only the helper; the calling test runs on.
    ASSERT_FALSE(storage.listings.empty());
    // Answers the newest listing, so this must come right after the upload, before anything else
    // asks for a folder.
    storage.listings.back().handler(std::nullopt, std::move(entries));
  }
  void answer_check(std::vector<RemoteEntry> entries = {}) { answer_check(*fs, std::move(entries)); }
};

// Two listings are in flight and are answered in reverse order. The first answer to arrive ends
// the loading state even though "a" is still open, and the later answer replaces both path and
// items, whatever order the requests had.
TEST_F(StorageSessionTest, ListingAppliesEachAnswer) {
  session->list_folder("a");
  session->list_folder(std::string());
  EXPECT_TRUE(browser.is_loading());
  ASSERT_EQ(fs->listings.size(), 2u);
  EXPECT_EQ(fs->listings[1].path, std::nullopt);  // empty: the default folder
  fs->listings[1].handler(std::nullopt, {entry(1, "/r.txt")});
  EXPECT_FALSE(browser.is_loading());
  EXPECT_EQ(browser.current_path(), "");
  fs->listings[0].handler(std::nullopt, {entry(0, "a/sub"), entry(1, "a/x")});
  EXPECT_EQ(browser.current_path(), "a");  // the last answer decides
  ASSERT_EQ(browser.items().size(), 2u);
  session->list_folder("b");
  // A failed listing keeps the folder shown before. The failure's detail is the path that was
  // asked for, "b", not the current one.
  fs->listings[2].handler(StorageError{kStorageErrorDomain, 6, "gone"}, {});
  EXPECT_EQ(browser.current_path(), "a");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].title, "List Folder Failed");
  EXPECT_EQ(failures[0].label, "Resource Not Found");
  EXPECT_EQ(failures[0].detail, "b");
}

// The session counts as busy from the request until the completion. The first transfer of a new
// queue has id 0, which is how the progress of 10 of 40 is found below.
TEST_F(StorageSessionTest, DownloadCompletesIntoTheFolder) {
  auto item = file("/remote/report.pdf");
  session->download(item);
  ASSERT_EQ(fs->downloads.size(), 1u);
  EXPECT_TRUE(session->keeps_session_alive());
  fs->downloads[0].progress(10, 40);
  EXPECT_EQ(transfers.items().at(0).transferred, 10u);
  // The fake writes no file, so the test puts it in the download folder before reporting success.
  std::ofstream(downloads / "report.pdf") << "pdf";
  fs->downloads[0].completion(std::nullopt, std::string("report.pdf"));
  EXPECT_FALSE(session->keeps_session_alive());
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].path, downloads / "report.pdf");
  EXPECT_EQ(notices[0].name, "report.pdf");
  EXPECT_TRUE(failures.empty());
}

// The framework reports success, yet the name "../x" would lead out of the download folder. The
// session turns this into a failure and sends no notice.
TEST_F(StorageSessionTest, DownloadedNameOutsideTheFolderFails) {
  session->download(file("/r/x"));
  fs->downloads[0].completion(std::nullopt, std::string("../x"));
  EXPECT_TRUE(notices.empty());
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].title, "Download Failed");
}

TEST_F(StorageSessionTest, CancelledTransfersCompleteSilently) {
  // Ids follow the order of the calls: the download gets 0 and the upload 1. The download asks for
  // no listing, so the first one recorded is the upload's look into "dest".
  session->download(file("/r/a.txt"));
  session->upload_files("dest", {"/local/one.txt", "/local/two.txt"});
  EXPECT_EQ(fs->listings.at(0).path, "dest");
  answer_check();
  ASSERT_EQ(fs->uploads.size(), 1u);
  // An upload of several files is one transfer whose name joins the file names with line breaks;
  // `transfer_row` later splits such a name into its lines.
  EXPECT_EQ(transfers.items().at(1).name, "one.txt\ntwo.txt");
  // An upload without its id cannot be stopped yet.
  session->stop_upload(transfers.items().at(1));
  EXPECT_TRUE(fs->stopped_uploads.empty());
  // Once the id has arrived the same stop call goes through, with 9 as the argument. Both stops
  // take their transfer off the list at once, without waiting for the framework's completion.
  fs->uploads[0].upload_id(9);
  session->stop_upload(transfers.items().at(1));
  session->stop_download(transfers.items().at(0));
  EXPECT_EQ(fs->stopped_uploads, std::vector<std::uint32_t>{9});
  EXPECT_EQ(fs->stopped_downloads, std::vector<std::string>{"/r/a.txt"});
  EXPECT_TRUE(transfers.is_empty());
  // The late answers differ on purpose, an error for the download and a success for the upload.
  // Neither may surface once the transfer was stopped.
  fs->downloads[0].completion(StorageError{kStorageErrorDomain, 3, "stopped"}, std::nullopt);
  fs->uploads[0].completion(std::nullopt);
  EXPECT_TRUE(failures.empty());
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(fs->listings.size(), 1u);  // its look into the folder; no refresh after a cancelled upload
}

TEST_F(StorageSessionTest, RenameCreateDeleteRefresh) {
  auto item = file("/d/a.txt");
  // An empty name and the unchanged name are both dropped before the framework is asked.
  session->rename(item, "");
  session->rename(item, "a.txt");
  EXPECT_TRUE(fs->moves.empty());
  session->rename(item, "b.txt");
  ASSERT_EQ(fs->moves.size(), 1u);
  // The framework receives the bare new name, not a full path such as "/d/b.txt".
  EXPECT_EQ(fs->moves[0].second, "b.txt");
  // The fake's move has already succeeded, so the refresh is recorded by now.
  EXPECT_EQ(fs->listings.size(), 1u);
  session->create_folder("New");
  // Code 5 would read "Resource Already Exists" in the storage domain. From another domain the
  // number means nothing here, and the message is used instead.
  fs->creates[0].second(StorageError{"other.domain", 5, "x"});
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].title, "Create Folder Failed");
  EXPECT_EQ(failures[0].label, "x");  // another domain's error reads as its own words
  session->remove_item(item);
  fs->deletes[0].second(std::nullopt);
  // One refresh from the rename and one from the deletion. The failed folder creation asked for
  // none.
  EXPECT_EQ(fs->listings.size(), 2u);
}

TEST_F(StorageSessionTest, DetachClearsAndSilencesEverything) {
  session->download(file("/r/a"));
  // Set by hand so that the reset done by `detach()` can be seen.
  browser.set_current_path("x");
  session->detach();
  EXPECT_TRUE(transfers.is_empty());
  EXPECT_EQ(browser.current_path(), "");
  // A success that arrives after the detach is ignored: no notice, although the name itself is
  // valid.
  fs->downloads[0].completion(std::nullopt, std::string("a"));
  EXPECT_TRUE(notices.empty());
  session->list_folder("y");  // no file storage now
  EXPECT_TRUE(fs->listings.empty());
}

// A failed transfer stays with its reason until retried or removed; a retry
// asks the framework for the same transfer again; a transfer the user
// stopped is no failure.
TEST_F(StorageSessionTest, FailedTransfersKeepTheirReasonAndCanBeRetried) {
  int changes = 0;
  auto owner = std::make_shared<int>(0);
  // Registered once and still called for both failures below, so unlike the queue's `track_items`
  // this watch needs no renewal.
  session->watch_failed(owner, [&] { ++changes; });
  session->upload_files("dest", {"/local/one.txt", "/local/two.txt"});
  answer_check();
  session->download(file("/r/a.txt"));
  ASSERT_EQ(fs->uploads.size(), 1u);
  fs->uploads[0].completion(StorageError{kStorageErrorDomain, 0, "Error: No space left on device code: 50"});
  fs->downloads[0].completion(StorageError{kStorageErrorDomain, 8, "Download request for /r/a.txt timed out"},
                              std::nullopt);
  ASSERT_EQ(session->failed().size(), 2u);
  EXPECT_EQ(changes, 2);
  // Copies, because `retry` removes the entries from the list that `failed()` returns, and both
  // ids are used after that.
  const FailedTransfer up = session->failed()[0], down = session->failed()[1];
  EXPECT_EQ(up.title, "Upload Failed");
  EXPECT_EQ(up.names, "one.txt\ntwo.txt");
  EXPECT_EQ(up.reason, "Error: No space left on device code: 50");
  EXPECT_EQ(down.title, "Download Failed");
  EXPECT_EQ(down.label, "Operation Timed Out");
  EXPECT_EQ(down.reason, "Download request for /r/a.txt timed out");
  EXPECT_EQ(failures.size(), 2u);  // the banner and the notification too
  EXPECT_TRUE(session->can_retry());

  session->retry(up.id);
  // A retried upload looks into its folder again before sending, since the names there may have
  // changed. The retried download below goes straight to the framework.
  answer_check();
  ASSERT_EQ(fs->uploads.size(), 2u);
  EXPECT_EQ(fs->uploads[1].files, (std::vector<std::string>{"/local/one.txt", "/local/two.txt"}));
  EXPECT_EQ(fs->uploads[1].folder, "dest");
  session->retry(down.id);
  ASSERT_EQ(fs->downloads.size(), 2u);
  EXPECT_EQ(fs->downloads[1].entry.path, "/r/a.txt");
  EXPECT_TRUE(session->failed().empty());
  EXPECT_EQ(transfers.count(), 2u);
  session->retry(up.id);  // already retried: nothing
  EXPECT_EQ(fs->uploads.size(), 2u);

  // A retry that succeeds leaves no failure; a stopped one is none.
  fs->uploads[1].completion(std::nullopt);
  // The finished upload has left the queue, so the first and only entry is the retried download.
  session->stop_download(transfers.items().begin()->second);
  fs->downloads[1].completion(StorageError{kStorageErrorDomain, 3, "stopped"}, std::nullopt);
  EXPECT_TRUE(session->failed().empty());

  session->upload_files("dest", {"/local/x"});
  answer_check();
  // The third upload of this test, hence index 2. Its failure is dropped by hand here instead of
  // being retried.
  fs->uploads[2].completion(StorageError{kStorageErrorDomain, 5, "exists"});
  ASSERT_EQ(session->failed().size(), 1u);
  session->remove_failed(session->failed()[0].id);
  EXPECT_TRUE(session->failed().empty());
}

// What a failed transfer says: the lost connection in the person's words,
// whether the channel's close or the download body's failed read came first.
TEST(StorageFailureReason, TheLostConnectionInThePersonsWords) {
  using Kind = StorageTransfer::Kind;
  // Code 7 of the storage domain means a lost connection whatever the message says, even when it
  // is empty. A broken body read says the same, but for downloads; an upload with that text keeps
  // the message as it came. A full disk, a folder without write permission and a rejected
  // certificate put a plain sentence before the original message.
  const struct {
    StorageError error;
    Kind kind;
    const char *reason;
  } cases[] = {
      {{kStorageErrorDomain, 7, "File storage channel closed during upload"}, Kind::Upload,
       "The connection to the server was lost before the upload finished."},
      {{kStorageErrorDomain, 7, ""}, Kind::Download,
       "The connection to the server was lost before the download finished."},
      {{"g-io-error-quark", 0, "error reading HTTP body response: Software caused connection abort"}, Kind::Download,
       "The connection to the server was lost before the download finished."},
      {{"g-io-error-quark", 0, "Unable to create partial file: No space left on device"}, Kind::Download,
       "The download folder's disk is full: Unable to create partial file: No space left on device"},
      {{kStorageErrorDomain, 0, "Unable to create partial file: Permission denied"}, Kind::Download,
       "The download folder cannot be written: Unable to create partial file: Permission denied"},
      {{kStorageErrorDomain, 0, "cannot execute HTTP request: The certificate is NOT trusted (PeerCertificateRejected)"},
       Kind::Download,
       "The server's certificate is not the one trusted for this session: cannot execute HTTP request: The "
       "certificate is NOT trusted (PeerCertificateRejected)"},
      {{"", 1, "error reading HTTP body response: reset"}, Kind::Upload, "error reading HTTP body response: reset"},
  };
  for (const auto &c : cases) EXPECT_EQ(storage_failure_reason(c.error, c.kind), c.reason) << c.error.message;
}

// The connection lost mid-transfer: what was running says it was cut off
// (not cancelled), stays after the disconnection and is retried on the
// next connection's file storage.
TEST_F(StorageSessionTest, TransfersCutOffByTheLostConnectionSaySo) {
  // Three transfers with ids 0, 1 and 2. The download is recorded in a vector of its own, so the
  // second upload is `uploads[1]` although its transfer id is 2.
  session->upload_files("/", {"/local/big.bin"});
  answer_check();
  session->download(file("/r/a.txt"));
  session->upload_files("/", {"/local/stopped.bin"});
  answer_check();
  fs->uploads[1].upload_id(4);
  session->stop_upload(transfers.items().at(2));
  session->detach();
  // Two failures from three transfers: the stopped upload had already left the queue when the
  // connection went.
  ASSERT_EQ(session->failed().size(), 2u);
  EXPECT_EQ(session->failed()[0].names, "big.bin");
  EXPECT_EQ(session->failed()[0].label, "Connection Lost");  // the code's own label: nobody cancelled
  EXPECT_EQ(session->failed()[0].reason, "The connection to the server was lost before the upload finished.");
  EXPECT_EQ(session->failed()[1].reason, "The connection to the server was lost before the download finished.");
  // Retrying needs an attached storage object. Without one, `retry` leaves the entry in the list,
  // so the user can try again after reconnecting.
  EXPECT_FALSE(session->can_retry());
  session->retry(session->failed()[0].id);
  EXPECT_EQ(session->failed().size(), 2u) << "no retry without a connection";
  // The framework's late completions change nothing.
  fs->uploads[0].completion(StorageError{kStorageErrorDomain, 7, "File storage channel closed during upload"});
  EXPECT_EQ(session->failed().size(), 2u);

  // Its own completion before the disconnection says the same.
  auto again = std::make_shared<FakeFilestorage>();
  session->attach(again, "host.example", downloads.path());
  EXPECT_TRUE(session->can_retry());
  // The failures outlive the old storage object, and the retry is sent to the one attached now.
  session->retry(session->failed()[0].id);
  answer_check(*again);
  ASSERT_EQ(again->uploads.size(), 1u);
  EXPECT_EQ(again->uploads[0].files, std::vector<std::string>{"/local/big.bin"});
  again->uploads[0].completion(StorageError{kStorageErrorDomain, 7, "File storage channel closed during upload"});
  ASSERT_EQ(session->failed().size(), 2u);
  // The retry removed the first entry and its new failure is added at the end, behind the
  // download's. That is why "big.bin" is now at index 1.
  EXPECT_EQ(session->failed()[1].reason, "The connection to the server was lost before the upload finished.");
}

// Numbering starts at 2 and the number goes before the extension, with ".tar.gz" kept whole when a
// stem precedes it. A folder's dot starts no extension, so "my.photos" gets its number at the end.
// Names compare without regard to case, beyond ASCII too: "GRÜSSE (2).txt" takes the number 2 from
// "Grüße.txt", which gets 3.
TEST(FreeUploadName, TheFirstNumberNoNameTakes) {
  struct Case {
    const char *name;
    bool folder;
    std::vector<std::string> taken;
    const char *free;
  } cases[] = {
      {"report.txt", false, {"report.txt"}, "report (2).txt"},
      {"report.txt", false, {"report.txt", "report (2).txt", "REPORT (3).TXT"}, "report (4).txt"},
      {"backup.tar.gz", false, {"backup.tar.gz"}, "backup (2).tar.gz"},
      {"Makefile", false, {"Makefile"}, "Makefile (2)"},
      {"my.photos", true, {"my.photos"}, "my.photos (2)"},
      {".tar.gz", false, {".tar.gz"}, ".tar (2).gz"},
      {"Grüße.txt", false, {"GRÜSSE (2).txt"}, "Grüße (3).txt"},
  };
  for (const auto &c : cases) EXPECT_EQ(free_upload_name(c.name, c.folder, c.taken), c.free) << c.name;
}

// Uploads of real local files into a folder that may hold their names: the
// question comes before anything is sent; Replace sends the file itself,
// Keep Both sends the same bytes under a free name, Cancel sends nothing.
class StorageUploadConflictTest : public ::testing::Test {
 protected:
  // `local` holds the user's files; `staging` receives the renamed copies that Keep Both sends and
  // should be empty again after each upload.
  TempDir local, staging;
  StorageBrowser browser;
  StorageTransferQueue transfers;
  std::vector<StorageFailure> failures;
  std::vector<UploadConflict> asked;
  std::vector<std::pair<ConflictChoice, bool>> answers;  // given in turn
  std::shared_ptr<FakeFilestorage> fs = std::make_shared<FakeFilestorage>();
  std::shared_ptr<StorageCoordinator> session;

  void SetUp() override {
    StorageCoordinatorHooks hooks;
    hooks.failure = [this](const StorageFailure &f) { failures.push_back(f); };
    // The answer is given inside the question itself. All questions and the upload therefore run
    // to their end while the folder's listing is being answered.
    hooks.resolve_conflict = [this](const UploadConflict &c, std::function<void(ConflictChoice, bool)> done) {
      asked.push_back(c);
      // The question was just added, so its index is `asked.size() - 1`. When no answer is left,
      // the assertion returns from the lambda without calling `done`, and the upload stays
      // unanswered.
      ASSERT_LT(asked.size() - 1, answers.size()) << "asked more than expected: " << c.name;
      auto [choice, all] = answers[asked.size() - 1];
      done(choice, all);
    };
    hooks.staging_folder = staging.path();
    session = std::make_shared<StorageCoordinator>(browser, transfers, std::move(hooks));
    session->attach(fs, "host.example", std::nullopt);
  }
  // A second session whose question waits: `later` receives the answer's
  // continuation (failures go to `failures`).
  std::shared_ptr<StorageCoordinator> answered_later(std::function<void(ConflictChoice, bool)> &later) {
    StorageCoordinatorHooks hooks;
    hooks.failure = [this](const StorageFailure &f) { failures.push_back(f); };
    hooks.resolve_conflict = [&later](const UploadConflict &, std::function<void(ConflictChoice, bool)> done) {
      later = std::move(done);
    };
    hooks.staging_folder = staging.path();
    auto held = std::make_shared<StorageCoordinator>(browser, transfers, std::move(hooks));
    held->attach(fs, "host.example", std::nullopt);
    return held;
  }
  // Creates the parent folders as well, which lets one upload hold "x/a.txt" and "y/a.txt", two
  // files with the same last name.
  std::string make(const std::string &relative, const std::string &content) {
    auto path = local.fs_path() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << content;
    return path.string();
  }
};

TEST_F(StorageUploadConflictTest, EachAnswerSendsWhatItSays) {
  struct Case {
    const char *what;
    std::vector<RemoteEntry> remote;
    std::vector<std::string> local;  // "dir/" makes a folder holding x.txt
    // The flag in each pair extends the choice to the remaining conflicts of the same upload. With
    // Keep Both for all, "a.txt" is asked about, "b.txt" is renamed without a question, and
    // "c.txt", which is free, keeps its name.
    std::vector<std::pair<ConflictChoice, bool>> answers;
    std::vector<std::string> asked;              // names, in order
    std::optional<std::vector<std::string>> sent;  // names sent; none: no upload
  } cases[] = {
      {"no name taken", {entry(1, "/in/other.txt")}, {"a.txt"}, {}, {}, {{"a.txt"}}},
      {"replace", {entry(1, "/in/a.txt", 300000)}, {"a.txt"}, {{ConflictChoice::Replace, false}}, {"a.txt"},
       {{"a.txt"}}},
      {"keep both past a taken number",
       {entry(1, "/in/a.txt"), entry(1, "/in/a (2).txt")},
       {"a.txt"},
       {{ConflictChoice::KeepBoth, false}},
       {"a.txt"},
       {{"a (3).txt"}}},
      {"cancel sends none of the selection",
       {entry(1, "/in/a.txt")},
       {"a.txt", "b.txt"},
       {{ConflictChoice::Cancel, false}},
       {"a.txt"},
       std::nullopt},
      {"keep both for all: asked once",
       {entry(1, "/in/a.txt"), entry(1, "/in/b.txt")},
       {"a.txt", "b.txt", "c.txt"},
       {{ConflictChoice::KeepBoth, true}},
       {"a.txt"},
       {{"a (2).txt", "b (2).txt", "c.txt"}}},
      {"replace, then keep both",
       {entry(1, "/in/a.txt"), entry(1, "/in/b.txt")},
       {"a.txt", "b.txt"},
       {{ConflictChoice::Replace, false}, {ConflictChoice::KeepBoth, false}},
       {"a.txt", "b.txt"},
       {{"a.txt", "b (2).txt"}}},
      {"names differing in case only", {entry(1, "/in/Report.TXT")}, {"report.txt"},
       {{ConflictChoice::KeepBoth, false}}, {"report.txt"}, {{"report (2).txt"}}},
      {"a folder over a folder cannot be replaced",
       {entry(0, "/in/Photos")},
       {"Photos/"},
       {{ConflictChoice::Replace, false}},
       {"Photos"},
       {{"Photos (2)"}}},
      {"a file over a folder cannot be replaced",
       {entry(0, "/in/a.txt")},
       {"a.txt"},
       {{ConflictChoice::Replace, false}},
       {"a.txt"},
       {{"a (2).txt"}}},
      {"two files of one name in one upload",
       {},
       {"x/a.txt", "y/a.txt"},
       {{ConflictChoice::KeepBoth, false}},
       {"a.txt"},
       {{"a.txt", "a (2).txt"}}},
      {"a hidden name is never sent, so never asked", {entry(1, "/in/.env")}, {".env"}, {}, {}, {{".env"}}},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The cases reuse names such as "a.txt", so each starts from an empty local folder.
    std::filesystem::remove_all(local.fs_path());
    std::filesystem::create_directories(local.fs_path());
    std::vector<std::string> paths;
    for (const auto &l : c.local) {
      if (l.back() == '/') {
        make(l + "x.txt", "inside " + l);
        // The trailing "/" is cut because a path ending in it has an empty `filename()`, and the
        // comparison of names further down would not work.
        paths.push_back(local / l.substr(0, l.size() - 1));
      } else {
        paths.push_back(make(l, "local " + l));
      }
    }
    asked.clear();
    answers = c.answers;
    failures.clear();
    // The fake keeps the uploads of earlier cases, so the checks count from here.
    const std::size_t uploads_before = fs->uploads.size();
    session->upload_files("/in", paths);
    ASSERT_EQ(fs->uploads.size(), uploads_before) << "sent before the folder was looked into";
    ASSERT_EQ(fs->listings.back().path, "/in");
    // This one call runs the name check, the questions with their prepared answers and, unless
    // cancelled, the upload.
    fs->listings.back().handler(std::nullopt, c.remote);
    std::vector<std::string> asked_names;
    for (const auto &a : asked) asked_names.push_back(a.name);
    // Where a folder is on either side, Replace is not carried out and the item goes under a free
    // name, but the question is still asked once.
    EXPECT_EQ(asked_names, c.asked);
    for (const auto &a : asked) EXPECT_EQ(a.remote_folder, "/in");
    EXPECT_TRUE(failures.empty());
    if (!c.sent) {
      EXPECT_EQ(fs->uploads.size(), uploads_before);
      // The transfer was listed while the folder was looked into, so cancelling has to take it off
      // again.
      EXPECT_TRUE(transfers.is_empty()) << "a cancelled upload stays listed";
      EXPECT_TRUE(session->failed().empty()) << "a cancelled upload is no failure";
      continue;
    }
    ASSERT_EQ(fs->uploads.size(), uploads_before + 1);
    const auto &up = fs->uploads.back();
    EXPECT_EQ(up.folder, "/in");
    ASSERT_EQ(up.files.size(), c.sent->size());
    for (std::size_t i = 0; i < up.files.size(); ++i) {
      const std::filesystem::path sent(up.files[i]);
      EXPECT_EQ(sent.filename().string(), (*c.sent)[i]);
      // Files are sent in the order they were given, so index `i` names the same file in both
      // lists. An unchanged name must mean the user's own path and no staged copy.
      if (sent.filename() == std::filesystem::path(paths[i]).filename()) {
        EXPECT_EQ(up.files[i], paths[i]) << "the file itself goes when its name stays";
        continue;
      }
      // Under its new name: the same bytes (a folder with its file).
      const auto from = std::filesystem::path(paths[i]);
      if (std::filesystem::is_directory(from))
        EXPECT_EQ(zul::test::read_file((sent / "x.txt").string()), zul::test::read_file((from / "x.txt").string()));
      else
        EXPECT_EQ(zul::test::read_file(sent.string()), zul::test::read_file(from.string()));
    }
    // The copies must last until the framework has finished reading them, so it is the completion
    // that removes them.
    up.completion(std::nullopt);
    EXPECT_TRUE(std::filesystem::is_empty(staging.fs_path())) << "the renamed copies stay after the upload";
    for (const auto &p : paths) EXPECT_TRUE(std::filesystem::exists(p)) << "the local file went: " << p;
    ++n;
  }
  // Eleven cases, of which the cancelled one leaves the loop early. The count shows that the other
  // ten reached the end of their checks.
  EXPECT_EQ(n, 10);
}

// The folder cannot be looked into: nothing is sent, the failure says why
// and can be retried; an answer that comes after the connection went
// sends nothing.
TEST_F(StorageUploadConflictTest, NoUploadWithoutLookingFirst) {
  const auto a = make("a.txt", "a");
  session->upload_files("/gone", {a});
  // A folder that cannot be listed stops the upload, since a conflict could then go unnoticed. The
  // framework's message is kept after the explanation.
  fs->listings.back().handler(StorageError{kStorageErrorDomain, 6, "No such folder"}, {});
  EXPECT_TRUE(fs->uploads.empty());
  ASSERT_EQ(session->failed().size(), 1u);
  EXPECT_EQ(session->failed()[0].title, "Upload Failed");
  EXPECT_EQ(session->failed()[0].reason,
            "Could not look into the remote folder before uploading into it: No such folder");
  EXPECT_TRUE(transfers.is_empty());

  // Asked, then the connection goes before the answer.
  std::function<void(ConflictChoice, bool)> later;
  auto held = answered_later(later);
  held->upload_files("/in", {a});
  fs->listings.back().handler(std::nullopt, {entry(1, "/in/a.txt")});
  ASSERT_TRUE(later);
  held->detach();
  // The continuation outlives the connection and must be harmless when called late, even with
  // Replace, which needs no copy.
  later(ConflictChoice::Replace, false);
  EXPECT_TRUE(fs->uploads.empty());
}

// The local file removed while its question waits: Keep Both cannot make
// its copy, and the failure says so; nothing is sent.
TEST_F(StorageUploadConflictTest, AFileGoneBeforeTheAnswerSaysSo) {
  const auto a = make("a.txt", "a");
  std::function<void(ConflictChoice, bool)> later;
  auto held = answered_later(later);
  held->upload_files("/in", {a});
  fs->listings.back().handler(std::nullopt, {entry(1, "/in/a.txt")});
  ASSERT_TRUE(later);
  // Keep Both copies the file when the answer comes, not when the question is asked. Removing it
  // in between therefore makes the copy fail with the system's own message.
  std::filesystem::remove(a);
  later(ConflictChoice::KeepBoth, false);
  EXPECT_TRUE(fs->uploads.empty());
  ASSERT_EQ(held->failed().size(), 1u);
  EXPECT_EQ(held->failed()[0].title, "Upload Failed");
  EXPECT_EQ(held->failed()[0].reason,
            "Could not prepare the upload under a new name: No such file or directory");
  EXPECT_EQ(failures.size(), 1u);
  EXPECT_TRUE(transfers.is_empty());
  EXPECT_TRUE(std::filesystem::is_empty(staging.fs_path())) << "a half-made copy stays";
}

// The copies a killed run left are removed by the next Keep Both; those
// another upload holds (its lock taken) stay, as does a folder without its
// lock that is younger than a minute (one in the making).
TEST_F(StorageUploadConflictTest, CopiesAKilledRunLeftAreRemovedThoseInUseStay) {
  namespace sfs = std::filesystem;
  // Builds a staging folder as an earlier run would leave it: one copied file and, if asked for,
  // the lock file beside it.
  auto folder = [&](const std::string &name, bool with_lock) {
    sfs::create_directories(staging.fs_path() / name);
    std::ofstream(staging.fs_path() / name / "copy.bin") << "left";
    if (with_lock) std::ofstream(staging.fs_path() / name / ".lock") << "";
  };
  folder("left", true);
  folder("held", true);
  folder("fresh", false);
  folder("old", false);
  // Set after the folder's file was written, because creating a file inside would bring the time
  // back to now. Two minutes is past the one-minute grace for folders without a lock.
  sfs::last_write_time(staging.fs_path() / "old", sfs::file_time_type::clock::now() - std::chrono::minutes(2));
  // A `flock` lock belongs to the open file description, not to the process. A second `open` of
  // this file conflicts with it even within the test, which can thus play the other upload.
  const int held = ::open((staging.fs_path() / "held" / ".lock").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  const auto a = make("a.txt", "a");
  answers = {{ConflictChoice::KeepBoth, false}};
  session->upload_files("/in", {a});
  // The Keep Both answer makes the session clear old folders and create its own. "left" goes
  // because nobody holds its lock, "old" because of its age.
  fs->listings.back().handler(std::nullopt, {entry(1, "/in/a.txt")});
  ASSERT_EQ(fs->uploads.size(), 1u);
  std::vector<std::string> kept, expected{"fresh", "held"};
  for (const auto &e : sfs::directory_iterator(staging.fs_path())) kept.push_back(e.path().filename().string());
  // The sent path is folder, then file name, so the parent's name is the staging folder made for
  // this upload. Its name is not known beforehand and has to be read from the call.
  expected.push_back(sfs::path(fs->uploads[0].files[0]).parent_path().filename().string());  // this upload's own
  // Directory iteration has no fixed order, so both lists are sorted before they are compared.
  std::sort(kept.begin(), kept.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(kept, expected);
  // The completion clears this upload's own copy and leaves the locked folder of the other one
  // alone.
  fs->uploads[0].completion(std::nullopt);
  EXPECT_FALSE(sfs::exists(fs->uploads[0].files[0]));
  EXPECT_TRUE(sfs::exists(staging.fs_path() / "held" / "copy.bin"));
  ::close(held);
}

// Stopped from the transfer list before the framework has it: while its
// folder is looked into, or while its question waits. Nothing is sent,
// whatever comes later.
TEST_F(StorageUploadConflictTest, AnUploadStoppedBeforeItStartsSendsNothing) {
  const auto a = make("a.txt", "a");
  std::function<void(ConflictChoice, bool)> later;
  auto held = answered_later(later);

  held->upload_files("/in", {a});
  ASSERT_EQ(transfers.count(), 1u);
  // The framework has not been given this upload, so stopping needs no upload id. That differs
  // from an upload already handed over, which cannot be stopped until its id is known.
  held->stop_upload(transfers.items().begin()->second);
  EXPECT_TRUE(transfers.is_empty());
  // An empty folder means no conflict, so an upload still waiting would be sent at this point.
  fs->listings.back().handler(std::nullopt, {});
  EXPECT_FALSE(later);

  held->upload_files("/in", {a});
  fs->listings.back().handler(std::nullopt, {entry(1, "/in/a.txt")});
  ASSERT_TRUE(later);
  held->stop_upload(transfers.items().begin()->second);
  EXPECT_TRUE(transfers.is_empty());
  // Replace would send the file at once if the stopped upload were still remembered.
  later(ConflictChoice::Replace, false);

  EXPECT_TRUE(fs->uploads.empty());
  EXPECT_TRUE(held->failed().empty());
  EXPECT_TRUE(failures.empty());
}

class StorageViewTest : public StorageSessionTest {
 protected:
  TempDir config;
  UserDefaults defaults{config / "defaults.ini"};
  ManualMainLoop loop;
  // Built with the fixture, before `SetUp` attaches the storage, and declared last so that it goes
  // before the models and the loop it uses.
  FilestorageViewModel view{browser, transfers, session, defaults, loop};

  // The view reacts to a new listing through work posted to the loop. Without running it,
  // `display_items()` would still show the previous state.
  void answer_last(std::vector<RemoteEntry> entries) {
    fs->listings.back().handler(std::nullopt, std::move(entries));
    loop.run_posted();
  }
};

// Folders come before files in both directions; a descending sort reverses each group by itself.
// Capitals sort before small letters, so "B.txt" precedes "a.txt". Changing the order also saves
// it, which the last two checks read back.
TEST_F(StorageViewTest, FoldersFirstAndCaseSensitiveOrder) {
  view.list("");
  answer_last({entry(1, "b.txt"), entry(0, "Docs"), entry(1, "a.txt"), entry(0, "Apps"), entry(1, "B.txt")});
  EXPECT_EQ(names(view.display_items()), (std::vector<std::string>{"Apps", "Docs", "B.txt", "a.txt", "b.txt"}));
  view.set_sort_order({{StorageSort::Key::Name, false}});
  EXPECT_EQ(names(view.display_items()), (std::vector<std::string>{"Docs", "Apps", "b.txt", "a.txt", "B.txt"}));
  EXPECT_EQ(defaults.string(kSortColumnKey), "name");
  EXPECT_FALSE(defaults.boolean(kSortAscendingKey));
}

TEST_F(StorageViewTest, SearchIsDebouncedAndCaseFolded) {
  view.list("");
  answer_last({entry(1, "readme.md"), entry(1, "Thread.txt"), entry(1, "other.c")});
  auto before = view.recompute_count();
  // When the loop ends, 200 ms have passed since "R", the time that is enough for a single search
  // in the next test. Nothing has been recomputed, so each new text restarts the delay.
  for (const char *text : {"R", "RE", "REA", "READ"}) {
    view.set_search_text(text);
    loop.advance(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(view.recompute_count(), before);
  loop.advance(std::chrono::milliseconds(200));
  EXPECT_EQ(view.recompute_count(), before + 1);
  // The search finds the text anywhere in the name and ignores case, so "READ" matches the middle
  // of "Thread.txt". The order remains case-sensitive, which puts the capital first.
  EXPECT_EQ(names(view.display_items()), (std::vector<std::string>{"Thread.txt", "readme.md"}));
}

TEST_F(StorageViewTest, DeleteDuringSearchDeletesOnlyShownItems) {
  view.list("");
  answer_last({entry(1, "readme.md"), entry(1, "other.c")});
  // Both files are selected, then the search hides "other.c". The hidden one stays selected but
  // must not be deleted by a key press that shows the user one file.
  view.set_selected_ids({"readme.md", "other.c"});
  view.set_search_text("read");
  loop.advance(std::chrono::milliseconds(200));
  EXPECT_EQ(view.key(StorageKey::Delete, false), KeyResult::Ignored);
  EXPECT_EQ(view.key(StorageKey::Delete, true), KeyResult::Handled);
  ASSERT_EQ(fs->deletes.size(), 1u);
  EXPECT_EQ(fs->deletes[0].first, "readme.md");
  // The whole selection is dropped at once, before the framework has answered the deletion.
  EXPECT_TRUE(view.selected_ids().empty());
}

TEST_F(StorageViewTest, KeysEscapeReturnAndRename) {
  view.list("");
  answer_last({entry(0, "Docs"), entry(1, "a.txt"), entry(1, "b.txt")});
  view.set_selected_ids({"a.txt"});
  view.begin_rename("a.txt");
  EXPECT_EQ(view.edit_name(), "a.txt");
  // During a rename Return and Delete are left unhandled, so neither opens nor deletes the
  // selected item.
  EXPECT_EQ(view.key(StorageKey::Return, false), KeyResult::Ignored);
  EXPECT_EQ(view.key(StorageKey::Delete, true), KeyResult::Ignored);
  // Escape undoes one thing at a time: first the rename, with the selection kept, then the
  // selection. With neither left it is ignored.
  EXPECT_EQ(view.key(StorageKey::Escape, false), KeyResult::Handled);
  EXPECT_FALSE(view.editing_id());
  EXPECT_EQ(view.selected_ids().size(), 1u);
  EXPECT_EQ(view.key(StorageKey::Escape, false), KeyResult::Handled);
  EXPECT_TRUE(view.selected_ids().empty());
  EXPECT_EQ(view.key(StorageKey::Escape, false), KeyResult::Ignored);

  // Return acts on a single selected item: a folder is listed, a file is downloaded.
  view.set_selected_ids({"Docs"});
  EXPECT_EQ(view.key(StorageKey::Return, false), KeyResult::Handled);
  EXPECT_EQ(fs->listings.back().path, "Docs");
  view.set_selected_ids({"a.txt"});
  EXPECT_EQ(view.key(StorageKey::Return, false), KeyResult::Handled);
  EXPECT_EQ(fs->downloads.size(), 1u);
  browser.set_download_status(kStatusNotAvailable);
  // The key still counts as handled when downloads are unavailable, but no download starts. With
  // two items selected, below, it is not handled at all.
  EXPECT_EQ(view.key(StorageKey::Return, false), KeyResult::Handled);
  EXPECT_EQ(fs->downloads.size(), 1u);
  view.set_selected_ids({"a.txt", "b.txt"});
  EXPECT_EQ(view.key(StorageKey::Return, false), KeyResult::Ignored);

  // Rename commit; a selection change cancels an edit.
  browser.set_download_status(kStatusAvailable);
  view.set_selected_ids({"b.txt"});
  view.begin_rename("b.txt");
  view.set_edit_name("c.txt");
  view.commit_rename();
  ASSERT_EQ(fs->moves.size(), 1u);
  EXPECT_EQ(fs->moves[0], (std::pair<std::string, std::string>{"b.txt", "c.txt"}));
  // Selecting another row ends the edit without committing it, so no second move is sent.
  view.begin_rename("b.txt");
  view.set_selected_ids({"a.txt"});
  EXPECT_FALSE(view.editing_id());
}

TEST_F(StorageViewTest, DownloadButtonAndContextMenu) {
  view.list("");
  answer_last({entry(0, "Docs"), entry(0, "Apps"), entry(1, "a.txt")});
  EXPECT_FALSE(view.download_enabled());
  // Folders cannot be downloaded, so a selection needs at least one file to enable the button.
  view.set_selected_ids({"Docs", "Apps"});
  EXPECT_FALSE(view.download_enabled());
  // The rows are sorted, so index 0 is "Apps". It belongs to a selection of two, and the menu
  // therefore offers the selection's Download instead of Open.
  auto menu = view.context_menu(view.display_items()[0]);
  EXPECT_EQ(menu[0].title, "Download");
  EXPECT_FALSE(menu[0].enabled);
  EXPECT_FALSE(menu[2].enabled);  // Rename with two selected
  view.set_selected_ids({"Docs", "a.txt"});
  EXPECT_TRUE(view.download_enabled());
  view.download_selection();
  ASSERT_EQ(fs->downloads.size(), 1u);  // the folder is skipped
  view.set_selected_ids({"Docs"});
  // Index 1 is "Docs", now the sole selected item, so the menu offers Open and allows the rename.
  menu = view.context_menu(view.display_items()[1]);
  EXPECT_EQ(menu[0].title, "Open");
  EXPECT_TRUE(menu[2].enabled);
  EXPECT_TRUE(menu[4].destructive);
  view.set_selected_ids({"a.txt"});
  browser.set_download_status(kStatusNotAvailable);
  EXPECT_FALSE(view.download_enabled());
}

TEST_F(StorageViewTest, PathBarTitleAndHistory) {
  EXPECT_EQ(view.title(), "File Storage");
  EXPECT_TRUE(view.path_bar().empty());
  // Empty pieces from doubled or outer slashes are dropped. Each button's target joins the pieces
  // up to it without a leading "/", and the last one is marked as the current folder.
  EXPECT_EQ(path_bar_buttons("/a//b/c/"),
            (std::vector<PathBarButton>{{"a", "a", false}, {"b", "a/b", false}, {"c", "a/b/c", true}}));

  view.list("a");
  answer_last({});
  view.list("a/b");
  answer_last({});
  EXPECT_EQ(view.title(), "b");
  view.go_back();
  EXPECT_EQ(fs->listings.back().path, "a");
  answer_last({});
  // Going back moves the position and keeps all three entries, "", "a" and "a/b", so that going
  // forward still works.
  EXPECT_EQ(view.history().entries().size(), 3u);
  view.go_forward();
  EXPECT_EQ(fs->listings.back().path, "a/b");
  answer_last({});
  view.go_back();
  answer_last({});
  // Listing a new folder after going back cuts off what lay ahead: "a/b" is replaced by "a/c".
  view.list("a/c");
  answer_last({});
  EXPECT_EQ(view.history().entries(), (std::vector<std::string>{"", "a", "a/c"}));
  EXPECT_FALSE(view.history().can_go_forward());
}

TEST_F(StorageViewTest, NewFolderAndDrops) {
  EXPECT_FALSE(view.create_folder(""));
  EXPECT_TRUE(fs->creates.empty());
  // Only an empty name is refused. Spaces at either end are part of a valid name and are passed on
  // as typed.
  EXPECT_TRUE(view.create_folder(" New "));
  EXPECT_EQ(fs->creates[0].first, " New ");
  view.drop_files({"/tmp/one", "/tmp/two"});
  // Dropped files take the same way as other uploads, so nothing is sent until the folder's
  // listing is answered.
  answer_check();
  ASSERT_EQ(fs->uploads.size(), 1u);
  EXPECT_EQ(fs->uploads[0].files.size(), 2u);
  browser.set_upload_status(kStatusNotAvailable);
  view.drop_files({"/tmp/three"});
  EXPECT_EQ(fs->uploads.size(), 1u);
}

}  // namespace
}  // namespace zul::viewer::storage

namespace zul::viewer::storage {
namespace {

TEST(TransferList, ButtonRowsAndStops) {
  StorageTransferQueue q;
  auto s = transfer_button_state(q);
  EXPECT_FALSE(s.enabled);
  EXPECT_FALSE(s.badge);
  EXPECT_EQ(s.accessibility_value, "");
  auto d = q.add("a.txt", StorageTransfer::Kind::Download, "/a.txt");
  s = transfer_button_state(q);
  EXPECT_EQ(s.badge, "1");
  EXPECT_FALSE(s.show_cancel_all);
  auto u = q.add("1\n2\n3\n4\n5", StorageTransfer::Kind::Upload, std::nullopt);
  // Together with the two above this makes ten transfers: the badge stops at "9+" while the
  // accessibility value gives the exact "10".
  for (int i = 0; i < 8; ++i) q.add("x", StorageTransfer::Kind::Download, "/x");
  s = transfer_button_state(q);
  EXPECT_EQ(s.badge, "9+");
  EXPECT_EQ(s.accessibility_value, "10");
  EXPECT_TRUE(s.show_cancel_all);

  auto row = transfer_row(q.items().at(d));
  EXPECT_FALSE(row.fraction);
  EXPECT_EQ(row.eta_line, " ");
  EXPECT_NE(row.status_line.find("Downloading"), std::string::npos);
  // Compares the last four characters only, so the check does not depend on how the moved size is
  // formatted.
  EXPECT_EQ(row.status_line.substr(row.status_line.size() - 4), "/ --");
  EXPECT_FALSE(row.overflow);
  row = transfer_row(q.items().at(u));
  EXPECT_EQ(row.names, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(row.overflow, "(+2 more)");
  EXPECT_STREQ(row.icon, "square.and.arrow.up.badge.clock");

  std::vector<std::int64_t> downs, ups;
  // Both callbacks remove the transfer they are given, as a real stop does. In the single stop,
  // `t` refers to the queue's own entry, so its id is noted before the removal ends it.
  auto down = [&](const StorageTransfer &t) { downs.push_back(t.id); q.remove(t.id); };
  auto up = [&](const StorageTransfer &t) { ups.push_back(t.id); q.remove(t.id); };
  stop_transfer(q.items().at(u), down, up);
  EXPECT_EQ(ups, std::vector<std::int64_t>{u});
  EXPECT_TRUE(downs.empty());
  // The one upload is already gone, so nine downloads remain and `ups` keeps its single entry. The
  // callbacks shrink the queue during the walk, which works because the walk uses a copy.
  cancel_all_transfers(q, down, up);
  EXPECT_EQ(downs.size(), 9u);
  EXPECT_EQ(ups.size(), 1u);
  EXPECT_TRUE(q.is_empty());
}

}  // namespace
}  // namespace zul::viewer::storage

namespace zul::viewer::storage {
namespace {

// The two flags are independent: the status decides `enabled` and the queue decides `dot`. A new
// browser with no session behind it already counts as enabled.
TEST(FilestorageButton, EnabledByStatusDotByTransfers) {
  StorageBrowser b;
  StorageTransferQueue q;
  auto s = filestorage_button_state(b, q);
  EXPECT_TRUE(s.enabled);
  EXPECT_FALSE(s.dot);
  q.add("a", StorageTransfer::Kind::Download, "/a");
  EXPECT_TRUE(filestorage_button_state(b, q).dot);
  b.set_list_status(kStatusNotAvailable);
  EXPECT_FALSE(filestorage_button_state(b, q).enabled);
  b.set_list_status(1);  // busy counts as present
  EXPECT_TRUE(filestorage_button_state(b, q).enabled);
}

}  // namespace
}  // namespace zul::viewer::storage
