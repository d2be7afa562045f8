// Chunked uploads of real files to the test server's file-storage half:
// chunk sizes, the acknowledgement window, pacing intervals, the server's
// refusals and ends, stops, cleanup and dropped streams. Stored bytes are
// compared with sha256sum.
#include <fcntl.h>
#include <unistd.h>

#include "channel/filestorage_channel_private.h"
#include "filestorage_test_fixture.hpp"
#include "support/oracle.hpp"

namespace {

using namespace zul::features::filestorage::test;
namespace fs = zul::features::filestorage;
namespace fsc = zul::features::filestorage_channel;
using Server = zul::testing::FilestorageChannelServer;

std::string upload_event_text(const fs::UploadEvent &e) {
  if (auto *p = std::get_if<fs::UploadProgress>(&e)) return "Progress " + std::to_string(p->bytes);
  if (std::holds_alternative<fs::UploadFinished>(e)) return "Finished";
  if (auto *io = std::get_if<fs::UploadIoError>(&e)) return "IoError: " + io->error.to_string();
  if (auto *f = std::get_if<fs::UploadFailed>(&e)) return "Failed: " + std::string(f->error->message);
  return "Cancelled";
}

wuk::rt::Task<std::vector<std::string>> upload_collect(fs::UploadEvents events) {
  std::vector<std::string> out;
  for (;;) {
    auto next = events.next();
    auto e = co_await std::move(next);
    if (!e) break;
    out.push_back(upload_event_text(*e));
  }
  co_return out;
}

std::string upload_last(const std::vector<std::string> &events) { return events.empty() ? "(none)" : events.back(); }

std::string upload_sha256(const std::string &path) {
  auto r = zul::test::run_oracle({"sha256sum", path});
  EXPECT_TRUE(r && r->exit_status == 0);
  return r ? r->out.substr(0, 64) : std::string();
}

class FsUpload : public FsChannelFixture {
 protected:
  std::string make_source(const std::string &name, std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 251);
    const std::string path = source_.path() + "/" + name;
    zul::test::write_file(path, bytes);
    return path;
  }
  wuk::rt::AsyncFile open_file(const std::string &path, std::uint64_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return wuk::rt::AsyncFile(fd, limit);
  }
  // Starts an upload of `path` announcing `announced` bytes; its events.
  std::vector<std::string> upload(const std::string &path, const std::string &remote, std::uint64_t announced) {
    auto started = fsc::start_upload(channel_, remote, announced, open_file(path, announced));
    EXPECT_TRUE(started.is_ok()) << (started.is_err() ? started.error()->message : "");
    if (started.is_err()) return {};
    return fs_drive(upload_collect(std::move(started).value()));
  }
  std::vector<std::size_t> chunk_sizes() const {
    std::vector<std::size_t> out;
    for (const auto &m : server_->messages_of(30)) out.push_back(m.payload_size);
    return out;
  }
  std::vector<std::int32_t> transfer_ends() const {
    std::vector<std::int32_t> out;
    for (const auto &m : server_->messages_of(31)) out.push_back(m.reason);
    return out;
  }

  zul::test::TempDir source_;
};

