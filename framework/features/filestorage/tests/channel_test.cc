// ZulFileStorageChannel against the test server's file-storage half over a
// real WebSocket/TLS pair on loopback: listings in batches, management
// commands on real files, every completion code, statuses per version,
// downloads' results, unexpected messages and cleanup.
#include <sys/stat.h>

#include "channel/filestorage_channel_private.h"
#include "filestorage_test_fixture.hpp"

#include <zul/features/filestorage_item.hpp>

namespace {

using namespace zul::features::filestorage::test;
namespace fsc = zul::features::filestorage_channel;
namespace fsi = zul::features::filestorage_item;
using Server = zul::testing::FilestorageChannelServer;
using zul::features::filestorage::FsError;

// Drives one channel from the client side and checks each operation at both ends: the result its
// caller gets, and the requests the server recorded, the log lines and the pending counts left
// behind. Server options go in before connect() when they must hold from the first request, and
// change through server_->options() between commands. fs_drive runs an operation through to its
// result, while fs_spawn leaves it in flight so that the test can answer by hand, and
// iterate_until then runs the loop until the effect shows. Tests that answer by hand list the
// command's number in `unanswered`, read the request id from the server's record and send the
// replies under that id.
class FsChannel : public FsChannelFixture {};

void fs_touch(const std::string &path, const std::string &text = "x") { zul::test::write_file(path, text); }

// Five entries at three to a batch need at least two batches, so a listing that resolved on its
// first batch would hold three paths at most and fail the comparison.
TEST_F(FsChannel, ListingInBatchesThenOkOrNotFound) {
  Server::Options o;
  o.batch_size = 3;
  connect(2, o);
  for (const char *n : {"a", "b", "c", "d"}) fs_touch(root() + "/" + n);
  ::mkdir((root() + "/e").c_str(), 0755);
  auto items = fs_drive(fsc::list(channel_, "/"));
  ASSERT_TRUE(items.is_ok()) << fs_error_text(items.error());
  std::vector<std::string> paths;
  for (auto &i : items.value()) paths.push_back(fsi::path(i.get()));
  EXPECT_EQ(paths, (std::vector<std::string>{"/a", "/b", "/c", "/d", "/e"}));
  EXPECT_EQ(fsi::item_type(items.value()[4].get()), ZUL_FILESTORAGE_ITEM_TYPE_DIRECTORY);
  // However many batches come back, the client asks once: the batches all belong to one request
  // id.
  EXPECT_EQ(server_->messages_of(10).size(), 1u);
  EXPECT_EQ(fs_log_count(logs_, "List items request for path '/' completed"), 1u);

  // The folder still exists and still has its entries; only the final result changes. 52 is
  // kCodeNotFound, so the listing must end as an error, with the server's text unchanged.
  server_->options().list_end = {52, "gone"};
  auto missing = fs_drive(fsc::list(channel_, "/"));
  ASSERT_TRUE(missing.is_err());
  EXPECT_EQ(missing.error()->code, G_IO_ERROR_NOT_FOUND);
  EXPECT_STREQ(missing.error()->message, "gone");
  // A failed listing must give up its request entry just as a completed one does.
  EXPECT_EQ(fsc::pending_requests(channel_), 0u);
}

// The server answers with more batches at once than the stream's writer
// queue holds (1024), so some of its answers wait for room behind others:
// every batch still arrives, in order, before the final result.
TEST_F(FsChannel, ListingOfMoreBatchesThanTheWriterQueueKeepsItsOrder) {
  Server::Options o;
  // One entry to a batch turns 1600 files into 1600 batches, well over the 1024 the queue holds.
  o.batch_size = 1;
  connect(2, o);
  std::vector<std::string> expected;
  for (int i = 0; i < 1600; ++i) {
    char name[16];
    // Zero padding makes name order equal counting order: f00002 sorts before f00010, while f10
    // would sort before f2. That lets the expected list be built in the same loop that creates the
    // files.
    std::snprintf(name, sizeof name, "f%05d", i);
    fs_touch(root() + "/" + name);
    expected.push_back(std::string("/") + name);
  }
  auto items = fs_drive(fsc::list(channel_, "/"), 60);
  ASSERT_TRUE(items.is_ok()) << fs_error_text(items.error());
  std::vector<std::string> paths;
  for (auto &i : items.value()) paths.push_back(fsi::path(i.get()));
  EXPECT_EQ(paths, expected);
  EXPECT_EQ(fsc::pending_requests(channel_), 0u);
}

// The steps build on each other: the file is made inside the folder the first command created, and
// the folder is moved and deleted only after its file is gone.
TEST_F(FsChannel, ManagementCommandsOnRealFiles) {
  connect();
  ASSERT_TRUE(fs_drive(fsc::create_folder(channel_, "/docs")).is_ok());
  EXPECT_TRUE(g_file_test((root() + "/docs").c_str(), G_FILE_TEST_IS_DIR));
  // The second create meets the folder left by the first, and the refusal arrives as
  // kCodeAlreadyExists (51) mapped to G_IO_ERROR_EXISTS.
  auto again = fs_drive(fsc::create_folder(channel_, "/docs"));
  ASSERT_TRUE(again.is_err());
  EXPECT_EQ(again.error()->code, G_IO_ERROR_EXISTS);
  fs_touch(root() + "/docs/a.txt");
  // The last argument tells a file (false) from a folder (true), here and in delete_item; the
  // protocol has separate messages for the two.
  ASSERT_TRUE(fs_drive(fsc::relocate(channel_, "/docs/a.txt", "/docs/b.txt", false)).is_ok());
  EXPECT_TRUE(zul::test::exists(root() + "/docs/b.txt"));
  ASSERT_TRUE(fs_drive(fsc::delete_item(channel_, "/docs/b.txt", false)).is_ok());
  ASSERT_TRUE(fs_drive(fsc::relocate(channel_, "/docs", "/papers", true)).is_ok());
  ASSERT_TRUE(fs_drive(fsc::delete_item(channel_, "/papers", true)).is_ok());
  // An empty root proves both of the last two commands: had the move or the delete not reached the
  // disk, /docs or /papers would still be here.
  EXPECT_TRUE(zul::test::list_dir(root()).empty());
  auto escape = fs_drive(fsc::create_folder(channel_, "/../outside"));
  ASSERT_TRUE(escape.is_err());
  EXPECT_EQ(escape.error()->code, G_IO_ERROR_INVALID_ARGUMENT);
  const auto creates = server_->messages_of(10);
  ASSERT_FALSE(creates.empty());
  // Commands are recorded under their numbers, and the first one sent was a create. This is the
  // same 100 that `refuse` and `unanswered` use as a key in other tests.
  EXPECT_EQ(creates[0].command, 100u);
  EXPECT_EQ(fs_log_count(logs_, "Move remote item request completed, moved from path '/docs' to '/papers'"), 1u);
}

TEST_F(FsChannel, EveryCompletionCodeReachesTheCaller) {
  connect();
  struct Case {
    std::int32_t code;
    int gio;  // -1: success
  };
  // Only 10 (OK) counts as success. 15 (Ready) is a defined code but no valid end for a create, so
  // it becomes an error; 20 and 25 share one GIO code; and 53, which has no constant, falls back
  // to G_IO_ERROR_FAILED as 0 and 50 do.
  const Case cases[] = {{10, -1},
                        {0, G_IO_ERROR_FAILED},
                        {15, G_IO_ERROR_INVALID_ARGUMENT},
                        {20, G_IO_ERROR_CANCELLED},
                        {25, G_IO_ERROR_CANCELLED},
                        {30, G_IO_ERROR_INVALID_ARGUMENT},
                        {40, G_IO_ERROR_NOT_SUPPORTED},
                        {50, G_IO_ERROR_FAILED},
                        {51, G_IO_ERROR_EXISTS},
                        {52, G_IO_ERROR_NOT_FOUND},
                        {53, G_IO_ERROR_FAILED}};
  for (const Case &c : cases) {
    // An entry here takes the place of the server's own answer to a create, so all eleven cases
    // can reuse one path. Each pass overwrites the entry of the pass before.
    server_->options().refuse[100] = {c.code, "said the server"};
    auto r = fs_drive(fsc::create_folder(channel_, "/x"));
    // Success needs a negative marker because G_IO_ERROR_FAILED is itself 0; a comparison with
    // zero would take the three FAILED cases for successes.
    if (c.gio < 0) {
      EXPECT_TRUE(r.is_ok()) << c.code;
      continue;
    }
    ASSERT_TRUE(r.is_err()) << c.code;
    EXPECT_EQ(r.error()->code, c.gio) << c.code;
  }
}

// A server's listing that names the folder itself, its parent, nothing or
// a path: those are no entries of it and are left out (they showed as
// files); the real entries stay, in order.
TEST_F(FsChannel, ListingLeavesOutNamesThatAreNoEntries) {
  Server::Options o;
  // Keeps the server silent on the listing, so the batch and the result sent below are the only
  // replies to it.
  o.unanswered = {170};
  connect(2, o);
  auto pending = fs_spawn(fsc::list(channel_, "/docs"));
  // The request has to have arrived before its id is read, since element 0 does not exist until
  // then.
  ASSERT_TRUE(iterate_until([&] { return server_->messages_of(10).size() == 1; }));
  const std::uint32_t id = server_->messages_of(10)[0].request_id;
  // Four of the seven names go: ".", "..", the empty one and the one with slashes. ".hidden"
  // stays, so a leading dot alone must not rule a name out.
  server_->send_list(id, {{1, "."}, {1, ".."}, {0, "a.txt"}, {0, ""}, {0, "../etc/passwd"}, {1, "sub"}, {0, ".hidden"}});
  // A batch never ends a listing; the caller's result waits for this completion code.
  server_->send_result(id, 10);
  ASSERT_TRUE(iterate_until([&] { return pending->has_value(); }));
  ASSERT_TRUE((*pending)->is_ok());
  std::vector<std::string> paths;
  for (auto &i : (*pending)->value()) paths.push_back(fsi::path(i.get()));
  EXPECT_EQ(paths, (std::vector<std::string>{"/docs/a.txt", "/docs/sub", "/docs/.hidden"}));
  EXPECT_EQ(fs_log_count(logs_, "Left out 4 names of the listing of '/docs' that are no entry of it (\".\", \"..\", "
                                "empty or with a slash)"),
            1u);
}

// Files on the server's disk whose names are in another encoding (Latin-1,
// a cut UTF-8 character): the batch holding them is listed whole, those
// names with U+FFFD for their invalid sequences, and one warning says so.
// The whole batch was dropped as undecodable, so the listing came back
// empty.
TEST_F(FsChannel, ListingKeepsABatchWithNamesThatAreNotUtf8) {
  connect(2);
  // The two bad names differ in kind: \xE9 is a lone Latin-1 byte, while \xE2\x82 is the start of
  // a three-byte character whose last byte is missing. The cut pair counts as one invalid
  // sequence, so it becomes a single U+FFFD and not two.
  for (const char *n : {"a.txt", "caf\xE9.txt", "cut\xE2\x82.txt", "z.txt"}) fs_touch(root() + "/" + n);
  auto items = fs_drive(fsc::list(channel_, "/"));
  ASSERT_TRUE(items.is_ok()) << fs_error_text(items.error());
  std::vector<std::string> paths, names;
  for (auto &i : items.value()) {
    paths.push_back(fsi::path(i.get()));
    names.push_back(fsi::display_name(i.get()));
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/a.txt", "/caf\uFFFD.txt", "/cut\uFFFD.txt", "/z.txt"}));
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "caf\uFFFD.txt", "cut\uFFFD.txt", "z.txt"}));
  // The count is of entries, not of bytes: three invalid bytes in two names give "2 entries".
  EXPECT_EQ(fs_log_count(logs_, "2 entries of the listing of '/' have names that are not UTF-8, shown with U+FFFD in "
                                "place of their invalid bytes"),
            1u);
  EXPECT_TRUE(reasons_.empty()) << "the channel stays up";
}

