// A ZulCocoaClient's printer and security-key objects against our own
// server over WebSocket/TLS, through the default handlers on the real
// ZulPrinter and ZulWebauthn:
// - printed documents the server announces reach the file-printed handler;
//   a retrieval fetches the document over HTTPS from the same server (its
//   progress before its completion), a stopped one fails, a discard tells
//   the server and forgets the document;
// - the server's security-key requests run against a software key: every
//   prompt reaches the viewer's handlers on the main context, and the
//   viewer's answers (confirmation, PIN, credential choice, cancel) reach
//   the waiting request.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <soft_authenticator.h>
#include <support/temp_dir.h>
#include <zul/cocoa/client.hpp>
#include <zul/cocoa/default_feature_ops.hpp>
#include <zul/cocoa/keyboard.hpp>
#include <zul/cocoa/sdk.hpp>
#include <zul/features/client_wiring.hpp>
#include <zul/features/webauthn.hpp>
#include <zul/input/client_wiring.hpp>
#include <zul/testing/input_channel_server.hpp>
#include <zul/testing/main_channel_server.hpp>
#include <zul/testing/main_loop.hpp>
#include <zul/testing/resource_http_server.hpp>

#include "device/webauthn_keys.h"
#include "commands_fixture.hpp"

using namespace zul::cocoa;
namespace road = zul::cocoa::road;
namespace srv = zul::testing;
namespace soft = zul::test::fido2;
using nlohmann::json;

namespace {

// The tests drive the viewer-facing objects from one end and play the server from the other, with
// the fixture joining the two. The server's callbacks record HTTP requests and create the input
// channel, while the viewer's callbacks write each prompt as a short text line, so a test can
// compare whole sequences. Since everything is asynchronous, a test acts, then runs the main loop
// through wait() until a recorded state appears. Security-key tests plug a software key if they
// need one, call open_input(), register the viewer and only then send a request.
constexpr std::int32_t kDeviceWebauthnService = 20;

// With done false the callback has not run and the other two fields mean nothing; once it is true,
// an empty error means success.
struct DeviceOutcome {
  bool done = false;
  std::optional<ObjcError> error;
  std::optional<std::string> path;
};

class CocoaDeviceCommands : public commands::CocoaCommandsTest {
 protected:
  // Features, default handlers and the device source are all in place before connect(), so the
  // session starts with them. A fatal failure inside connect() makes GoogleTest skip the test
  // body.
  void SetUp() override {
    zul::input::register_input_features();
    zul::features::register_webauthn_features();
    zul::features::register_redirection_features();
    install_default_feature_commands();
    zul::features::webauthn::set_device_source(source_);
    connect(
        "devices",
        [this](WukStream *stream, const srv::ChannelRequest &r) {
          // Other channels are left without a server; only the input channel carries the
          // security-key messages.
          if (r.name != "input") return;
          auto options = road::road_active_input();
          // The security key's service first: active once the SAS is.
          options.statuses.insert(options.statuses.begin(), {kDeviceWebauthnService, 2});
          // Created only when the client opens the channel, so input_ stays null until then and
          // open_input() has to wait for it.
          input_ = std::make_unique<srv::InputChannelServer>(stream, options);
        },
        [this](WukHttpRequest *request) { serve(request); }, downloads_.path());
  }
  void TearDown() override {
    // The references taken in serve() are given back before the base class stops the server.
    for (WukHttpRequest *r : held_) g_object_unref(r);
    held_.clear();
    // Destroys the client first, then calls release_channels(), which frees input_, and then stops
    // the server.
    CocoaCommandsTest::TearDown();
    // Comes after the client is gone, so no running request loses its device source. The source is
    // set through a free function and not on the client, so it is cleared here for the next test.
    zul::features::webauthn::set_device_source(nullptr);
    source_->unplug_all();
  }
  void release_channels() override { input_.reset(); }

