// A ZulCocoaClient against our own server over WebSocket/TLS: its feature
// objects exist inside the completion (none for a component the client
// lacks), the display's layout reaches the observers of `layout`, the
// pointer's relative support its observers and relative mode, and a
// disconnection resets the display mappings before the status observers,
// then calls the viewer's handler. The server's idle warnings reach the
// viewer's idle-warning handler with their disconnection time. The
// viewer's metadata reaches the server's connection request as one JSON
// object (entries that are not texts dropped).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <support/log_capture.hpp>
#include <support/temp_dir.h>
#include <zul/cocoa/client.hpp>
#include <zul/cocoa/keyboard.hpp>
#include <zul/cocoa/sdk.hpp>
#include <zul/cocoa/setup.hpp>
#include <zul/display/component/display.hpp>
#include <zul/input/client_wiring.hpp>
#include <zul/testing/input_channel_server.hpp>
#include <zul/session/certificate.hpp>
#include <zul/session/certificate_store.hpp>
#include <zul/testing/display_channel_server.hpp>
#include <zul/testing/main_channel_server.hpp>
#include <zul/testing/main_loop.hpp>
#include <zul/testing/server.hpp>

#include "road_server.hpp"

using namespace zul::cocoa;
namespace road = zul::cocoa::road;
namespace srv = zul::testing;
namespace sd = zul::testing::display;

namespace {

// Runs server and client in one process. Server-side channel objects appear only once the client
// opens the matching stream, so a non-null display_ or input_ tells a test that the channel
// request arrived. Callbacks for the viewer are delivered while wait() pumps loop_.
class CocoaClientRoad : public ::testing::Test {
 protected:
  // Everything the client depends on is set before a test creates one: the metadata sink, the
  // registered display and input features, and the main queue context. Without that context set to
  // loop_'s, pumping loop_ in wait() would not deliver the viewer's callbacks.
  void SetUp() override {
    road_.request_metadata = &metadata_;
    zul::display::component::register_client_wiring();
    zul::input::register_input_features();
    set_main_queue_context(loop_.context());
    // Runs for a channel request that the server takes. Names other than "display" and "input"
    // create nothing, and a repeated request replaces the earlier server object of that name.
    road_.start(
        [this](WukStream *stream, const srv::ChannelRequest &r) {
          if (r.name == "display") display_ = std::make_unique<srv::DisplayChannelServer>(stream);
          if (r.name == "input") {
            // A server pointer with the mouse and pointer services active: the
            // client may use relative positions.
            srv::InputChannelServer::Options options;
            options.capabilities_pointer_modes = std::vector<std::int32_t>{ZUL__INPUT__INPUT_POINTER_MODE__Server};
            options.statuses = {{ZUL__INPUT__INPUT_SERVICE__MOUSE, 2}, {ZUL__INPUT__INPUT_SERVICE__POINTER, 2}};
            input_ = std::make_unique<srv::InputChannelServer>(stream, options);
          }
        },
        dir_.path());
  }
  // The client goes first, while its server still runs; the channel servers follow before road_
  // stops, since they were built on its streams.
  void TearDown() override {
    client_.reset();
    display_.reset();
    input_.reset();
    road_.stop();
    // The predicate is never true, so the loop runs for the whole 20 ms and dispatches callbacks
    // the teardown left queued, while the fixture's members still exist.
    loop_.run_until([] { return false; }, std::chrono::milliseconds(20));
  }
  // Pumps the loop until the predicate holds and gives false after 15 seconds. Sleeping instead
  // would not work, because the callbacks that make the predicates true are dispatched by this
  // very loop.
  bool wait(const std::function<bool()> &pred) { return loop_.run_until(pred, std::chrono::seconds(15)); }