TEST_F(FsChannel, StreamReplyToAOneShotIsDropped) {
  Server::Options o;
  o.unanswered = {100};
  connect(2, o);
  auto pending = fs_spawn(fsc::create_folder(channel_, "/x"));
  ASSERT_TRUE(iterate_until([&] { return server_->messages_of(10).size() == 1; }));
  const std::uint32_t id = server_->messages_of(10)[0].request_id;
  // A batch is only meaningful for a listing. Sent under the id of a waiting create, it must be
  // logged and dropped without using up that request, so that the result sent next still completes
  // it.
  server_->send_list(id, {{0, "stray"}});
  server_->send_result(id, 10);
  ASSERT_TRUE(iterate_until([&] { return pending->has_value(); }));
  EXPECT_TRUE((*pending)->is_ok());
  EXPECT_EQ(fs_log_count(logs_, "Received stream response for unknown command request id (" + std::to_string(id) + ")"),
            1u);
  // Only one request was ever made, so this id belongs to nobody. No caller is there to be told,
  // which leaves the log line as the one trace to wait for.
  server_->send_result(id + 1000, 10);
  ASSERT_TRUE(iterate_until([&] {
    return fs_log_count(logs_, "Received response for unknown command request id (" + std::to_string(id + 1000) + ")") ==
           1;
  }));
}

