// The file-storage commands of a ZulCocoaClient's feature object against
// our own server over WebSocket/TLS, through the default operations on the
// real ZulFilestorage component: before the channel comes each command
// fails with "Channel not connected"; then folders are created, listed,
// moved and deleted in the server's folder, a refused path reports the
// server's error, and an upload reports its id before its progress and
// stores the file; a download travels as the server's resource
// announcement and an HTTPS fetch from the same server into the download
// folder, its progress before its completion.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <support/temp_dir.h>
#include <zul/cocoa/default_feature_ops.hpp>
#include <zul/features/client_wiring.hpp>
#include <zul/testing/filestorage_channel_server.hpp>
#include <zul/testing/main_channel_server.hpp>
#include <zul/testing/resource_http_server.hpp>

#include "commands_fixture.hpp"

using namespace zul::cocoa;
namespace srv = zul::testing;
namespace fs = std::filesystem;

namespace {

struct FsOutcome {
  bool done = false;
  std::optional<ObjcError> error;
  std::string text() const { return error ? error->localized_description() : "ok"; }
};

class CocoaFilestorageCommands : public commands::CocoaCommandsTest {
 protected:
  void SetUp() override {
    zul::features::register_filestorage_features();
    install_default_feature_commands();
    connect(
        "files",
        [this](WukStream *stream, const srv::ChannelRequest &r) {
          if (r.name != "filestorage") return;
          // The upload's chunks come as payloads, which only a trusted peer takes.
          wuk_stream_mark_peer_as_trusted(stream);
          srv::FilestorageChannelServer::Options options;
          options.root = remote_.path();
          // A retrieval is announced as a resource, which the client then
          // fetches over HTTPS from the same port.
          options.on_retrieve = [this](std::uint32_t, const std::string &remote, const std::string &local) {
            offered_[remote] = local;
            road_.session->main_channel()->send(srv::resource_notification("file", remote, "tok-" + remote));
            return std::optional<srv::FilestorageChannelServer::Answer>(srv::FilestorageChannelServer::Answer{10, ""});
          };
          server_ = std::make_unique<srv::FilestorageChannelServer>(stream, options);
        },
        [this](WukHttpRequest *request) { serve_resource(request); }, downloads_.path());
    if (HasFatalFailure()) return;
    files_ = client_->filestorage();
    ASSERT_NE(files_, nullptr);
  }
  void TearDown() override {
    files_.reset();
    CocoaCommandsTest::TearDown();
  }
  void release_channels() override { server_.reset(); }