  zul::testing::MainLoop loop_;
  zul::test::TempDir dir_;
  road::RoadServer road_;
  std::unique_ptr<srv::DisplayChannelServer> display_;
  std::unique_ptr<srv::InputChannelServer> input_;
  std::shared_ptr<ZulCocoaClient> client_;
  // Filled by the road server through the pointer given in SetUp, one entry for a connection
  // request, so it must stay in place until road_.stop().
  std::vector<std::string> metadata_;
};

TEST_F(CocoaClientRoad, ConnectsObservesTheLayoutAndDisconnectsInOrder) {
  client_ = ZulCocoaClient::init("road", std::string("localhost"), road_.server->port(), 0,
                                 ZUL_COCOA_TRANSPORT_SELECTION_WEBSOCKET, nullptr, std::nullopt, std::nullopt,
                                 dir_.path(), std::nullopt);
  // Values the client has from init alone, before connectAsync; the display feature object does
  // not exist yet either.
  EXPECT_EQ(client_->audioBufferTime, 40u);
  EXPECT_TRUE(client_->enableQuicProbe);
  EXPECT_EQ(client_->display(), nullptr);
  // Each flag starts at the opposite of what is expected later, so a completion that forgot to set
  // one would fail the test.
  bool done = false, had_display = false, had_audio = true, had_info = false;
  // Status observers and the disconnection handler write into this one list, which is what lets
  // the end of the test compare their order.
  std::vector<std::string> events;
  client_->connectAsync(
      ZulCocoaSessionTarget{"session-1", "secret"}, std::nullopt, nullptr,
      [&](_ZulCocoaDisconnectionReason) { events.push_back("handler"); },
      [&](std::optional<ObjcError> error) {
        // A failed ASSERT leaves only this lambda, not the test: done stays false and the wait
        // below then fails after its 15 seconds.
        ASSERT_FALSE(error.has_value()) << error->localized_description();
        had_display = client_->display() != nullptr;
        had_info = client_->info() != nullptr;
        had_audio = client_->audio() != nullptr;
        done = true;
      });
  ASSERT_TRUE(wait([&] { return done; }));
  EXPECT_TRUE(had_display);
  EXPECT_TRUE(had_info);
  EXPECT_FALSE(had_audio);  // no audio component in this process
  auto display = client_->display();

  // The server's description as its confirm gave it.
  auto server = client_->info()->server();
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->os(), std::optional<std::string>("Linux"));
  EXPECT_EQ(server->arch(), std::optional<std::string>("x86_64"));
  EXPECT_EQ(server->hostname(), std::optional<std::string>("localhost"));
  EXPECT_EQ(server->version(), std::optional<std::string>("1.0.0"));

  // Each layout the server sends also reaches the layout-received handler.
  std::vector<std::string> received;
  GMainContext *main = loop_.context();
  display->registerLayoutReceivedHandler([&, main](std::shared_ptr<ZulCocoaDisplayLayout> layout) {
    EXPECT_TRUE(g_main_context_is_owner(main));
    std::string line;
    // Heads are joined by blanks in the layout's own order, each as name@x,y:widthxheight; a head
    // without a name would show as "?".
    for (const auto &h : layout->heads())
      line += (line.empty() ? "" : " ") + h->name.value_or("?") + "@" + std::to_string(h->x) + "," +
              std::to_string(h->y) + ":" + std::to_string(h->width) + "x" + std::to_string(h->height);
    received.push_back(line);
  });

  // The display channel comes up and the server announces its layout.
  std::vector<std::string> layouts;
  // Observers are called before a change (prior true) and after it. Only the later call may read
  // layout() here, since the earlier one would still see the old value.
  display->addObserver("layout", [&](const std::string &, bool prior) {
    if (!prior) layouts.push_back(std::to_string(display->layout()->heads().size()));
  });
  ASSERT_NE(road_.session->main_channel(), nullptr);
  // The announcement makes the client open the display channel, and that request runs the callback
  // from SetUp which creates display_.
  road_.session->main_channel()->send(srv::channel_notification({{"display", "display-token", "zul"}}));
  ASSERT_TRUE(wait([&] { return display_ != nullptr; }));
  // The handshake goes in lockstep: each server message is sent only after the client has answered
  // the one before, with its codecs and then its settings. The layout comes last, when the channel
  // is ready for it.
  display_->send(sd::handshake_start(11));
  ASSERT_TRUE(wait([&] { return display_->count(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_CLIENT_CODECS) == 1; }));
  display_->send(sd::server_codecs({{1, "lz4", {"codec_lossless", "codec_tiles", "colorspace_rgb"}}}));
  ASSERT_TRUE(wait([&] { return display_->count(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_SETTINGS) == 1; }));
  display_->send(sd::display_layout({{"head-0", {0, 0, 1920, 1080}}, {"head-1", {1920, 0, 1280, 1024}}}));
  // Checks the newest entry rather than the number of entries, so an earlier notice with another
  // head count does no harm.
  ASSERT_TRUE(wait([&] { return !layouts.empty() && layouts.back() == "2"; }));
  auto size = display->layout()->virtualSize();
  // The heads stand side by side: the width is 1920 + 1280 = 3200, and the height is that of the
  // taller head, 1080 against 1024.
  EXPECT_EQ(size, (ZulCocoaSize{3200, 1080}));
  // Waited for separately, as the test assumes no order between the layout observers and the
  // layout-received handler.
  ASSERT_TRUE(wait([&] { return !received.empty(); }));
  EXPECT_EQ(received.back(), "head-0@0,0:1920x1080 head-1@1920,0:1280x1024");