class FsChannelVersions : public FsChannelFixture, public ::testing::WithParamInterface<std::uint32_t> {};

// From minor version 2 on, both transfers start as not available until the server allows them;
// below that they start as available. Status updates are applied in every version.
TEST_P(FsChannelVersions, StatusesFollowTheVersion) {
  connect(GetParam());
  ZulProtocolVersion *v = fsc::negotiated_protocol_version(channel_);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(zul_protocol_version_get_minor(v), GetParam());
  // The version is returned as the caller's own and has to be freed here.
  zul_protocol_version_free(v);
  const ZulFeatureStatus initial = GetParam() >= 2 ? ZUL_FEATURE_STATUS_NOT_AVAILABLE : ZUL_FEATURE_STATUS_AVAILABLE;
  EXPECT_EQ(fsc::upload_status(channel_), initial);
  EXPECT_EQ(fsc::download_status(channel_), initial);
  int notified = 0;
  g_signal_connect(channel_, "notify::download-status", G_CALLBACK(+[](GObject *, GParamSpec *, gpointer data) {
                     ++*static_cast<int *>(data);
                   }),
                   &notified);
  server_->send_status(1, 1);  // Download Allowed
  // In versions 0 and 1 the download status was already available, so even this first notification
  // comes without a change of value. Counting notifications therefore says more than comparing
  // statuses.
  ASSERT_TRUE(iterate_until([&] { return notified == 1; }));
  EXPECT_EQ(fsc::download_status(channel_), ZUL_FEATURE_STATUS_AVAILABLE);
  EXPECT_EQ(fsc::upload_status(channel_), initial);
  server_->send_status(1, 1);  // the same again notifies again
  ASSERT_TRUE(iterate_until([&] { return notified == 2; }));
  server_->send_status(0, 0);
  server_->send_status(5, 1);  // unknown service
  server_->send_status(0, 9);  // unknown status
  // Neither rejected update changes a property, so their log lines are what shows they were
  // handled. They were sent after the upload status, which has therefore been applied too once
  // both appear.
  ASSERT_TRUE(iterate_until([&] {
    return fs_log_count(logs_, "Received unsupported status update") == 1 &&
           fs_log_count(logs_, "Received unsupported status update for unknown service") == 1;
  }));
  EXPECT_EQ(fsc::upload_status(channel_), ZUL_FEATURE_STATUS_NOT_AVAILABLE);
  // The handler writes to a local variable, and the channel outlives this function, so it must be
  // disconnected before `notified` goes away.
  g_signal_handlers_disconnect_by_data(channel_, &notified);
}