  // .../resource/printer/<session>/<connection>/<resource id, percent-encoded>
  void serve(WukHttpRequest *request) {
    // The path is a copy to be freed here. Unescaping gives null for a malformed path, which is
    // then treated as an empty text.
    char *path = wuk_http_request_get_path(request);
    char *plain = path != nullptr ? g_uri_unescape_string(path, nullptr) : nullptr;
    std::string text = plain != nullptr ? plain : "";
    g_free(plain);
    g_free(path);
    const char *method = wuk_http_request_get_method(request);
    // Recorded before any answer is chosen, so held and unknown requests show up as well, in the
    // form "DELETE " followed by the path.
    seen_.push_back(std::string(method != nullptr ? method : "?") + " " + text);
    // Without a slash, rfind gives npos, and npos + 1 wraps to 0, so the whole text is taken as
    // the id.
    const std::string id = text.substr(text.rfind('/') + 1);
    if (id == hold_) {
      // The extra reference keeps the unanswered request alive after this callback returns, which
      // leaves the client's retrieval pending.
      held_.push_back(WUK_HTTP_REQUEST(g_object_ref(request)));
      return;
    }
    auto it = documents_.find(id);
    if (it == documents_.end()) return srv::answer_status(request, 404);
    // The method is not looked at: a DELETE for a known document gets the same reply as a GET, and
    // documents_ keeps its entry.
    srv::answer_file(request, "attachment; filename=\"" + id + ".pdf\"", it->second);
  }
  bool seen(const std::string &line) { return std::find(seen_.begin(), seen_.end(), line) != seen_.end(); }

  // Announces a printed document as the server does.
  void announce(const std::string &id) {
    road_.session->main_channel()->send(srv::resource_notification("printer", id, "tok-" + id));
  }

  // Starts a retrieval and runs the loop until it completes. The outcome is shared with the
  // callback, so one that comes after the wait has timed out still writes to live memory; events
  // is a plain pointer and must outlive the callbacks.
  DeviceOutcome retrieve(const std::shared_ptr<ZulCocoaPrinter> &printer, const char *id,
                         std::vector<std::string> *events = nullptr) {
    auto out = std::make_shared<DeviceOutcome>();
    printer->retrieveFile(
        id,
        [out, events](std::optional<std::string> path, std::optional<ObjcError> error) {
          out->path = std::move(path);
          out->error = std::move(error);
          out->done = true;
          if (events != nullptr) events->push_back("done");
        },
        [events](std::uint64_t got, std::uint64_t total) {
          EXPECT_LE(got, total);
          // Consecutive reports collapse into one entry, so the list does not depend on how the
          // download is split: five reports and a completion give "progress", "done". A report
          // after the completion would add a third entry and break the comparison.
          if (events != nullptr && (events->empty() || events->back() != "progress")) events->push_back("progress");
        });
    // EXPECT and not ASSERT, because ASSERT can only be used in functions returning void. After a
    // timeout the caller gets an outcome with done false.
    EXPECT_TRUE(wait([&] { return out->done; }));
    return *out;
  }
  DeviceOutcome discard(const std::shared_ptr<ZulCocoaPrinter> &printer, const char *id) {
    auto out = std::make_shared<DeviceOutcome>();
    printer->discardFile(id, [out](std::optional<ObjcError> error) {
      out->error = std::move(error);
      out->done = true;
    });
    EXPECT_TRUE(wait([&] { return out->done; }));
    return *out;
  }