  // The mapper takes a layout only from a layout value.
  {
    // The capture lasts only for this block. A Boolean is passed where a layout belongs, and
    // exactly one warning from this log domain is expected.
    zul::testing::LogCapture logs(zul::log::Level::Warn);
    zul_cocoa_connection_proxy_set_display_layout(display->proxy(), properties::cache::Boolean{true});
    EXPECT_EQ(logs.take_messages("ZUL:cocoa-connection"),
              (std::vector<std::string>{"Expected display layout, receiver wrong property type"}));
  }

  // The input channel comes up: the pointer's relative support reaches its
  // observers, and with the viewer's preference relative mode turns on.
  auto pointer = client_->pointer();
  ASSERT_NE(pointer, nullptr);
  std::vector<std::string> pointer_events;
  pointer->addObserver("supportsRelativePosition", [&](const std::string &, bool prior) {
    if (!prior) pointer_events.push_back(pointer->supportsRelativePosition() ? "supported" : "unsupported");
  });
  pointer->addObserver("relativePositionActive", [&](const std::string &, bool prior) {
    if (!prior) pointer_events.push_back(pointer->relativePositionActive() ? "active" : "inactive");
  });
  // Set before the input channel exists, so the server's support is the last condition to be met
  // and "active" can only follow "supported".
  pointer->setPrefersRelativePosition(true);
  road_.session->main_channel()->send(srv::channel_notification({{"input", "input-token", "zul"}}));
  ASSERT_TRUE(wait([&] { return pointer->relativePositionActive(); })) << ::testing::PrintToString(pointer_events);
  // (Deliveries of the unsupported state may come first.)
  ASSERT_GE(pointer_events.size(), 2u);
  // Only the last two events are compared. The size check above keeps end() - 2 inside the vector.
  EXPECT_EQ(std::vector<std::string>(pointer_events.end() - 2, pointer_events.end()),
            (std::vector<std::string>{"supported", "active"}));
  // Relative mode must be reported on once; a repeated notice for the same state would raise this
  // count.
  EXPECT_EQ(std::count(pointer_events.begin(), pointer_events.end(), "active"), 1);

  // The server closes: mappings reset, then the observers, then the handler.
  client_->addObserver("status", [&](const std::string &, bool prior) {
    // Calls made before a change are dropped unless the status already reads disconnected; calls
    // after a change are all kept. Each entry holds the reset count as it stood when the observer
    // ran.
    if (client_->status() == ZUL_COCOA_CLIENT_STATUS_DISCONNECTED || !prior)
      events.push_back(std::string(prior ? "will " : "did ") + std::to_string(client_->status()) + " resets " +
                       std::to_string(display->reset_count()));
  });
  // Resets may have happened earlier, so the check is relative. With 0 before the close, the
  // observer must have written "did 5 resets 1", which proves that the mappings were reset before
  // it was called.
  unsigned resets_before = display->reset_count();
  road_.session->main_channel()->send(srv::connection_close(40));
  ASSERT_TRUE(wait([&] { return !events.empty() && events.back() == "handler"; }));
  std::string disconnected = "did 5 resets " + std::to_string(resets_before + 1);
  auto at = std::find(events.begin(), events.end(), disconnected);
  ASSERT_NE(at, events.end()) << ::testing::PrintToString(events);
  // The wait ended with "handler" as the last entry and it occurs once, so the disconnected entry
  // found above must stand before it.
  EXPECT_EQ(std::count(events.begin(), events.end(), "handler"), 1);
}