INSTANTIATE_TEST_SUITE_P(Versions, FsChannelVersions, ::testing::Values(0u, 1u, 2u));

TEST_F(FsChannel, PushOpenIsOnlyWarnedAbout) {
  connect();
  // The INIT macros set the descriptor that protobuf-c needs to pack a message; a struct that is
  // merely zeroed has none.
  Zul__Filestorage__ServerPushFileOpenCommand push = ZUL__FILESTORAGE__SERVER_PUSH_FILE_OPEN_COMMAND__INIT;
  push.request_id = 4;
  Zul__Filestorage__ServerMessage m = ZUL__FILESTORAGE__SERVER_MESSAGE__INIT;
  // msg_case selects which member of the union is packed, so it and the pointer must be set
  // together.
  m.msg_case = ZUL__FILESTORAGE__SERVER_MESSAGE__MSG_SERVER_PUSH_FILE_OPEN_COMMAND;
  m.serverpushfileopencommand = &push;
  server_->send(zul::testing::pack_filestorage_server_message(m));
  ASSERT_TRUE(iterate_until(
      [&] { return fs_log_count(logs_, "Received wrong message type for status update request") == 1; }));
  // A later command still works, and nothing was answered to the push.
  ASSERT_TRUE(fs_drive(fsc::create_folder(channel_, "/x")).is_ok());
  // The one message is the create above, which is how the test knows that the push got no reply.
  EXPECT_EQ(server_->messages().size(), 1u);
  EXPECT_TRUE(reasons_.empty());
}