// `full` chunks of 16384 bytes, then the `tail` ones.
std::vector<std::size_t> upload_chunks(std::size_t full, std::vector<std::size_t> tail = {}) {
  std::vector<std::size_t> out(full, 16384);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

TEST_F(FsUpload, SizesAndStoredBytes) {
  connect();
  struct Case {
    const char *name;
    std::size_t size;
    std::vector<std::size_t> chunks;
  };
  // The file is read in blocks of 16 chunks, the next while the current one
  // is sent: sizes on and across a block's end.
  const Case cases[] = {
      {"empty", 0, {}},
      {"three full chunks", 3 * 16384, upload_chunks(3)},
      {"one byte over", 16385, upload_chunks(1, {1})},
      {"one block", 16 * 16384, upload_chunks(16)},
      {"two blocks and a bit", 33 * 16384 + 5, upload_chunks(33, {5})},
      {"more than the window", 150 * 16384 + 3, upload_chunks(150, {3})},
  };
  for (const Case &c : cases) {
    const std::string source = make_source(c.name, c.size);
    server_->clear_messages();
    auto events = upload(source, std::string("/") + c.name, c.size);
    EXPECT_EQ(upload_last(events), "Finished") << c.name;
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], "Progress " + std::to_string(c.size)) << c.name;
    // Before them, the acknowledgements seen during the transfer: each
    // chunk's total in the order of the chunks (the window makes the
    // upload wait for all but the last 100).
    std::vector<std::string> acked;
    std::size_t total = 0;
    for (std::size_t n : c.chunks) acked.push_back("Progress " + std::to_string(total += n));
    std::size_t next = 0;
    for (std::size_t i = 0; i + 2 < events.size(); ++i) {
      while (next < acked.size() && acked[next] != events[i]) ++next;
      EXPECT_LT(next, acked.size()) << c.name << ": " << events[i] << " out of order";
      ++next;
    }
    EXPECT_GE(events.size() - 2 + 100, c.chunks.size()) << c.name;
    EXPECT_EQ(chunk_sizes(), c.chunks) << c.name;
    EXPECT_EQ(transfer_ends(), std::vector<std::int32_t>{0}) << c.name;
    const auto store = server_->messages_of(10);
    ASSERT_EQ(store.size(), 1u);
    EXPECT_EQ(store[0].command, 160u);
    EXPECT_EQ(store[0].file_size, c.size);
    EXPECT_EQ(upload_sha256(root() + "/" + c.name), upload_sha256(source)) << c.name;
  }
  EXPECT_EQ(fsc::pending_uploads(channel_), 0u);
  EXPECT_EQ(fsc::upload_interval_ms(channel_), 10u);
}

TEST_F(FsUpload, FileShorterThanAnnounced) {
  connect();
  struct Case {
    const char *name;
    std::size_t size;
    std::vector<std::size_t> chunks;
  };
  // Within the first block, and after a whole block (the short end is seen
  // by the read made ahead while that block is sent).
  const Case cases[] = {
      {"short", 20000, upload_chunks(1, {20000 - 16384})},
      {"short after a block", 16 * 16384 + 100, upload_chunks(16, {100})},
  };
  for (const Case &c : cases) {
    const std::string source = make_source(c.name, c.size);
    server_->clear_messages();
    auto events = upload(source, std::string("/") + c.name, c.size + 10);
    EXPECT_EQ(upload_last(events), "IoError: The file is shorter than the size announced to the server") << c.name;
    ASSERT_TRUE(iterate_until([&] { return !transfer_ends().empty(); })) << c.name;
    EXPECT_EQ(chunk_sizes(), c.chunks) << c.name;
    EXPECT_EQ(transfer_ends(), std::vector<std::int32_t>{1}) << c.name;
    EXPECT_FALSE(zul::test::exists(root() + "/" + c.name)) << c.name << ": nothing partial is kept under the name";
  }
}

TEST_F(FsUpload, SamePathTwiceIsRefused) {
  Server::Options o;
  o.unanswered = {160};
  connect(2, o);
  const std::string source = make_source("a", 10);
  auto first = fsc::start_upload(channel_, "/a", 10, open_file(source, 10));
  ASSERT_TRUE(first.is_ok());
  auto second = fsc::start_upload(channel_, "/a", 10, open_file(source, 10));
  ASSERT_TRUE(second.is_err());
  EXPECT_STREQ(second.error()->message, "Upload of /a is still in progress");
  EXPECT_EQ(fsc::pending_uploads(channel_), 1u);
}