TEST_F(CocoaClientRoad, IdleWarningsReachTheViewersHandlerWithTheirTime) {
  client_ = ZulCocoaClient::init("idle", std::string("localhost"), road_.server->port(), 0,
                                 ZUL_COCOA_TRANSPORT_SELECTION_WEBSOCKET, nullptr, std::nullopt, std::nullopt,
                                 dir_.path(), std::nullopt);
  // Before the connection exists the registration is refused (logged).
  client_->registerIdleWarningHandler([](std::optional<std::int64_t>) { ADD_FAILURE() << "not registered"; });
  bool done = false;
  client_->connectAsync(ZulCocoaSessionTarget{"session-1", "secret"}, std::nullopt, nullptr,
                        [](_ZulCocoaDisconnectionReason) {}, [&](std::optional<ObjcError> error) {
                          ASSERT_FALSE(error.has_value()) << error->localized_description();
                          done = true;
                        });
  ASSERT_TRUE(wait([&] { return done; }));
  std::vector<std::string> warnings;
  GMainContext *main = loop_.context();
  auto record = [&, main](std::optional<std::int64_t> time_us) {
    EXPECT_TRUE(g_main_context_is_owner(main)) << "called off the main context";
    warnings.push_back(time_us ? std::to_string(*time_us) : "none");
  };
  // Registrations add up instead of replacing each other: two warnings with two handlers give the
  // four entries awaited below.
  client_->registerIdleWarningHandler(record);
  client_->registerIdleWarningHandler(record);  // a second registration: called twice
  // The extension query travels behind the registrations on the same queue.
  bool queried = false;
  client_->getExtensionsInfo([&](std::vector<std::shared_ptr<ZulCocoaExtensionInfo>>) { queried = true; });
  ASSERT_TRUE(wait([&] { return queried; }));
  // Sent only after the query has returned. A warning that came before both registrations would
  // reach fewer handlers, and the wait for four entries would run out.
  road_.session->main_channel()->send(srv::idle_warning("2026-12-19T20:00:00.250Z"));
  // A warning without a time reaches the handler as none.
  road_.session->main_channel()->send(srv::idle_warning(""));
  ASSERT_TRUE(wait([&] { return warnings.size() == 4; }));
  // Times arrive as microseconds since the Unix epoch: 1797710400 seconds and 250 ms become
  // 1797710400250000. Both handlers hear the first warning before either hears the second.
  EXPECT_EQ(warnings, (std::vector<std::string>{"1797710400250000", "1797710400250000", "none", "none"}));
}

