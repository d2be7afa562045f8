// Upload planning and uploads through the component: the walk of real
// folders (hidden entries, links, FIFOs, "." and ".." folding, remote paths
// below the chosen folder), the plan's errors, progress pairs, stops during
// and between files, and a link swapped in after planning.
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include <zul/features/filestorage.hpp>

#include "filestorage_test_fixture.hpp"

namespace {

using namespace zul::features::filestorage::test;
namespace comp = zul::features::filestorage_component;
using Server = zul::testing::FilestorageChannelServer;
using Pairs = std::vector<comp::UploadProgressPair>;
using zul::features::filestorage::FsError;

// Flattens a plan in its own order to lines such as "folder /in/docs", so that a test can compare
// kinds and remote paths at once.
std::vector<std::string> plan_lines(const comp::UploadPlan &plan) {
  std::vector<std::string> out;
  for (const auto &e : plan.entries) out.push_back((e.folder ? "folder " : "file ") + e.remote_path);
  return out;
}

// Planning needs no channel or server, only real files, so these tests work in a temporary folder
// of their own.
class FsPlanning : public ::testing::Test {
 protected:
  std::string local(const std::string &rel) const { return dir_.path() + "/" + rel; }
  void file(const std::string &rel, const std::string &text = "x") { zul::test::write_file(local(rel), text); }
  // Returns void because ASSERT_EQ can only be used in a function without a return value.
  void folder(const std::string &rel) { ASSERT_EQ(::mkdir(local(rel).c_str(), 0755), 0); }
  zul::test::TempDir dir_;
};

TEST_F(FsPlanning, ExampleTreeDepthFirst) {
  folder("docs");
  file("docs/a.txt");
  file("docs/.hidden");
  folder("docs/sub");
  file("docs/sub/b.txt", "bb");
  auto plan = comp::upload_infos({local("docs")}, "/in");
  ASSERT_TRUE(plan.is_ok()) << plan.error().to_string();
  const auto lines = plan_lines(plan.value());
  // Compared as a set because the order in which a folder lists its entries is not fixed. The size
  // check below catches a duplicate, which the set would hide.
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()),
            (std::set<std::string>{"folder /in/docs", "file /in/docs/a.txt", "folder /in/docs/sub",
                                   "file /in/docs/sub/b.txt"}));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "folder /in/docs");
  auto pos = [&](const std::string &l) { return std::find(lines.begin(), lines.end(), l) - lines.begin(); };
  EXPECT_LT(pos("folder /in/docs/sub"), pos("file /in/docs/sub/b.txt")) << "a folder precedes its contents";
  // The one skipped entry is docs/.hidden.
  EXPECT_EQ(plan.value().skipped, 1u);
  EXPECT_EQ(plan.value().entries[static_cast<std::size_t>(pos("file /in/docs/sub/b.txt"))].size, 2);
}