  FsOutcome await(const std::function<void(ZulCocoaFilestorage::Done)> &start) {
    auto out = std::make_shared<FsOutcome>();
    start([out](std::optional<ObjcError> error) {
      out->error = std::move(error);
      out->done = true;
    });
    EXPECT_TRUE(wait([&] { return out->done; }));
    return *out;
  }
  // The listing's "type path size" lines, sorted.
  std::optional<std::vector<std::string>> list(const char *path, FsOutcome *outcome = nullptr) {
    auto out = std::make_shared<FsOutcome>();
    auto entries = std::make_shared<std::optional<std::vector<std::string>>>();
    files_->listFolder(path, [out, entries](std::optional<ObjcError> error,
                                            std::optional<std::vector<feature::RemoteFile>> files) {
      out->error = std::move(error);
      if (files) {
        entries->emplace();
        for (const auto &f : *files)
          (*entries)->push_back(std::to_string(f.item_type) + " " + f.path + " " + std::to_string(f.size));
        std::sort((*entries)->begin(), (*entries)->end());
      }
      out->done = true;
    });
    EXPECT_TRUE(wait([&] { return out->done; }));
    if (outcome != nullptr) *outcome = *out;
    return out->error ? std::nullopt : *entries;
  }
  // Announces the channel and waits until the client's component has it.
  void open_channel() {
    road_.session->main_channel()->send(srv::channel_notification({{"filestorage", "fs-token", "zul"}}));
    ASSERT_TRUE(wait([&] { return server_ != nullptr; }));
    bool ready = false;
    for (int i = 0; i < 200 && !ready; ++i) {
      FsOutcome o = await([&](ZulCocoaFilestorage::Done d) { files_->createFolder("/probe", std::move(d)); });
      ready = !o.error.has_value();
      if (!ready) loop_.run_until([] { return false; }, std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(ready);
    fs::remove(remote_ / "probe");
  }

  // .../resource/file/<session>/<connection>/<remote path, percent-encoded>
  void serve_resource(WukHttpRequest *request) {
    char *path = wuk_http_request_get_path(request);
    std::string text = path != nullptr ? path : "";
    g_free(path);
    fetched_.push_back(text);
    char *id = g_uri_unescape_string(text.substr(text.rfind('/') + 1).c_str(), nullptr);
    auto it = id != nullptr ? offered_.find(id) : offered_.end();
    g_free(id);
    std::ifstream in(it != offered_.end() ? it->second : std::string(), std::ios::binary);
    if (it == offered_.end() || !in || it->first == refused_) return srv::answer_status(request, 404);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    srv::answer_file(request, "attachment; filename=\"" + fs::path(it->second).filename().string() + "\"", body);
  }

  zul::test::TempDir remote_, local_, downloads_;
  std::map<std::string, std::string> offered_;
  std::string refused_;  // a remote path whose fetch is answered 404
  std::vector<std::string> fetched_;
  std::unique_ptr<srv::FilestorageChannelServer> server_;
  std::shared_ptr<ZulCocoaFilestorage> files_;
};

TEST_F(CocoaFilestorageCommands, WithoutTheChannelEveryCommandFails) {
  std::vector<std::string> texts;
  texts.push_back(await([&](auto d) { files_->createFolder("/a", std::move(d)); }).text());
  texts.push_back(await([&](auto d) { files_->deleteFile("/a", 0, std::move(d)); }).text());
  texts.push_back(await([&](auto d) { files_->moveFile("/a", 0, "/b", std::move(d)); }).text());
  FsOutcome listed;
  EXPECT_FALSE(list("/", &listed).has_value());
  texts.push_back(listed.text());
  for (const auto &t : texts) EXPECT_NE(t.find("Channel not connected"), std::string::npos) << t;
}

TEST_F(CocoaFilestorageCommands, FoldersAreCreatedListedMovedAndDeleted) {
  open_channel();
  { std::ofstream(remote_ / "a.txt") << "hello"; }
  EXPECT_EQ(await([&](auto d) { files_->createFolder("/made", std::move(d)); }).text(), "ok");
  EXPECT_TRUE(fs::is_directory(remote_ / "made"));

  auto entries = list("/");
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(*entries, (std::vector<std::string>{"0 /made 0", "1 /a.txt 5"}));

  EXPECT_EQ(await([&](auto d) { files_->moveFile("/a.txt", 1, "/made/b.txt", std::move(d)); }).text(), "ok");
  EXPECT_FALSE(fs::exists(remote_ / "a.txt"));
  EXPECT_TRUE(fs::exists(remote_ / "made/b.txt"));
  entries = list("/made");
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(*entries, (std::vector<std::string>{"1 /made/b.txt 5"}));

  EXPECT_EQ(await([&](auto d) { files_->deleteFile("/made/b.txt", 1, std::move(d)); }).text(), "ok");
  EXPECT_FALSE(fs::exists(remote_ / "made/b.txt"));
  EXPECT_EQ(await([&](auto d) { files_->deleteFile("/made", 0, std::move(d)); }).text(), "ok");
  EXPECT_FALSE(fs::exists(remote_ / "made"));

  // The server's refusals reach the completion as errors.
  EXPECT_NE(await([&](auto d) { files_->deleteFile("/missing.txt", 1, std::move(d)); }).text(), "ok");
  FsOutcome refused;
  EXPECT_FALSE(list("/../outside", &refused).has_value());
  EXPECT_TRUE(refused.error.has_value());
}

// Listings asked while another runs (the File Storage window's own, an
// upload's look into its folder): each answer holds its own folder's
// entries. The second was answered at once with the first one's items,
// none yet, so an upload saw an empty folder and replaced what it held.
TEST_F(CocoaFilestorageCommands, ListingsAskedTogetherEachGetTheirOwnFolder) {
  open_channel();
  fs::create_directory(remote_ / "in");
  { std::ofstream(remote_ / "top.txt") << "top"; }
  { std::ofstream(remote_ / "in/report.txt") << "report"; }
  struct Asked {
    const char *path;
    std::vector<std::string> entries;
  } asked[] = {
      {"/", {"0 /in 0", "1 /top.txt 3"}},
      {"/in", {"1 /in/report.txt 6"}},
      {"/", {"0 /in 0", "1 /top.txt 3"}},
      {"/in", {"1 /in/report.txt 6"}},
  };
  std::vector<std::shared_ptr<std::optional<std::vector<std::string>>>> got;
  for (const auto &a : asked) {
    auto out = std::make_shared<std::optional<std::vector<std::string>>>();
    got.push_back(out);
    files_->listFolder(a.path, [out](std::optional<ObjcError> error,
                                     std::optional<std::vector<feature::RemoteFile>> files) {
      std::vector<std::string> lines;
      if (error) lines.push_back("error: " + error->localized_description());
      for (const auto &f : files.value_or(std::vector<feature::RemoteFile>{}))
        lines.push_back(std::to_string(f.item_type) + " " + f.path + " " + std::to_string(f.size));
      std::sort(lines.begin(), lines.end());
      *out = std::move(lines);
    });
  }
  ASSERT_TRUE(wait([&] { return std::all_of(got.begin(), got.end(), [](const auto &g) { return g->has_value(); }); }));
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(**got[i], asked[i].entries) << "listing " << i << " of " << asked[i].path;
}

// The File Storage window names a new folder or a renamed item by its
// name alone: both land in the folder being shown, not in the root. A
// listing without a path shows the root again, and a rename onto the
// same name asks the server nothing.
TEST_F(CocoaFilestorageCommands, NamesAreTakenInTheShownFolder) {
  open_channel();
  fs::create_directory(remote_ / "in");
  { std::ofstream(remote_ / "top.txt") << "top"; }
  { std::ofstream(remote_ / "in/report.txt") << "report"; }
  ASSERT_TRUE(list("/in").has_value());
  EXPECT_EQ(await([&](auto d) { files_->createFolder("made", std::move(d)); }).text(), "ok");
  EXPECT_TRUE(fs::is_directory(remote_ / "in/made"));
  EXPECT_EQ(await([&](auto d) { files_->moveFile("/in/report.txt", 1, "renamed.txt", std::move(d)); }).text(), "ok");
  EXPECT_TRUE(fs::exists(remote_ / "in/renamed.txt"));
  EXPECT_FALSE(fs::exists(remote_ / "renamed.txt"));

  const std::size_t sent = server_->messages().size();
  EXPECT_EQ(await([&](auto d) { files_->moveFile("/in/renamed.txt", 1, "renamed.txt", std::move(d)); }).text(), "ok");
  auto root = list(nullptr);
  ASSERT_TRUE(root.has_value());
  // The root as the empty path: its entries are named by their names alone.
  EXPECT_EQ(*root, (std::vector<std::string>{"0 in 0", "1 top.txt 3"}));
  for (std::size_t i = sent; i < server_->messages().size(); ++i)
    EXPECT_NE(server_->messages()[i].pathname, "/in/renamed.txt") << "the unchanged move reached the server";

  // In the root as the viewer lists it ("/"), a name gets one slash.
  ASSERT_TRUE(list("/").has_value());
  EXPECT_EQ(await([&](auto d) { files_->createFolder("top", std::move(d)); }).text(), "ok");
  std::string asked;
  for (const auto &m : server_->messages())
    if (m.command == 100) asked = m.pathname;  // CreateDirectory
  EXPECT_EQ(asked, "/top");
}

TEST_F(CocoaFilestorageCommands, AnUploadReportsItsIdBeforeProgressAndStoresTheFile) {
  open_channel();
  std::string body(40000, 'x');
  { std::ofstream(local_ / "up.bin", std::ios::binary) << body; }
  ASSERT_EQ(await([&](auto d) { files_->createFolder("/in", std::move(d)); }).text(), "ok");
  std::vector<std::string> events;
  FsOutcome out;
  files_->uploadFiles(
      {local_ / "up.bin"}, "/in",
      [&](std::optional<ObjcError> error) {
        out.error = std::move(error);
        out.done = true;
        events.push_back("done");
      },
      [&](std::uint64_t sent, std::uint64_t total) {
        if (events.empty() || events.back().rfind("progress", 0) != 0) events.push_back("progress");
        EXPECT_LE(sent, total);
      },
      [&](std::uint32_t) { events.push_back("id"); });
  ASSERT_TRUE(wait([&] { return out.done; }));
  EXPECT_EQ(out.text(), "ok");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "id") << ::testing::PrintToString(events);
  EXPECT_EQ(events.back(), "done");
  std::ifstream stored(remote_ / "in/up.bin", std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(got == body) << got.size() << " bytes stored";
}

TEST_F(CocoaFilestorageCommands, ADownloadIsFetchedIntoTheDownloadFolder) {
  open_channel();
  std::string body;
  for (int i = 0; i < 20000; ++i) body += static_cast<char>('a' + i % 26);
  { std::ofstream(remote_ / "report.txt", std::ios::binary) << body; }
  std::vector<std::string> events;
  std::optional<ObjcError> error;
  std::optional<std::string> name;
  bool done = false;
  std::uint64_t last_total = 0;
  files_->downloadFile(
      "/report.txt", 1,
      [&](std::optional<ObjcError> e, std::optional<std::string> n) {
        error = std::move(e);
        name = std::move(n);
        done = true;
        events.push_back("done");
      },
      [&](std::uint64_t got, std::uint64_t total) {
        EXPECT_LE(got, total);
        last_total = total;
        if (events.empty() || events.back() != "progress") events.push_back("progress");
      });
  ASSERT_TRUE(wait([&] { return done; }));
  ASSERT_FALSE(error.has_value()) << error->localized_description();
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(*name, "report.txt");
  ASSERT_EQ(fetched_.size(), 1u);
  EXPECT_NE(fetched_[0].find("/resource/file/"), std::string::npos) << fetched_[0];
  std::ifstream stored(downloads_ / *name, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(got == body) << got.size() << " bytes stored";
  // Progress came before the completion and counted the whole file.
  EXPECT_EQ(events, (std::vector<std::string>{"progress", "done"}));
  EXPECT_EQ(last_total, body.size());

  // A fetch the resource server refuses: the completion carries the
  // failure and nothing more is left in the folder.
  { std::ofstream(remote_ / "refused.txt", std::ios::binary) << body; }
  refused_ = "/refused.txt";
  std::optional<ObjcError> refused;
  bool refused_done = false;
  files_->downloadFile("/refused.txt", 1, [&](std::optional<ObjcError> e, std::optional<std::string>) {
    refused = std::move(e);
    refused_done = true;
  }, [](std::uint64_t, std::uint64_t) {});
  ASSERT_TRUE(wait([&] { return refused_done; }));
  EXPECT_TRUE(refused.has_value());
  EXPECT_EQ(fetched_.size(), 2u);
  EXPECT_EQ(std::distance(fs::directory_iterator(downloads_.path()), fs::directory_iterator()), 1);
}

}  // namespace