TEST_F(FsUpload, IntervalFollowsThePendingSizes) {
  Server::Options o;
  o.unanswered = {160};
  connect(2, o);
  const std::string source = make_source("a", 1);
  struct Case {
    std::uint64_t announced;
    std::uint32_t interval;
  };
  const Case cases[] = {{2000000000ull, 156}, {100000, 10}, {13000000000ull, 1000}};
  int n = 0;
  for (const Case &c : cases) {
    auto events = fsc::start_upload(channel_, "/i" + std::to_string(n++), c.announced, open_file(source, c.announced));
    ASSERT_TRUE(events.is_ok());
    EXPECT_EQ(fsc::upload_interval_ms(channel_), c.interval) << c.announced;
    // Dropping the events cancels the upload towards the server.
  }
  EXPECT_EQ(fsc::pending_uploads(channel_), 0u);
  EXPECT_EQ(fsc::upload_interval_ms(channel_), 10u);
  ASSERT_TRUE(iterate_until([&] { return server_->messages_of(20).size() == 3; }));
}

TEST_F(FsUpload, NoWindowOnVersionOne) {
  Server::Options o;
  o.ack_chunks = false;
  connect(0, o);
  const std::size_t size = 150 * 16384;
  const std::string source = make_source("big", size);
  auto events = upload(source, "/big", size);
  EXPECT_EQ(upload_last(events), "Finished");
  EXPECT_EQ(chunk_sizes().size(), 150u);
  EXPECT_EQ(upload_sha256(root() + "/big"), upload_sha256(source));
}

TEST_F(FsUpload, WithheldAcksEndTheUpload) {
  Server::Options o;
  o.ack_chunks = false;
  connect(2, o);
  // The 20 s a stalled link is given, shortened: the window's 100 short
  // intervals are then what the upload waits.
  fsc::set_ack_patience_least(channel_, std::chrono::milliseconds(0));
  const std::size_t size = 101 * 16384;
  const std::string source = make_source("big", size);
  auto events = upload(source, "/big", size);
  EXPECT_EQ(upload_last(events), "Failed: Failed to receive ack for upload chunk - aborting upload");
  ASSERT_TRUE(iterate_until([&] { return !transfer_ends().empty(); }));
  EXPECT_EQ(chunk_sizes().size(), 100u) << "the window holds 100 chunks";
  EXPECT_EQ(transfer_ends(), std::vector<std::int32_t>{1});
  EXPECT_FALSE(zul::test::exists(root() + "/big"));
}

TEST_F(FsUpload, ReadyTwiceOnlyWarns) {
  Server::Options o;
  o.ready_twice = true;
  connect(2, o);
  const std::string source = make_source("a", 100);
  auto events = upload(source, "/a", 100);
  EXPECT_EQ(upload_last(events), "Finished");
  std::size_t warned = 0;
  for (const auto &r : logs_.records())
    if (r.message.find("unexpected Ready response, ignored") != std::string::npos) ++warned;
  EXPECT_EQ(warned, 1u);
}

TEST_F(FsUpload, ServerRefusalsAndEnds) {
  struct Case {
    const char *name;
    Server::Options options;
    const char *last;
  };
  std::vector<Case> cases;
  {
    Server::Options o;
    o.refuse[160] = {51, "exists"};
    cases.push_back({"refused", o, "Failed: exists"});
  }
  {
    Server::Options o;
    o.refuse[160] = {10, ""};
    cases.push_back({"OK instead of READY", o, "Failed: The server did not accept the transfer"});
  }
  {
    Server::Options o;
    o.end_after_chunks = 1;
    o.end_mid_transfer = {25, "disk full"};
    cases.push_back({"aborted while transferring", o, "Failed: The server aborted the upload: disk full"});
  }
  {
    Server::Options o;
    o.end_after_chunks = 1;
    o.end_mid_transfer = {20, ""};
    cases.push_back({"cancelled while transferring", o, "Cancelled"});
  }
  {
    Server::Options o;
    o.stored = {50, "no room"};
    cases.push_back({"not stored", o, "Failed: Error: no room code: 50"});
  }
  for (Case &c : cases) {
    connect(2, c.options);
    const std::string source = make_source("a", 3 * 16384);
    auto events = upload(source, "/a", 3 * 16384);
    EXPECT_EQ(upload_last(events), c.last) << c.name;
    EXPECT_EQ(fsc::pending_uploads(channel_), 0u) << c.name;
    TearDown();
    channel_ = nullptr;
  }
}