TEST_F(FsPlanning, SkippedEntriesAndRemotePaths) {
  file("a.txt");
  file(".hidden");
  file("\\odd");
  // The link points at a regular file that is itself accepted, so it is skipped for being a link
  // and not for its target.
  ASSERT_EQ(::symlink(local("a.txt").c_str(), local("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(local("fifo").c_str(), 0644), 0);
  auto plan = comp::upload_infos({local("a.txt"), local(".hidden"), local("link"), local("fifo"), local("\\odd")}, "/");
  ASSERT_TRUE(plan.is_ok());
  // The remote folder and the name are joined with a slash without folding, so "/" gives
  // "//a.txt". Paths chosen directly keep the order in which they were given.
  EXPECT_EQ(plan_lines(plan.value()), (std::vector<std::string>{"file //a.txt", "file //\\odd"}))
      << "a name beginning with a backslash stays below the folder";
  EXPECT_EQ(plan.value().skipped, 3u);
  // "sub" does not exist on disk: ".." is folded in the text of the path, so the result is a.txt
  // in the temporary folder.
  auto folded = comp::upload_infos({dir_.path() + "/./sub/../a.txt"}, "/in");
  ASSERT_TRUE(folded.is_ok());
  EXPECT_EQ(plan_lines(folded.value()), std::vector<std::string>{"file /in/a.txt"});
}

TEST_F(FsPlanning, NormalisingPaths) {
  struct Case {
    const char *in, *out;
  };
  // A ".." at the root is dropped: in "/a/../../b" the first one removes "a", the second has
  // nothing left to remove, and "/b" remains.
  const Case cases[] = {{"/home/u/./docs/../docs/a.txt", "/home/u/docs/a.txt"}, {"/..", "/"}, {"/a//b/", "/a/b"},
                        {"/a/../../b", "/b"}};
  for (const Case &c : cases) {
    auto r = comp::normalize_upload_path(c.in);
    ASSERT_TRUE(r.is_ok()) << c.in;
    EXPECT_EQ(r.value(), c.out) << c.in;
  }
  auto empty = comp::normalize_upload_path("");
  ASSERT_TRUE(empty.is_err());
  EXPECT_EQ(empty.error().to_string(), "cannot make an empty path absolute");
  auto relative = comp::normalize_upload_path("x/y");
  ASSERT_TRUE(relative.is_ok());
  // Only the first character is checked, since the rest depends on the directory the test runs in.
  EXPECT_EQ(relative.value().front(), '/');
}

// SetUp makes only the component. Each test connects and binds the channel itself, which lets
// PlanErrors start an upload while none is bound.
class FsComponentUpload : public FsChannelFixture {
 protected:
  void SetUp() override { component_ = ZUL_FILESTORAGE(g_object_new(ZUL_TYPE_FILESTORAGE, nullptr)); }
  // The component is unbound and released before the base class runs, because the base expects the
  // channel to be freed and a reference still held here would keep it alive.
  void TearDown() override {
    comp::set_filestorage_channel(component_, nullptr, std::nullopt);
    g_clear_object(&component_);
    FsChannelFixture::TearDown();
  }
  std::string local(const std::string &rel) const { return src_.path() + "/" + rel; }
  void file(const std::string &rel, std::size_t size) { zul::test::write_file(local(rel), std::string(size, 'u')); }

  // What a started upload leaves behind. `result` stays empty until the task ends; both pointers
  // are shared with that task, which fills them while the main context runs.
  struct Run {
    std::uint32_t id = 0;
    std::shared_ptr<std::optional<wuk::Result<wuk::Ok, FsError>>> result;
    std::shared_ptr<Pairs> pairs = std::make_shared<Pairs>();
  };
  // Returns without running the main context, so the caller has the id before the upload can make
  // progress and can stop it at a chosen moment.
  Run start(std::vector<std::string> paths, std::string remote) {
    auto started = comp::upload(component_, std::move(paths), std::move(remote));
    Run run;
    run.id = started.id;
    auto pairs = run.pairs;
    // The task gets its state as parameters, which are kept in the coroutine's frame. Captures
    // would dangle, since the lambda itself is gone after this statement.
    run.result = fs_spawn([](comp::UploadStart s, std::shared_ptr<Pairs> out) -> wuk::rt::Task<wuk::Result<wuk::Ok, FsError>> {
      // Completion is awaited first and the progress drained afterwards, until recv yields
      // nothing. When `result` is filled, `pairs` is therefore complete.
      auto done = co_await std::move(s.completion);
      for (;;) {
        auto next = s.progress.recv();
        auto p = co_await std::move(next);
        if (!p) break;
        out->push_back(*p);
      }
      co_return done;
    }(std::move(started), pairs));
    return run;
  }
  // Runs the main context until the task ends, for up to 30 seconds. The result is moved out, so
  // call it once for each run.
  wuk::Result<wuk::Ok, FsError> finish(Run &run) {
    EXPECT_TRUE(iterate_until([&] { return run.result->has_value(); }, std::chrono::seconds(30)));
    return std::move(**run.result);
  }

  ZulFilestorage *component_ = nullptr;
  zul::test::TempDir src_;
};

TEST_F(FsComponentUpload, FilesAndFoldersWithProgress) {
  connect(2);
  comp::set_filestorage_channel(component_, channel_, std::nullopt);
  ASSERT_EQ(::mkdir((root() + "/in").c_str(), 0755), 0);
  file("a.bin", 20000);
  ASSERT_EQ(::mkdir(local("empty").c_str(), 0755), 0);
  file("b.bin", 5);
  auto run = start({local("a.bin"), local("empty"), local("b.bin")}, "/in");
  auto r = finish(run);
  ASSERT_TRUE(r.is_ok()) << fs_error_text(r.error());
  EXPECT_EQ(zul::test::read_file(root() + "/in/a.bin"), std::string(20000, 'u'));
  EXPECT_TRUE(g_file_test((root() + "/in/empty").c_str(), G_FILE_TEST_IS_DIR));
  EXPECT_EQ(zul::test::read_file(root() + "/in/b.bin"), std::string(5, 'u'));
  ASSERT_FALSE(run.pairs->empty());
  // The total is fixed from the first pair on: 20000 + 5 bytes, with nothing added for the empty
  // folder.
  for (const auto &p : *run.pairs) EXPECT_EQ(p.second, 20005);
  // The last pair of each file is the bytes of every file up to it.
  EXPECT_NE(std::find(run.pairs->begin(), run.pairs->end(), comp::UploadProgressPair{20000, 20005}), run.pairs->end());
  EXPECT_EQ(run.pairs->back(), (comp::UploadProgressPair{20005, 20005}));
  EXPECT_EQ(comp::active_uploads(component_), 0u);
  // The count in the log is of plan entries, so the folder is one of the 3.
  EXPECT_EQ(fs_log_count(logs_, "Uploading 3 files (0 skipped)"), 1u);
}

TEST_F(FsComponentUpload, PlanErrors) {
  // "x" does not exist either, yet the missing channel is what gets reported. The failure arrives
  // through the completion, like that of an upload under way.
  auto unbound = start({local("x")}, "/");
  auto none = finish(unbound);
  ASSERT_TRUE(none.is_err());
  EXPECT_STREQ(none.error()->message, "Channel not connected");
  EXPECT_EQ(comp::active_uploads(component_), 0u);
  connect(2);
  comp::set_filestorage_channel(component_, channel_, std::nullopt);
  file(".hidden", 1);
  struct Case {
    std::vector<std::string> paths;
    GQuark domain;
    int code;
    const char *message;
  };
  // A selection of which everything is skipped fails like an empty one. The missing file has no
  // expected message, as only its domain and code are checked.
  const std::vector<Case> cases = {
      {{local(".hidden")}, G_FILE_ERROR, G_FILE_ERROR_INVAL, "0 files selected for upload"},
      {{}, G_FILE_ERROR, G_FILE_ERROR_INVAL, "0 files selected for upload"},
      {{""}, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "Failed to prepare upload: cannot make an empty path absolute"},
      {{"/"}, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "Failed to prepare upload: Basename not found for file"},
      {{local("missing")}, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, nullptr},
  };
  for (const Case &c : cases) {
    auto run = start(c.paths, "/");
    auto r = finish(run);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error()->domain, c.domain) << r.error()->message;
    EXPECT_EQ(r.error()->code, c.code) << r.error()->message;
    if (c.message != nullptr) {
      EXPECT_STREQ(r.error()->message, c.message);
    }
  }
  EXPECT_TRUE(server_->messages().empty()) << "planning sends nothing";
}

TEST_F(FsComponentUpload, StopDuringAndBetweenFiles) {
  Server::Options o;
  // With 160 unanswered the upload cannot finish, so the stop below arrives while a.bin is in
  // flight.
  o.unanswered = {160};
  connect(2, o);
  comp::set_filestorage_channel(component_, channel_, std::nullopt);
  file("a.bin", 10);
  auto during = start({local("a.bin")}, "");
  // Waits until the server has seen the upload's message; a stop before that could leave nothing
  // to cancel there.
  ASSERT_TRUE(iterate_until([&] { return server_->messages_of(10).size() == 1; }));
  comp::stop_upload(component_, during.id);
  auto r = finish(during);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error()->code, G_IO_ERROR_CANCELLED);
  EXPECT_STREQ(r.error()->message, "Upload cancelled");
  EXPECT_EQ(server_->messages_of(20).size(), 1u) << "the file in flight is cancelled on the server";

  // Between files: stopped while a folder is being created.
  server_->options().unanswered.clear();
  ASSERT_EQ(::mkdir(local("dir").c_str(), 0755), 0);
  // The handler captures this by reference because the id is known only once start returns. It is
  // set before finish runs the main context, hence before the handler can read it.
  std::uint32_t id = 0;
  ZulFilestorage *component = component_;
  server_->options().on_message = [&id, component](const zul::testing::FilestorageClientRecord &m) {
    if (m.command == 100) comp::stop_upload(component, id);
  };
  auto between = start({local("dir"), local("a.bin")}, "");
  id = between.id;
  auto r2 = finish(between);
  ASSERT_TRUE(r2.is_err());
  EXPECT_STREQ(r2.error()->message, "Upload cancelled");
  EXPECT_FALSE(zul::test::exists(root() + "/a.bin"));
  // Stopping an upload that has already ended changes nothing and only logs that the id was not
  // set.
  comp::stop_upload(component_, between.id);
  EXPECT_EQ(fs_log_count(logs_, "Upload files id: " + std::to_string(between.id) + " was not set"), 1u);
}

// An upload whose channel goes (the connection lost or closed) says so; it
// was not cancelled by anyone.
TEST_F(FsComponentUpload, ChannelGoneMidUploadIsNoCancel) {
  Server::Options o;
  o.ack_chunks = false;  // the window fills and the upload stays in flight
  connect(2, o);
  comp::set_filestorage_channel(component_, channel_, std::nullopt);
  // 400 * 16384 is 6,553,600 bytes, too many to be sent without acknowledgements.
  file("a.bin", 400 * 16384);
  auto cut = start({local("a.bin")}, "");
  ASSERT_TRUE(iterate_until([&] { return !server_->messages_of(30).empty(); })) << "no chunk was sent";
  // Unbinding the channel ends the upload with G_IO_ERROR_CLOSED, where stop_upload gives
  // G_IO_ERROR_CANCELLED.
  comp::set_filestorage_channel(component_, nullptr, std::nullopt);
  auto r = finish(cut);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error()->code, G_IO_ERROR_CLOSED) << r.error()->message;
  EXPECT_STREQ(r.error()->message, "File storage channel closed during upload");
  EXPECT_EQ(comp::active_uploads(component_), 0u);
}