// The input channel's stream ends unanswered at its first opening (a
// server, or this computer, out of room for it): the viewer's handler hears
// it unavailable with the error, then, tried again a second later, open.
TEST_F(CocoaClientRoad, AChannelThatDoesNotOpenReachesTheViewersHandlerAndSoDoesItsOpening) {
  int dropped = 0;
  // Counts input requests, not drops: the first compares 0 < 1 and is dropped, the second compares
  // 1 < 1 and passes, leaving dropped at 2. Requests for other channels never reach the increment.
  road_.drop_request = [&](const srv::ChannelRequest &r) { return r.name == "input" && dropped++ < 1; };
  client_ = ZulCocoaClient::init("trouble", std::string("localhost"), road_.server->port(), 0,
                                 ZUL_COCOA_TRANSPORT_SELECTION_WEBSOCKET, nullptr, std::nullopt, std::nullopt,
                                 dir_.path(), std::nullopt);
  // With no connection retries allowed, the input channel is still tried again, so the reopening
  // does not hang on this setting.
  client_->connectionFailureRetryAttempts = 0;
  bool done = false;
  client_->connectAsync(ZulCocoaSessionTarget{"session-1", "secret"}, std::nullopt, nullptr,
                        [](_ZulCocoaDisconnectionReason) {}, [&](std::optional<ObjcError> error) {
                          ASSERT_FALSE(error.has_value()) << error->localized_description();
                          done = true;
                        });
  ASSERT_TRUE(wait([&] { return done; }));
  std::vector<std::string> troubles;
  GMainContext *main = loop_.context();
  // The error's wording is not compared, only whether there is one; the entry gets " (error)" when
  // the detail is not empty.
  client_->registerChannelTroubleHandler([&, main](std::string channel, std::uint32_t trouble, std::string detail) {
    EXPECT_TRUE(g_main_context_is_owner(main)) << "called off the main context";
    troubles.push_back(channel + " " + std::to_string(trouble) + (detail.empty() ? "" : " (error)"));
  });
  // Used as a barrier: once the query is answered the handler is registered, so the trouble caused
  // by the notification below cannot be missed.
  bool queried = false;
  client_->getExtensionsInfo([&](std::vector<std::shared_ptr<ZulCocoaExtensionInfo>>) { queried = true; });
  ASSERT_TRUE(wait([&] { return queried; }));
  road_.session->main_channel()->send(srv::channel_notification({{"input", "input-token", "zul"}}));
  ASSERT_TRUE(wait([&] { return troubles.size() == 2; })) << ::testing::PrintToString(troubles);
  // The handler gets the name "zul::input", although the request and the notification say "input".
  // Trouble 1 comes with an error, 2 without one.
  EXPECT_EQ(troubles, (std::vector<std::string>{"zul::input 1 (error)", "zul::input 2"}));
  EXPECT_EQ(dropped, 2) << "the second request was answered";
  // The second request went through to the callback in SetUp, which created the server's input
  // channel.
  EXPECT_NE(input_, nullptr);
}

TEST_F(CocoaClientRoad, MetadataReachesTheConnectionRequest) {
  // One case of metadata given to connectAsync; an empty json means that the server must read an
  // empty text.
  struct Row {
    const char *name;
    std::optional<MetadataDictionary> metadata;
    std::string json;  // what the server read
  };
  const std::vector<Row> rows = {
      {"texts", MetadataDictionary{{std::string("app"), std::string("viewer")}, {std::string("k"), std::string("v")}},
       R"({"app":"viewer","k":"v"})"},
      {"a number dropped", MetadataDictionary{{std::string("n"), std::int64_t(3)}, {std::string("k"), std::string("v")}},
       R"({"k":"v"})"},
      {"none", std::nullopt, ""},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    // Cleared for each row, so the size check below counts this row's connection request alone.
    metadata_.clear();
    auto client = ZulCocoaClient::init("meta", std::string("localhost"), road_.server->port(), 0,
                                       ZUL_COCOA_TRANSPORT_SELECTION_WEBSOCKET, nullptr, std::nullopt, std::nullopt,
                                       dir_.path(), std::nullopt);
    bool done = false;
    client->connectAsync(ZulCocoaSessionTarget{"session-1", "secret"}, std::nullopt,
                         row.metadata ? &*row.metadata : nullptr, [](_ZulCocoaDisconnectionReason) {},
                         [&](std::optional<ObjcError> error) {
                           // EXPECT, unlike ASSERT, lets the lambda go on to set done, so a failed
                           // connection is reported at once instead of after the 15 seconds.
                           EXPECT_FALSE(error.has_value()) << error->localized_description();
                           done = true;
                         });
    ASSERT_TRUE(wait([&] { return done; }));
    ASSERT_EQ(metadata_.size(), 1u);
    // Compared as plain text because the JSON parser throws on empty input.
    if (row.json.empty()) {
      EXPECT_EQ(metadata_[0], "");
    } else {
      // Both sides are parsed, so key order and spacing do not matter.
      EXPECT_EQ(nlohmann::json::parse(metadata_[0]), nlohmann::json::parse(row.json)) << metadata_[0];
    }
    client->disconnect();
    // The next row begins only when this client is disconnected, which also keeps the local client
    // from being destroyed in mid-connection.
    ASSERT_TRUE(wait([&] { return client->status() == ZUL_COCOA_CLIENT_STATUS_DISCONNECTED; }));
  }
}

}  // namespace
