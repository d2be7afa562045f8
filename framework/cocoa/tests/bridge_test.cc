// The property bridge against a fake client: caches start at the table's
// defaults, setters change nothing until the GObject reports back, one
// will/did pair per delivery on the main context in order, the client's
// disconnection order, the list and event keys, collaborator lists that
// give way to newer ones while they wait, and the registry's handling of
// callbacks that register.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <support/log_capture.hpp>
#include <zul/cocoa/client.hpp>
#include <zul/cocoa/keyboard.hpp>

#include "bridge_fixture.hpp"

using namespace zul::cocoa;
using namespace zul::cocoa::testing;
namespace pc = zul::cocoa::properties::cache;

namespace {

// Records will/did pairs of the observed keys and the thread they ran on.
struct Recorder {
  // Each entry is "will key" or "did key", with "=value" added to a did when a reader was given.
  // Tests compare the whole list, so both the order and the number of deliveries are checked.
  std::vector<std::string> events;
  // Sticky: one callback on another thread sets it for good, so a test can check it once at the
  // end.
  bool off_main = false;
  // Taken when the recorder is made, so make it on the test thread.
  std::thread::id main = std::this_thread::get_id();
  // The callback keeps a pointer to this recorder, which must therefore stay at its address while
  // deliveries can run. `read` is called only for the did half, so it sees the cache after the new
  // value was stored.
  void watch(properties::ObservableObject &o, const std::string &key, std::function<std::string()> read = {}) {
    o.addObserver(key, [this, key, read](const std::string &k, bool prior) {
      if (std::this_thread::get_id() != main) off_main = true;
      events.push_back((prior ? "will " : "did ") + k + (!prior && read ? "=" + read() : ""));
    });
  }
};

class CocoaBridge : public ::testing::Test {
 protected:
  // Built before the test body runs and destroyed after it, so its context outlives each
  // FakeConnection made in a test.
  zul::testing::MainLoop loop_;
};

// g_object_set is variadic and reads its argument by the property's type. The `double` parameter
// makes sure a double is pushed, where an integer literal would be misread.
void bridge_set_double(GObject *o, const char *name, double v) { g_object_set(o, name, v, nullptr); }

TEST_F(CocoaBridge, CacheStartsAtDefaultsAndFollowsTheObject) {
  FakeConnection fake(loop_);
  GObject *audio = fake.component(Component::Audio);
  ASSERT_NE(audio, nullptr);
  // `run` waits for the job, so the GObject already holds 0.5 before the object below is made. The
  // 0.0 read afterwards therefore comes from the cache, not from the GObject.
  fake.sdk().run([&] { bridge_set_double(audio, "playback-volume", 0.5); });
  auto object = ZulCocoaAudio::initPrivate(fake.handle());
  Recorder rec;
  rec.watch(*object, "playbackVolume", [&] { return std::to_string(object->playbackVolume()); });
  // Nothing has crossed yet: the table's default.
  EXPECT_DOUBLE_EQ(object->playbackVolume(), 0.0);
  // One delivery makes two entries, a will and a did, so the waits in these tests count in twos.
  ASSERT_TRUE(loop_.run_until([&] { return rec.events.size() >= 2; }));
  EXPECT_DOUBLE_EQ(object->playbackVolume(), 0.5);
  // Three changes arrive in order, one pair each; a notify of an unchanged
  // value still makes a pair.
  fake.sdk().run([&] {
    // All of this is one job, and the test thread is blocked until it ends, so the deliveries pile
    // up behind the main context. Each must carry the value taken at its own notify; reading the
    // GObject on delivery would give 0.3 every time. Three sets and one bare notify make four
    // pairs, so 8 entries on top of the first 2 give the 10 awaited below.
    for (double v : {0.1, 0.2, 0.3}) bridge_set_double(audio, "playback-volume", v);
    g_object_notify(audio, "playback-volume");
  });
  ASSERT_TRUE(loop_.run_until([&] { return rec.events.size() >= 10; }));
  EXPECT_EQ(rec.events, (std::vector<std::string>{"will playbackVolume", "did playbackVolume=0.500000",
                                                  "will playbackVolume", "did playbackVolume=0.100000",
                                                  "will playbackVolume", "did playbackVolume=0.200000",
                                                  "will playbackVolume", "did playbackVolume=0.300000",
                                                  "will playbackVolume", "did playbackVolume=0.300000"}));
  EXPECT_FALSE(rec.off_main);
}

TEST_F(CocoaBridge, SetterWaitsForTheObjectToReportBack) {
  FakeConnection fake(loop_);
  auto object = ZulCocoaAudio::initPrivate(fake.handle());
  Recorder rec;
  rec.watch(*object, "microphone");
  ASSERT_TRUE(loop_.run_until([&] { return rec.events.size() >= 2; }));  // the first delivery
  // The main loop does not run between this call and the two checks after it. Even if the SDK
  // thread has already changed the GObject, its report cannot have been delivered, so the checks
  // do not depend on timing.
  object->setMicrophone(true);
  EXPECT_FALSE(object->microphone());
  EXPECT_EQ(rec.events.size(), 2u);
  // Two entries from the first delivery and two from the report of the change.
  ASSERT_TRUE(loop_.run_until([&] { return rec.events.size() >= 4; }));
  EXPECT_TRUE(object->microphone());
  gboolean on = FALSE;
  // g_object_get writes a whole gboolean, which is an int, through the pointer, so `on` must not
  // be a C++ bool.
  fake.sdk().run([&] { g_object_get(fake.component(Component::Audio), "enable-microphone", &on, nullptr); });
  EXPECT_TRUE(on);
}

TEST_F(CocoaBridge, TwoObjectsOfOneClassEachGetDeliveries) {
  FakeConnection fake(loop_);
  auto first = ZulCocoaAudio::initPrivate(fake.handle());
  auto second = ZulCocoaAudio::initPrivate(fake.handle());
  std::vector<int> order;
  first->addObserver("echoCancellation", [&](const std::string &, bool prior) { if (!prior) order.push_back(1); });
  second->addObserver("echoCancellation", [&](const std::string &, bool prior) { if (!prior) order.push_back(2); });
  // Each registration delivers the current value to every callback of the
  // key: the first object hears it twice.
  ASSERT_TRUE(loop_.run_until([&] { return order.size() >= 3; }));
  EXPECT_EQ(order, (std::vector<int>{1, 1, 2}));
  order.clear();
  // A single notify this time, not a registration, so each object hears it once, in the order they
  // registered.
  fake.sdk().run([&] { g_object_set(fake.component(Component::Audio), "enable-echo-cancellation", TRUE, nullptr); });
  ASSERT_TRUE(loop_.run_until([&] { return order.size() >= 2; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(first->echoCancellation());
  EXPECT_TRUE(second->echoCancellation());
}

TEST_F(CocoaBridge, StreamingModeCarriesTheConnectionsBounds) {
  // Four different numbers, none of them the fixture's defaults, so that a swapped or ignored
  // bound shows. Mode 1 is expected to take the last two, 60 and 95.
  FakeConnection fake(loop_, {20, 80, 60, 95});
  auto display = ZulCocoaDisplay::initPrivate(fake.handle(), 0);
  std::atomic<int> did{0};
  display->addObserver("streamingMode", [&](const std::string &, bool prior) { if (!prior) ++did; });
  ASSERT_TRUE(loop_.run_until([&] { return did >= 1; }));
  display->setStreamingMode(1);
  // The first did is the delivery at registration, the second the report of the new mode.
  ASSERT_TRUE(loop_.run_until([&] { return did >= 2; }));
  EXPECT_EQ(display->streamingMode(), 1u);
  ZulDisplayQuality q{};
  fake.sdk().run([&] {
    // For a boxed property g_object_get hands back a copy that the caller owns. Its fields are
    // copied into `q` before it is freed, so the checks can read them on the test thread.
    ZulDisplayQuality *got = nullptr;
    g_object_get(fake.component(Component::Display), "quality", &got, nullptr);
    q = *got;
    zul_display_quality_free(got);
  });
  EXPECT_EQ(q.mode, 1u);
  EXPECT_EQ(q.minimum, 60u);
  EXPECT_EQ(q.maximum, 95u);
}

TEST_F(CocoaBridge, ProtectCapturesIsStoredWithoutObservers) {
  FakeConnection fake(loop_);
  auto display = ZulCocoaDisplay::initPrivate(fake.handle(), 0);
  int notified = 0;
  display->addObserver("protectCaptures", [&](const std::string &, bool) { ++notified; });
  int status = 0;
  // `protectCaptures` gives no callback to wait for, so this observer serves as the marker that
  // earlier deliveries have arrived.
  display->addObserver("displayStatus", [&](const std::string &, bool prior) { if (!prior) ++status; });
  auto read = [&] { return std::get<pc::Boolean>(display->valueForKey("protectCaptures").value()).value; };
  // The main loop has not run yet, so this is the cache's default, which is true for this key.
  EXPECT_TRUE(read());
  fake.sdk().run([&] { g_object_set(fake.component(Component::Display), "protect-captures", FALSE, nullptr); });
  // The status change is delivered after the capture flag: once it is in,
  // the flag is too.
  fake.sdk().run([&] { g_object_set(fake.component(Component::Display), "status", 2, nullptr); });
  // Count 1 is the delivery at registration; only count 2 belongs to the change made after the
  // capture flag.
  ASSERT_TRUE(loop_.run_until([&] { return status >= 2; }));
  EXPECT_FALSE(read());
  EXPECT_EQ(notified, 0);
}

TEST_F(CocoaBridge, ConfigurationReceivedReachesItsHandler) {
  FakeConnection fake(loop_);
  auto display = ZulCocoaDisplay::initPrivate(fake.handle(), 0);
  std::vector<bool> got;
  display->registerConfigurationReceivedHandler([&](bool v) { got.push_back(v); });
  // An empty job queues behind what was posted to the SDK context before it, and `run` returns
  // once it is done. The wait matters because a signal, unlike a property, leaves no value behind:
  // emitted before the handler is connected, it would be lost.
  fake.sdk().run([] { return 0; });  // the registration is in
  fake.sdk().run([&] { g_signal_emit_by_name(fake.component(Component::Display), "configuration-received", TRUE); });
  ASSERT_TRUE(loop_.run_until([&] { return !got.empty(); }));
  EXPECT_EQ(got, std::vector<bool>{true});
}

TEST_F(CocoaBridge, PointerTurnsRelativeWhenSupportArrives) {
  FakeConnection fake(loop_);
  auto pointer = ZulCocoaPointer::initPrivate(fake.handle());
  Recorder rec;
  rec.watch(*pointer, "relativePositionActive");
  int support = 0;
  pointer->addObserver("supportsRelativePosition", [&](const std::string &, bool prior) { if (!prior) ++support; });
  // The preference is stored while support is still FALSE, so it must be remembered and applied
  // when support arrives, without another call of the setter.
  pointer->setPrefersRelativePosition(true);
  pointer->setPrefersRelativePosition(true);  // unchanged: nothing asked
  EXPECT_FALSE(pointer->relativePositionActive());
  // Waits for the first delivery, which carries FALSE, so that the TRUE below comes as a change.
  ASSERT_TRUE(loop_.run_until([&] { return support >= 1; }));
  fake.sdk().run([&] { g_object_set(fake.component(Component::Pointer), "supports-relative-mouse", TRUE, nullptr); });
  ASSERT_TRUE(loop_.run_until([&] { return pointer->relativePositionActive(); }));
  // Exactly one pair: neither the two setter calls nor the first FALSE made the key change.
  EXPECT_EQ(rec.events, (std::vector<std::string>{"will relativePositionActive", "did relativePositionActive"}));
}

TEST_F(CocoaBridge, ClientResetsMappingsBeforeStatusObserversThenTheHandler) {
  // Declared before the connection because its disconnection callback holds a reference to the
  // list.
  std::vector<std::string> events;
  zul::testing::MainLoop *main = &loop_;
  (void)main;
  // The handler posts its entry to the main context, so only the test thread touches `events`, and
  // the entry takes its place among the status deliveries.
  FakeConnection fake(loop_, {30, 90, 70, 90}, [&events](std::uint32_t) {
    dispatch_to_main([&events] { events.push_back("handler"); });
  });
  auto client = ZulCocoaClient::init("bridge", std::string("localhost"), 443, 443, 0, nullptr, std::nullopt,
                                     std::nullopt, std::nullopt, std::nullopt);
  // Before the connection: the table's defaults, nothing touched.
  EXPECT_EQ(client->status(), 0u);
  EXPECT_FALSE(client->extensionData().has_value());
  // The fixture frees its own handle in its destructor, so the client is given a clone.
  client->createConnection(zul_cocoa_connection_proxy_clone(fake.handle()));
  ASSERT_NE(client->display(), nullptr);
  ASSERT_NE(client->keyboard(), nullptr);
  ASSERT_NE(client->info(), nullptr);
  // No fake for these: no feature object.
  EXPECT_EQ(client->smartcard(), nullptr);
  EXPECT_EQ(client->collaboration(), nullptr);
  EXPECT_EQ(client->webauthn(), nullptr);
  // Records the status and the reset count at the moment of each callback, which is what makes the
  // order of the two visible.
  client->addObserver("status", [&](const std::string &, bool prior) {
    events.push_back(std::string(prior ? "will status " : "did status ") + std::to_string(client->status()) +
                     " resets " + std::to_string(client->display()->reset_count()));
  });
  ASSERT_TRUE(loop_.run_until([&] { return events.size() >= 2; }));  // the first delivery (none)
  events.clear();
  fake.sdk().run([&] { zul::session::client::set_status(fake.client(), zul::session::ClientStatus::Disconnected); });
  ASSERT_TRUE(loop_.run_until([&] { return events.size() >= 3; }));
  // In the will entry the cache still reads 0 but the count is already 1: the mappings were reset
  // before the observers heard of the change. Then the cache reads 5, and the handler comes last.
  EXPECT_EQ(events, (std::vector<std::string>{"will status 0 resets 1", "did status 5 resets 1", "handler"}));
  // A second delivery while disconnected updates the cache only.
  events.clear();
  fake.sdk().run([&] { g_object_notify(G_OBJECT(fake.client()), "status"); });
  ASSERT_TRUE(loop_.run_until([&] { return events.size() >= 2; }));
  fake.sdk().run([] { return 0; });
  // The predicate never holds, so this simply runs the main loop for 20 ms, giving an unwanted
  // second "handler" entry time to show up.
  loop_.run_until([] { return false; }, std::chrono::milliseconds(20));
  // The repeated notify resets the mappings again, from 1 to 2, and makes a pair, but the handler
  // is not called a second time.
  EXPECT_EQ(events, (std::vector<std::string>{"will status 5 resets 2", "did status 5 resets 2"}));
}

TEST_F(CocoaBridge, ReleasedObjectsHearNothing) {
  FakeConnection fake(loop_);
  int calls = 0;
  {
    // Released before the main loop has run once, so a first delivery that is already queued must
    // be dropped as well as the later change.
    auto object = ZulCocoaAudio::initPrivate(fake.handle());
    object->addObserver("playbackStatus", [&](const std::string &, bool) { ++calls; });
  }
  fake.sdk().run([&] { g_object_set(fake.component(Component::Audio), "playback-status", 2, nullptr); });
  fake.sdk().run([] { return 0; });
  loop_.run_until([] { return false; }, std::chrono::milliseconds(20));
  EXPECT_EQ(calls, 0);
}

// Lists of who is there that the main context has not taken yet are
// replaced by the newest: a burst of 50 lists reaches the observers once,
// as the last list. Every list was queued for the main context with a copy
// of its names, thousands of names a few times a second in a server's
// flood while the main context was behind.
TEST_F(CocoaBridge, CollaboratorListsWaitingForTheMainContextGiveWayToNewerOnes) {
  using CC = zul::session::ClientComponent;
  // Static because `fake_type` keeps the address of the description, and a registered GObject type
  // stays for the whole process.
  static const FakeClass row_class{
      "ZulTestFakeCollaborator",
      {[] { return g_param_spec_string("username", nullptr, nullptr, nullptr, G_PARAM_READWRITE); }}, {}, {}};
  static const FakeClass collaboration_class{
      "ZulTestFakeCollaboration",
      {[] { return g_param_spec_boolean("is-owner", nullptr, nullptr, FALSE, G_PARAM_READWRITE); },
       [] { return g_param_spec_string("username", nullptr, nullptr, nullptr, G_PARAM_READWRITE); }},
      {}, {}};
  // Registered once per process: GObject refuses a second static type of the same name, which a
  // repeated run of this test would ask for.
  static const GType row_type = fake_type(row_class);
  static const GType collaboration_type = fake_type(collaboration_class);
  GListStore *rows = g_list_store_new(row_type);
  ListReaders readers;
  // The reader holds `rows` as a bare pointer without a reference of its own, so it has to be
  // replaced before `rows` is released at the end.
  readers.collaborator_list = [rows](GObject *) { return G_LIST_MODEL(rows); };
  readers.collaborator_num_clients = [](GObject *) { return 1u; };
  readers.collaborator_type = row_type;
  set_list_readers(readers);
  // FakeComponents has no collaboration fake, so the test registers one itself, before the client
  // is made, and keeps the previous type to put back. Other tests in the process count on a client
  // without this feature.
  const GType registered = zul::session::client_component_type(CC::Collaboration);
  zul::session::register_client_component(CC::Collaboration, collaboration_type);
  {
    // The inner block ends the connection and its client before the component type and the readers
    // are put back.
    FakeConnection fake(loop_);
    auto object = ZulCocoaCollaboration::initPrivate(fake.handle());
    int lists = 0;
    object->addObserver("collaborators", [&](const std::string &, bool prior) { lists += prior ? 0 : 1; });
    ASSERT_TRUE(loop_.run_until([&] { return lists >= 1; }));  // the first delivery
    lists = 0;
    // The burst is one job and the test thread waits for it, so the main context cannot take a
    // list halfway through. That is why exactly one delivery can be expected.
    fake.sdk().run([&] {
      std::vector<gpointer> made;
      for (int i = 0; i < 50; ++i) {
        GObject *row = G_OBJECT(g_object_new(row_type, nullptr));
        g_object_set(row, "username", ("guest-" + std::to_string(i)).c_str(), nullptr);
        made.push_back(row);
        // Replaces the whole content in one step, so each round gives one change and one complete
        // list: round 0 removes 0 rows and adds 1, round 2 removes 2 and adds 3, and the last
        // leaves 50.
        g_list_store_splice(rows, 0, g_list_model_get_n_items(G_LIST_MODEL(rows)), made.data(),
                            static_cast<guint>(made.size()));
      }
      // Drops the references from g_object_new; the store holds its own.
      for (gpointer row : made) g_object_unref(row);
    });
    ASSERT_TRUE(loop_.run_until([&] { return object->collaborators().size() == 50; }));
    // Leaves time for further lists to arrive, since the wait above ends as soon as the newest one
    // is in.
    loop_.run_until([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(lists, 1);
    EXPECT_EQ(object->collaborators().back()->username(), std::optional<std::string>("guest-49"));
  }
  zul::session::register_client_component(CC::Collaboration, registered);
  readers.collaborator_list = [](GObject *) -> GListModel * { return nullptr; };
  set_list_readers(readers);
  g_object_unref(rows);
}

TEST_F(CocoaBridge, KeyboardGrabFollowsTheDesktop) {
  // Static because a local class such as FakeGrab cannot use the automatic variables of the
  // function around it.
  static int started = 0;
  struct FakeGrab final : platform::KeyGrab {
    std::function<void()> lost;
    // The comma counts the start and then reports success.
    bool start() override { return ++started, true; }
    void stop() override {}
    void set_lost_handler(std::function<void()> h) override { lost = std::move(h); }
  };
  FakeGrab *current = nullptr;
  FakeConnection fake(loop_);
  auto keyboard = ZulCocoaKeyboard::initPrivate(fake.handle());
  EXPECT_FALSE(keyboard->setGrabAllKeys(true));  // no grab on this system without a window
  EXPECT_FALSE(keyboard->grabAllKeys());
  // From here a grab can be had. The factory refers to the local `current`, so it must be taken
  // away before the test returns.
  platform::set_key_grab_factory([&current] {
    auto g = std::make_unique<FakeGrab>();
    // The grab is owned by whoever asked the factory for it; `current` only lets the test reach
    // its lost handler.
    current = g.get();
    return std::unique_ptr<platform::KeyGrab>(std::move(g));
  });
  EXPECT_TRUE(keyboard->setGrabAllKeys(true));
  EXPECT_TRUE(keyboard->setGrabAllKeys(true));
  // The second call with true found the grab held and did not start another.
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(keyboard->grabAllKeys());
  // Plays the system taking the grab away: the handler the keyboard installed must turn
  // `grabAllKeys` off with no setter call.
  current->lost();  // a time-out or the user's gesture
  EXPECT_FALSE(keyboard->grabAllKeys());
  EXPECT_TRUE(keyboard->setGrabAllKeys(false));
  platform::set_key_grab_factory({});
}

// The registry on its own (SDK side, one thread).
class CocoaMonitorRegistry : public ::testing::Test {
 protected:
  // The fakes come first because a client takes the component types registered when it is made. No
  // SDK thread is involved: the client and the registry live on the test thread.
  void SetUp() override {
    fakes_.emplace();
    zul::session::ClientSettings settings;
    settings.name = "registry";
    settings.host = "localhost";
    client_ = zul::session::client_new(settings);
    props_ = std::make_shared<MonitoredProperties>(client_);
  }
  // The reverse of SetUp: registry, client, then the component types. A test may have dropped
  // `props_` already; resetting an empty pointer does nothing.
  void TearDown() override {
    props_.reset();
    g_object_unref(client_);
    fakes_.reset();
  }
  // Hands the message straight to the registry, so a property that has a current value reaches the
  // callback before this returns.
  void monitor(const char *name, Component c, PropertyCallback cb) {
    props_->process_event(message::MonitorProperty{name, c, std::move(cb)});
  }
  zul::testing::MainLoop loop_;
  std::optional<FakeComponents> fakes_;
  ZulClient *client_ = nullptr;
  std::shared_ptr<MonitoredProperties> props_;
};

// Registering from a callback changes the list being delivered to. A delivery that walked that
// list directly, or held a plain mutex during the calls, would break here.
TEST_F(CocoaMonitorRegistry, CallbackMayRegisterFromInsideADelivery) {
  int inner = 0, outer = 0;
  monitor("playback-volume", Component::Audio, [&](const std::string &, const PropertyValue &) {
    // Only the first call, the one made while registering, adds the inner callback; otherwise each
    // delivery would add one more.
    if (outer++ == 0)
      props_->add_property("playback-volume", Component::Audio,
                           [&](const std::string &, const PropertyValue &) { ++inner; });
  });
  GObject *audio = component_object(client_, Component::Audio);
  g_object_set(audio, "playback-volume", 0.25, nullptr);
  (void)props_->handle_property_update("playback-volume", Component::Audio);
  // The outer callback heard its registration and the update. The inner one joined during the
  // first of these and heard only the second.
  EXPECT_EQ(outer, 2);
  EXPECT_EQ(inner, 1);
}

// The first "status" monitor takes the disconnection handler: what both
// hold goes with the registry (they kept each other before, for the rest of
// the process).
TEST_F(CocoaMonitorRegistry, StatusMonitorAndHandlerGoWithTheRegistry) {
  // Used as probes: each callback captures a copy, so the count stays above 1 while something
  // still holds that callback.
  auto handler_held = std::make_shared<int>(0), monitor_held = std::make_shared<int>(0);
  // Set before the "status" monitor, since the first such monitor is the one that takes the
  // handler.
  props_->set_disconnect_callback([handler_held](std::uint32_t) {});
  monitor("status", Component::None, [monitor_held](const std::string &, const PropertyValue &) {});
  EXPECT_GT(handler_held.use_count(), 1);
  EXPECT_GT(monitor_held.use_count(), 1);
  // Drops the test's only reference to the registry. A cycle between the registry and its
  // callbacks would keep the counts above 1.
  props_.reset();
  EXPECT_EQ(handler_held.use_count(), 1) << "the disconnection handler outlived its connection's registry";
  EXPECT_EQ(monitor_held.use_count(), 1) << "the status monitor outlived its connection's registry";
}

TEST_F(CocoaMonitorRegistry, ListAndEventKeys) {
  ListReaders readers;
  readers.webcam_devices = [](GObject *) {
    return std::vector<properties::WebcamDevice>{{1, "front"}, {2, "back"}};
  };
  set_list_readers(readers);
  std::vector<std::string> names;
  PropertyValue last;
  monitor("devices", Component::Webcam, [&](const std::string &n, const PropertyValue &v) {
    names.push_back(n);
    last = v;
  });
  // The monitor was asked for "devices", but the callback is given the name "webcam-devices". An
  // ASSERT, because the std::get below needs `last` to have been filled.
  ASSERT_EQ(names, std::vector<std::string>{"webcam-devices"});
  EXPECT_EQ(std::get<properties::WebcamDevices>(last).value.size(), 2u);
  int layouts = 0;
  // An event has no current value to hand over, so registering calls nothing; the count moves only
  // when a layout is received.
  monitor("layout-received", Component::Display, [&](const std::string &, const PropertyValue &) { ++layouts; });
  EXPECT_EQ(layouts, 0);
  EXPECT_TRUE(props_->handle_layout_received(nullptr).is_ok());
  EXPECT_EQ(layouts, 1);
}

TEST_F(CocoaMonitorRegistry, UnknownNamesAndInvalidSetsAreWarnedAbout) {
  zul::testing::LogCapture logs(zul::log::Level::Warn);
  int calls = 0;
  monitor("no-such-thing", Component::Audio, [&](const std::string &, const PropertyValue &) { ++calls; });
  // Three different refusals: 7.0 lies outside the 0 to 1 range the fake declares, the next name
  // does not exist, and the last has the right name but a boolean for a double.
  props_->process_event(message::SetProperty{"playback-volume", Component::Audio, properties::Double{7.0}});
  props_->process_event(message::SetProperty{"no-such-thing", Component::Audio, properties::Boolean{true}});
  props_->process_event(message::SetProperty{"playback-volume", Component::Audio, properties::Boolean{true}});
  auto messages = logs.take_messages("ZUL:message");
  // One warning for the monitor and one for each set, in the order they were sent. The ASSERT
  // guards the indexing below.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0], "Error while processing monitor property event: unknown property 'Audio:no-such-thing'");
  EXPECT_NE(messages[1].find("is invalid for property 'Audio:playback-volume'"), std::string::npos);
  EXPECT_EQ(messages[2], "Error while processing set property event: Cannot find property: 'Audio:no-such-thing'");
  EXPECT_NE(messages[3].find("is invalid for property 'Audio:playback-volume'"), std::string::npos);
  EXPECT_EQ(calls, 0);
}

}  // namespace