  // Announces the input channel and waits until its statuses (the security
  // key's first) have reached the client.
  void open_input() {
    road_.session->main_channel()->send(srv::channel_notification({{"input", "input-token", "zul"}}));
    ASSERT_TRUE(wait([&] { return input_ != nullptr; }));
    ASSERT_NE(client_->keyboard(), nullptr);
    ASSERT_TRUE(wait([&] { return client_->keyboard()->sasStatus() == 6; }));
  }
  // Parses every security-key answer received so far, oldest first. input_ must exist, so
  // open_input() comes before it; text that is not JSON throws and fails the test.
  std::vector<json> responses() {
    std::vector<json> out;
    for (const auto *m : input_->messages_of(ZUL__INPUT__CLIENT_MESSAGE__MSG_WEBAUTHN_RESPONSE))
      out.push_back(json::parse(m->webauthn_response->response));
    return out;
  }
  json answer(const std::string &id, const json &request, std::int32_t type) {
    // Counted before sending, so that an answer to an earlier request is not taken for this one.
    // The newest answer is returned, which is why one request at a time should be in flight; after
    // a timeout the result is a null json.
    std::size_t before = responses().size();
    input_->send_webauthn_request(id, request.dump(), type);
    EXPECT_TRUE(wait([&] { return responses().size() > before; }));
    auto all = responses();
    return all.size() > before ? all.back() : json();
  }

  // The viewer's side of the security key: every prompt as a line, and the
  // answers it gives.
  struct Viewer {
    std::vector<std::string> events;
    // Becomes true, and stays so, once a prompt arrives on a thread that does not own the main
    // context.
    bool off_main = false;
    // Left empty, the PIN prompts are noted but not answered.
    std::optional<std::string> pin;
    // cancel_at_pin wins over pin: with both set, the PIN prompt is answered by a cancel.
    bool confirm = true, cancel_at_pin = false;
    // A negative value leaves the selection prompt unanswered.
    int choice = -1;
  };
  // The handlers live as long as the component: what they touch is shared
  // with them, and the feature object is held weakly.
  std::shared_ptr<Viewer> register_viewer() {
    // The handlers read these fields when a prompt arrives, so a test may set the PIN or the
    // choice after registering, as long as it does so before sending the request.
    auto v = std::make_shared<Viewer>();
    auto webauthn = client_->webauthn();
    EXPECT_NE(webauthn, nullptr);
    if (webauthn == nullptr) return v;
    // A strong pointer held by the handlers would keep the feature object alive past the client's
    // release. Each answer locks the weak one and is skipped if the object is gone.
    std::weak_ptr<ZulCocoaWebauthn> weak = webauthn;
    GMainContext *main = loop_.context();
    auto note = [v, main](std::string line) {
      if (!g_main_context_is_owner(main)) v->off_main = true;
      v->events.push_back(std::move(line));
    };
    webauthn->registerWebauthnTouchHandler([note](std::uint32_t kind, std::string rp) {
      note("touch " + std::to_string(kind) + " " + rp);
    });
    webauthn->registerWebauthnConfirmationHandler([note, v, weak](std::string user, std::string rp) {
      // The handler receives the user first, but the line puts the relying party first: user "ann"
      // at "Example" gives "confirm Example ann".
      note("confirm " + rp + " " + user);
      auto w = weak.lock();
      if (w && v->confirm) w->confirmWebauthnOperation();
    });
    webauthn->registerWebauthnPinHandler([note, v, weak](bool retry, std::uint64_t left) {
      note("pin " + std::string(retry ? "true" : "false") + " " + std::to_string(left));
      auto w = weak.lock();
      if (!w) return;
      // The answer is given from inside the prompt's own handler, so these tests also cover a
      // request that is answered while its prompt is being delivered.
      if (v->cancel_at_pin) w->cancelWebauthnOperation();
      else if (v->pin) w->setWebauthnPin(v->pin->c_str());
    });
    webauthn->registerWebauthnPinSetupHandler([note, v, weak] {
      note("pin-setup");
      auto w = weak.lock();
      if (w && v->pin) w->setWebauthnPin(v->pin->c_str());
    });
    webauthn->registerWebauthnCompleteRequestHandler([note] { note("complete"); });
    webauthn->registerWebauthnCredentialSelectionHandler(
        [note, v, weak](std::vector<std::string> names, std::string rp) {
          std::string line = "select";
          for (const auto &n : names) line += " " + n;
          // The names keep the order they came in, so "select ann bob @example.test" shows that
          // choice 1 means bob.
          note(line + " @" + rp);
          auto w = weak.lock();
          if (w && v->choice >= 0) w->setSelectedCredential(v->choice);
        });
    return v;
  }

