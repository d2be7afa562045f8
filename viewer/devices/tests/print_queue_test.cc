// The print queue, the fetch of printed files over a fake printer object
// that keeps every handler until the test answers it, and the idle warning.
#include <gtest/gtest.h>

#include <fstream>

#include "devices/model/print_queue.hpp"
#include "support/temp_dir.h"

namespace zul::viewer::devices {
namespace {

using zul::test::TempDir;

// The change count is checked before the removals, so it covers only the two adds and the two
// updates.
TEST(PrintQueue, JobsAndAnnouncements) {
  PrintQueue q;
  int changes = 0;
  // The watcher registers itself again on each call because one track() covers one change. The
  // four changes then give exactly 4; a registration that lasted would be doubled by every call
  // and count higher.
  std::function<void()> watch = [&] { ++changes; q.track(watch); };
  q.track(watch);
  q.add("job");
  q.update("job", 50);
  q.add("job");  // replaced: starts again
  EXPECT_EQ(q.count(), 1u);
  EXPECT_EQ(q.items().at("job").bytes_transferred, 0u);
  q.update("other", 5);  // missing: unchanged, still announced
  EXPECT_EQ(q.count(), 1u);
  EXPECT_EQ(changes, 4);
  EXPECT_TRUE(q.remove("job"));
  EXPECT_FALSE(q.remove("job"));
  EXPECT_TRUE(q.is_empty());
  // Clearing a queue that is already empty is allowed.
  q.clear();
  EXPECT_TRUE(q.is_empty());
}

// Keeps each fetch's callbacks in call order, so a test decides when and in which order the
// fetches report progress or finish: fetches[0] belongs to the first job printed.
class FakePrinter : public RemotePrinter {
 public:
  struct Fetch {
    std::string name;
    std::function<void(std::optional<storage::StorageError>, std::optional<std::string>)> done;
    std::function<void(std::uint64_t)> progress;
  };
  std::vector<Fetch> fetches;
  std::vector<std::string> discarded, stopped;
  void retrieve_file(const std::string &name,
                     std::function<void(std::optional<storage::StorageError>, std::optional<std::string>)> done,
                     std::function<void(std::uint64_t)> progress) override {
    fetches.push_back({name, std::move(done), std::move(progress)});
  }
  void discard_file(const std::string &name, std::function<void(std::optional<storage::StorageError>)> done) override {
    discarded.push_back(name);
    // Answers with an error before discard_file returns. The download test still expects its
    // notice, so a refused discard must not cost the user the fetched file.
    done(storage::StorageError{"", 1, "refused"});
  }
  // Only records the name; the fetch stays open until the test calls its done handler, as with a
  // stop that is answered later.
  void stop_retrieve_file(const std::string &name) override { stopped.push_back(name); }
};

class PrintCoordinatorTest : public ::testing::Test {
 protected:
  TempDir dir;
  storage::StorageBrowser browser;
  storage::StorageTransferQueue transfers;
  PrintQueue queue;
  std::vector<storage::StorageFailure> failures;
  std::vector<storage::DownloadNotice> notices;
  // The hooks write into failures and notices, which are declared above so that they exist before
  // the coordinator does.
  std::shared_ptr<storage::StorageCoordinator> storage_session = std::make_shared<storage::StorageCoordinator>(
      browser, transfers,
      storage::StorageCoordinatorHooks{[this](const storage::StorageFailure &f) { failures.push_back(f); },
                                       [this](const storage::DownloadNotice &n) { notices.push_back(n); }, {}, {}, {}});
  std::shared_ptr<FakePrinter> printer = std::make_shared<FakePrinter>();
  std::shared_ptr<PrintCoordinator> prints = std::make_shared<PrintCoordinator>(queue, storage_session);
  void SetUp() override { prints->attach(printer); }
};

TEST_F(PrintCoordinatorTest, FetchedFileBecomesADownload) {
  prints->handle_file_printed("doc1");
  ASSERT_EQ(printer->fetches.size(), 1u);
  printer->fetches[0].progress(512);
  EXPECT_EQ(queue.items().at("doc1").bytes_transferred, 512u);
  std::string path = dir / "doc1.pdf";
  // The temporary stream closes at the end of this statement, so the file is complete on disk
  // before done reports its path.
  std::ofstream(path) << "%PDF";
  printer->fetches[0].done(std::nullopt, path);
  EXPECT_TRUE(queue.is_empty());
  EXPECT_EQ(printer->discarded, std::vector<std::string>{"doc1"});
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].path, path);
}

TEST_F(PrintCoordinatorTest, CancelledAndFailedJobs) {
  prints->handle_file_printed("a");
  prints->handle_file_printed("b");
  prints->cancel("a");
  EXPECT_EQ(printer->stopped, std::vector<std::string>{"a"});
  // The error arrives after cancel("a"), and the coordinator must still know the job was cancelled
  // to keep it from being reported.
  printer->fetches[0].done(storage::StorageError{"", 3, "stopped"}, std::nullopt);
  EXPECT_TRUE(failures.empty());  // cancelled: silent
  // Code 8 in the storage domain selects the label "Operation Timed Out"; the detail is the job's
  // name, not the error's own text "slow".
  printer->fetches[1].done(storage::StorageError{storage::kStorageErrorDomain, 8, "slow"}, std::nullopt);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].title, "Print Download Failed");
  EXPECT_EQ(failures[0].label, "Operation Timed Out");
  EXPECT_EQ(failures[0].detail, "b");
}

}  // namespace
}  // namespace zul::viewer::devices

namespace zul::viewer::devices {
namespace {

TEST(PrinterButton, BadgeAndCancelAll) {
  PrintQueue q;
  auto s = printer_button_state(q);
  EXPECT_FALSE(s.enabled);
  EXPECT_FALSE(s.badge);
  q.add("one");
  s = printer_button_state(q);
  EXPECT_EQ(s.badge, "1");
  EXPECT_FALSE(s.show_cancel_all);
  q.add("two");
  EXPECT_TRUE(printer_button_state(q).show_cancel_all);
  std::vector<std::string> cancelled;
  // The callback removes jobs while cancel_all_print_jobs is still running, so that function must
  // cope with the queue shrinking under it. Two ids received show that no job was skipped.
  cancel_all_print_jobs(q, [&](const std::string &id) {
    cancelled.push_back(id);
    q.remove(id);
  });
  EXPECT_EQ(cancelled.size(), 2u);
  EXPECT_TRUE(q.is_empty());
}

}  // namespace
}  // namespace zul::viewer::devices