TEST_F(FsUpload, StopBeforeReady) {
  Server::Options o;
  o.unanswered = {160};
  connect(2, o);
  const std::string source = make_source("a", 100);
  auto started = fsc::start_upload(channel_, "/a", 100, open_file(source, 100));
  ASSERT_TRUE(started.is_ok());
  auto events = fs_spawn(upload_collect(std::move(started).value()));
  ASSERT_TRUE(fsc::stop_upload(channel_, "/a").is_ok());
  ASSERT_TRUE(iterate_until([&] { return events->has_value(); }));
  EXPECT_EQ(upload_last(**events), "Cancelled");
  EXPECT_EQ(server_->messages_of(20).size(), 1u);
  EXPECT_TRUE(chunk_sizes().empty());
  auto unknown = fsc::stop_upload(channel_, "/a");
  ASSERT_TRUE(unknown.is_err());
  EXPECT_STREQ(unknown.error()->message,
               "Failed to fetch any active request attached to target id - ignoring upload cancel request");
}

TEST_F(FsUpload, StreamClosedMidTransfer) {
  Server::Options o;
  o.close_after_chunks = 2;
  connect(2, o);
  // The client lets go of a channel that disconnected, as the component does.
  g_signal_connect(channel_, "disconnected", G_CALLBACK(+[](ZulFileStorageChannel *c, int, gpointer) {
                     fsc::cleanup_pending_uploads(c);
                   }),
                   nullptr);
  const std::string source = make_source("a", 20 * 16384);
  auto events = upload(source, "/a", 20 * 16384);
  EXPECT_EQ(upload_last(events), "Cancelled");
  EXPECT_FALSE(reasons_.empty());
  EXPECT_FALSE(zul::test::exists(root() + "/a"));
}

TEST_F(FsUpload, CleanupDuringTransferAndDroppedEvents) {
  Server::Options o;
  o.ack_chunks = false;
  connect(2, o);
  // The second upload's events come to their third once the withheld
  // acknowledgements end it: after the window's 100 short intervals.
  fsc::set_ack_patience_least(channel_, std::chrono::milliseconds(0));
  const std::size_t size = 200 * 16384;
  const std::string source = make_source("a", size);
  auto started = fsc::start_upload(channel_, "/a", size, open_file(source, size));
  ASSERT_TRUE(started.is_ok());
  auto events = fs_spawn(upload_collect(std::move(started).value()));
  ASSERT_TRUE(iterate_until([&] { return server_->messages_of(30).size() >= 100; }));
  const std::size_t sent_before = server_->messages().size();
  fsc::cleanup_pending_uploads(channel_);
  ASSERT_TRUE(iterate_until([&] { return events->has_value(); }));
  EXPECT_EQ(upload_last(**events), "Cancelled");
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(server_->messages().size(), sent_before) << "cleanup sends nothing";

  // Dropping the events of a transferring upload ends it with TransferEnd Error.
  const std::string second = make_source("b", size);
  auto again = fsc::start_upload(channel_, "/b", size, open_file(second, size));
  ASSERT_TRUE(again.is_ok());
  {
    auto holder = std::make_shared<std::optional<fs::UploadEvents>>(std::move(again).value());
    auto pump = fs_spawn([](std::shared_ptr<std::optional<fs::UploadEvents>> h) -> wuk::rt::Task<int> {
      for (int i = 0; i < 3; ++i) {
        auto next = (*h)->next();
        (void)co_await std::move(next);
      }
      co_return 0;
    }(holder));
    ASSERT_TRUE(iterate_until([&] { return pump->has_value(); }));
  }
  ASSERT_TRUE(iterate_until([&] { return transfer_ends() == std::vector<std::int32_t>{1}; }));
  EXPECT_EQ(fsc::pending_uploads(channel_), 0u);
}

}  // namespace