  zul::test::TempDir downloads_;
  std::unique_ptr<srv::InputChannelServer> input_;
  // Document bodies by resource id; an id that is not here is answered with 404.
  std::map<std::string, std::string> documents_;
  // The one id whose requests are kept without an answer.
  std::string hold_;
  std::vector<WukHttpRequest *> held_;
  std::vector<std::string> seen_;
  std::shared_ptr<soft::SoftKeySource> source_ = std::make_shared<soft::SoftKeySource>();
};

// The explicit json::array() calls matter: nlohmann reads a braced list of pairs that start with a
// string as an object, not as an array.
json device_create() {
  return {{"operation", "create"},
          {"requestId", 4},
          {"request",
           {{"rp", {{"id", "example.test"}, {"name", "Example"}}},
            {"user", {{"displayName", "Ann"}, {"id", "YW5u"}, {"name", "ann"}}},
            {"challenge", "Y2hhbGxlbmdl"},
            {"pubKeyCredParams", json::array({{{"alg", -7}, {"type", "public-key"}}})},
            {"excludeCredentials", json::array()},
            {"extensions",
             {{"remoteDesktopClientOverride", {{"origin", "https://example.test"}, {"sameOriginWithAncestors", true}}}}}}}};
}

// Carries only the relying party's id and no display name, so its prompts read "example.test"
// where those of a registration read "Example".
json device_get() {
  return {{"operation", "get"},
          {"requestId", 5},
          {"request",
           {{"rpId", "example.test"},
            {"challenge", "Z2V0"},
            {"extensions",
             {{"remoteDesktopClientOverride", {{"origin", "https://example.test"}, {"sameOriginWithAncestors", true}}}}}}}};
}

TEST_F(CocoaDeviceCommands, PrintedDocumentsAreAnnouncedFetchedStoppedAndDiscarded) {
  auto printer = client_->printer();
  ASSERT_NE(printer, nullptr);
  struct Printed {
    std::vector<std::string> ids;
    bool off_main = false;
  };
  // Shared with the handler, which stays connected until TearDown and so outlives this test's
  // body.
  auto printed = std::make_shared<Printed>();
  GMainContext *main = loop_.context();
  printer->registerFilePrintedHandler([printed, main](std::string id) {
    printed->off_main |= !g_main_context_is_owner(main);
    printed->ids.push_back(std::move(id));
  });
  // An unknown document: the discard fails; its completion also shows the
  // registration before it has been applied.
  EXPECT_TRUE(discard(printer, "nothing").error.has_value());

  // Large enough to be a real download: 9 bytes of header and 3000 lines of 33 bytes make 99009
  // bytes.
  std::string pdf = "%PDF-1.4\n";
  for (int i = 0; i < 3000; ++i) pdf += "% a line of the printed document\n";
  documents_ = {{"doc-1", pdf}, {"doc-2", "%PDF-1.4\n%%EOF\n"}};
  // Set before the announcements. doc-3 has no entry in documents_, but the hold is tested before
  // the lookup, so it is kept waiting and not answered with 404.
  hold_ = "doc-3";
  for (const char *id : {"doc-1", "doc-2", "doc-3"}) announce(id);
  ASSERT_TRUE(wait([&] { return printed->ids.size() == 3; }));
  EXPECT_EQ(printed->ids, (std::vector<std::string>{"doc-1", "doc-2", "doc-3"}));
  EXPECT_FALSE(printed->off_main);

  // The document is fetched into the download folder.
  std::vector<std::string> events;
  DeviceOutcome got = retrieve(printer, "doc-1", &events);
  ASSERT_FALSE(got.error.has_value()) << got.error->localized_description();
  ASSERT_TRUE(got.path.has_value());
  std::ifstream in(*got.path, std::ios::binary);
  std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Compared inside EXPECT_TRUE so that a mismatch prints the size and the path and not both
  // bodies.
  EXPECT_TRUE(stored == pdf) << stored.size() << " bytes in " << *got.path;
  EXPECT_EQ(events, (std::vector<std::string>{"progress", "done"}));

  // Discarded: the server hears it, and the document is gone for the client.
  EXPECT_FALSE(discard(printer, "doc-2").error.has_value());
  // The discard's completion does not prove that the request has arrived, so the server's record
  // is waited for. The rfind at position 0 tests that the entry starts with "DELETE ".
  ASSERT_TRUE(wait([&] { return std::any_of(seen_.begin(), seen_.end(), [](const std::string &l) {
    return l.rfind("DELETE ", 0) == 0 && l.find("/doc-2") != std::string::npos;
  }); }));
  // The server would still deliver doc-2, since its entry stays in documents_; the error therefore
  // shows that the client has forgotten the document.
  EXPECT_TRUE(retrieve(printer, "doc-2").error.has_value());
  EXPECT_TRUE(discard(printer, "doc-2").error.has_value());

  // A retrieval the server holds ends with an error once stopped.
  auto held = std::make_shared<DeviceOutcome>();
  printer->retrieveFile("doc-3", [held](std::optional<std::string> path, std::optional<ObjcError> error) {
    held->path = std::move(path);
    held->error = std::move(error);
    held->done = true;
  }, nullptr);
  // Waiting until the server holds the request makes sure that the stop meets a retrieval in
  // progress and not one that has yet to be sent.
  ASSERT_TRUE(wait([&] { return !held_.empty(); }));
  EXPECT_FALSE(held->done);
  printer->stopRetrieveFile("doc-3");
  ASSERT_TRUE(wait([&] { return held->done; }));
  EXPECT_TRUE(held->error.has_value());
  EXPECT_FALSE(held->path.has_value());
}

TEST_F(CocoaDeviceCommands, ARegistrationPromptsTheViewerAndTakesItsAnswers) {
  auto key = std::make_shared<soft::SoftKey>(soft::SoftKeyConfig{.pin = std::string("1234")});
  source_->plug(key);
  open_input();
  auto viewer = register_viewer();
  viewer->pin = "1234";
  // A second touch handler: each touch prompt calls both.
  auto second = std::make_shared<std::vector<std::uint32_t>>();
  // Registered after the viewer's handler without replacing it; it receives the touch prompts
  // alone, 4 of the 7 events.
  client_->webauthn()->registerWebauthnTouchHandler([second](std::uint32_t kind, std::string) { second->push_back(kind); });
  json r = answer("c", device_create(), 0);
  ASSERT_FALSE(r["response"].contains("error")) << r.dump();
  EXPECT_EQ(r["operation"], "create");
  // The last prompts may follow the answer.
  EXPECT_TRUE(wait([&] { return viewer->events.size() >= 7 && second->size() >= 4; }));
  // The whole sequence is compared, so a missing, repeated or reordered prompt fails. The user
  // confirms before the PIN is asked for, and "complete" comes before the last two touches.
  EXPECT_EQ(viewer->events, (std::vector<std::string>{"touch 0 Example", "touch 2 Example", "confirm Example ann",
                                                     "pin false 3", "complete", "touch 1 Example",
                                                     "touch 2 Example"}));
  EXPECT_EQ(*second, (std::vector<std::uint32_t>{0, 2, 1, 2}));
  EXPECT_FALSE(viewer->off_main);
  EXPECT_EQ(key->credentials().size(), 1u);
}

TEST_F(CocoaDeviceCommands, TheViewersChoiceOfCredentialSignsIn) {
  auto key = std::make_shared<soft::SoftKey>(soft::SoftKeyConfig{.pin = std::string("1234")});
  key->add_credential("example.test", "ann", true);
  // Added after ann, so bob stands at position 1 of the selection list, which is the choice made
  // below.
  key->add_credential("example.test", "bob", true);
  source_->plug(key);
  open_input();
  auto viewer = register_viewer();
  viewer->pin = "1234";
  viewer->choice = 1;
  json r = answer("g", device_get(), 0);
  ASSERT_FALSE(r["response"].contains("error")) << r.dump();
  EXPECT_EQ(r["response"]["response"]["userHandle"], "Ym9i");  // "bob"
  EXPECT_NE(std::find(viewer->events.begin(), viewer->events.end(), "select ann bob @example.test"),
            viewer->events.end())
      << ::testing::PrintToString(viewer->events);
}

TEST_F(CocoaDeviceCommands, TheViewersCancelAtThePinPromptEndsTheRequest) {
  auto key = std::make_shared<soft::SoftKey>(soft::SoftKeyConfig{.pin = std::string("1234")});
  source_->plug(key);
  open_input();
  // Read before the request, so the comparison at the end holds whatever count the software key
  // starts with.
  const int retries = key->pin_retries();
  auto viewer = register_viewer();
  viewer->cancel_at_pin = true;
  json r = answer("c", device_create(), 0);
  ASSERT_TRUE(r["response"].contains("error")) << r.dump();
  EXPECT_NE(r["response"]["error"].get<std::string>().find("cancelled"), std::string::npos) << r.dump();
  // The space in "pin " keeps "pin-setup" entries out of the count. Exactly one prompt means that
  // the cancel was not followed by another request for the PIN.
  EXPECT_EQ(std::count_if(viewer->events.begin(), viewer->events.end(),
                          [](const std::string &e) { return e.rfind("pin ", 0) == 0; }),
            1);
  EXPECT_TRUE(key->credentials().empty());
  EXPECT_EQ(key->pin_retries(), retries);  // no PIN was tried
}

// A window that starts listening while the key is already waited for (a
// request that came as the session started) is told at once what the key
// waits for; once the request is over, a new listener hears nothing.
TEST_F(CocoaDeviceCommands, AListenerThatComesWhileTheKeyIsAwaitedHearsTheTouch) {
  open_input();  // no key plugged
  auto first = register_viewer();
  const std::size_t before = responses().size();
  // Sent directly and not through answer(), which would wait for a response that cannot come until
  // the request is cancelled further down.
  input_->send_webauthn_request("late", device_get().dump(), 0);
  ASSERT_TRUE(wait([&] {
    return std::count(first->events.begin(), first->events.end(), "touch 0 example.test") == 1;
  }));
  auto late = std::make_shared<std::vector<std::string>>();
  client_->webauthn()->registerWebauthnTouchHandler(
      [late](std::uint32_t kind, std::string rp) { late->push_back("touch " + std::to_string(kind) + " " + rp); });
  // No new prompt is sent for this listener: what it hears comes from the check for a pending
  // touch made when a touch handler is connected.
  ASSERT_TRUE(wait([&] { return !late->empty(); })) << "the late listener heard nothing";
  EXPECT_EQ(late->front(), "touch 0 example.test");
  client_->webauthn()->cancelWebauthnOperation();
  // The cancelled request must have been answered before the next listener registers, or that
  // listener could rightly be told of a touch still pending.
  ASSERT_TRUE(wait([&] { return responses().size() > before; }));
  EXPECT_TRUE(responses().back()["response"].contains("error")) << responses().back().dump();
  auto after = std::make_shared<std::vector<std::string>>();
  client_->webauthn()->registerWebauthnTouchHandler(
      [after](std::uint32_t kind, std::string) { after->push_back(std::to_string(kind)); });
  // Silence has no event to wait for, so the loop runs for a fixed 200 ms to let the registration
  // be applied and a mistaken prompt arrive.
  loop_.run_until([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_TRUE(after->empty()) << ::testing::PrintToString(*after);
}

}  // namespace