// The stricter counterpart of the push test: a known message out of place is only logged, but an
// envelope that names no message at all ends the connection.
TEST_F(FsChannel, EnvelopeWithoutMemberClosesTheChannel) {
  connect();
  server_->send(std::string("\x10\x01", 2));
  ASSERT_TRUE(iterate_until([&] { return !reasons_.empty(); }));
  EXPECT_EQ(reasons_[0], ZUL_DISCONNECTION_REASON_PROTOCOL_ERROR);
}

TEST_F(FsChannel, CleanupFailsWaitingRequests) {
  Server::Options o;
  // One streamed request and one single-answer request are left open, so cleanup is checked
  // against both kinds.
  o.unanswered = {170, 110};
  connect(2, o);
  auto listing = fs_spawn(fsc::list(channel_, "/"));
  auto deleting = fs_spawn(fsc::delete_item(channel_, "/a", false));
  ASSERT_TRUE(iterate_until([&] { return fsc::pending_requests(channel_) == 2; }));
  // Despite its name, this call also fails the waiting listing and the waiting delete. Their
  // callers see the error only once the loop runs, hence the wait below.
  fsc::cleanup_pending_uploads(channel_);
  ASSERT_TRUE(iterate_until([&] { return listing->has_value() && deleting->has_value(); }));
  ASSERT_TRUE((*listing)->is_err());
  EXPECT_EQ((*listing)->error()->code, G_IO_ERROR_CLOSED);
  EXPECT_STREQ((*listing)->error()->message, "Channel closed");
  ASSERT_TRUE((*deleting)->is_err());
  EXPECT_STREQ((*deleting)->error()->message, "Channel closed");
}