TEST_F(FsComponentUpload, LinkSwappedInAfterPlanningIsRefused) {
  connect(2);
  comp::set_filestorage_channel(component_, channel_, std::nullopt);
  // The folder comes first in the selection so that its creation gives the server a message to
  // react to after planning and before a.bin is opened.
  ASSERT_EQ(::mkdir(local("first").c_str(), 0755), 0);
  file("a.bin", 10);
  zul::test::write_file(src_.path() + "/secret", "not chosen");
  const std::string a = local("a.bin"), secret = src_.path() + "/secret";
  // Both paths are captured by value because the handler stays in the server's options after this
  // test's locals are gone.
  server_->options().on_message = [a, secret](const zul::testing::FilestorageClientRecord &m) {
    if (m.command != 100) return;
    ::unlink(a.c_str());
    ASSERT_EQ(::symlink(secret.c_str(), a.c_str()), 0);
  };
  auto run = start({local("first"), local("a.bin")}, "");
  auto r = finish(run);
  ASSERT_TRUE(r.is_err());
  // rfind with position 0 tests for a prefix; the text after it is left open. The plan saw a
  // regular file, so the refusal comes when the file is opened.
  EXPECT_EQ(std::string(r.error()->message).rfind("Failed to open upload file: ", 0), 0u) << r.error()->message;
  EXPECT_FALSE(zul::test::exists(root() + "/a.bin"));
  EXPECT_TRUE(server_->messages_of(30).empty()) << "no byte of the link's target was sent";
}

}  // namespace