TEST_F(FsChannel, DownloadRefusalReachesTheRequesterAndIsLoggedOnce) {
  Server::Options o;
  o.on_retrieve = [](std::uint32_t, const std::string &, const std::string &) {
    return std::optional<Server::Answer>(Server::Answer{50, "no"});
  };
  connect(2, o);
  fs_touch(root() + "/f");
  // The requester gets the server's refusal; an accepted retrieval ends
  // its receiver without a value.
  auto outcome = [](wuk::rt::OneshotReceiver<FsError> rx) -> wuk::rt::Task<std::optional<FsError>> {
    // The receiver is taken by value, so it lives in the coroutine's frame until the answer comes,
    // after the caller's own variable has been moved from.
    co_return co_await std::move(rx);
  };
  auto refused = fsc::start_download(channel_, "/f");
  // No loop iteration has run since the call: the download is registered inside start_download
  // itself, before any answer can come in.
  EXPECT_EQ(fsc::pending_downloads(channel_), 1u);
  auto refusal = fs_drive(outcome(std::move(refused)));
  // Two levels are tested: the optional is filled only if something was sent, and the FsError
  // inside it is null for a success.
  ASSERT_TRUE(refusal && *refusal);
  EXPECT_EQ((*refusal)->code, G_IO_ERROR_FAILED);
  // For code 50 the server's text is wrapped together with the number; for 52, as in the listing
  // test, it passes through bare.
  EXPECT_STREQ((*refusal)->message, "Error: no code: 50");
  EXPECT_EQ(fsc::pending_downloads(channel_), 0u);
  std::size_t warnings = 0;
  for (const auto &r : logs_.records())
    if (r.message.rfind("Download with ", 0) == 0) ++warnings;
  EXPECT_EQ(warnings, 1u);
  server_->options().on_retrieve = nullptr;  // answers OK: nothing visible
  auto accepted = fs_drive(outcome(fsc::start_download(channel_, "/f")));
  EXPECT_FALSE(accepted.has_value());
  EXPECT_EQ(fsc::pending_downloads(channel_), 0u);
  // A request nobody waits for is answered all the same.
  server_->options().on_retrieve = [](std::uint32_t, const std::string &, const std::string &) {
    return std::optional<Server::Answer>(Server::Answer{52, "gone"});
  };
  (void)fsc::start_download(channel_, "/f");
  // The receiver was dropped at once, yet the entry stays until the server answers. Sending the
  // refusal to a receiver that is gone must do no harm.
  ASSERT_TRUE(iterate_until([&] { return fsc::pending_downloads(channel_) == 0; }));
}

// Uses no fixture, so the channel has no stream and every call must cope with that by itself.
TEST(FsChannelUnconnected, EnqueueBeforeConnectedFails) {
  auto *channel = ZUL_FILESTORAGE_CHANNEL(g_object_new(ZUL_TYPE_FILESTORAGE_CHANNEL, nullptr));
  auto e = fsc::enqueue(channel, zul::features::filestorage::protocol::CommandCancel{1});
  // An FsError is null on success, so a non-null one is the refusal itself; the message is neither
  // queued nor kept for later.
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, G_IO_ERROR_CLOSED);
  EXPECT_STREQ(e->message, "Channel not connected");
  // A download asked for before connected fails at once, not by time-out.
  auto refused = fsc::start_download(channel, "/f");
  auto refusal = fs_drive([](wuk::rt::OneshotReceiver<FsError> rx) -> wuk::rt::Task<std::optional<FsError>> {
    co_return co_await std::move(rx);
  }(std::move(refused)));
  // start_download has no error to return, so the same failure comes through its receiver, and
  // nothing stays registered.
  ASSERT_TRUE(refusal && *refusal);
  EXPECT_STREQ((*refusal)->message, "Channel not connected");
  EXPECT_EQ(fsc::pending_downloads(channel), 0u);
  EXPECT_EQ(fsc::upload_status(channel), ZUL_FEATURE_STATUS_NOT_AVAILABLE);
  EXPECT_EQ(fsc::negotiated_protocol_version(channel), nullptr);
  g_object_unref(channel);
}

}  // namespace
