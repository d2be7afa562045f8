// The USB and file-storage command handlers through a connection of the
// fake client: refusal texts, the upload id before any progress, progress
// after the completion dropped, a missing channel.
#include <gtest/gtest.h>


#include <optional>
#include <string>
#include <vector>

#include <zul/cocoa/feature_handlers.hpp>
#include <zul/cocoa/feature_objects.hpp>

#include "bridge_fixture.hpp"
#include "support/temp_dir.h"
#include <zul/input/native_input.hpp>

#include "keys/native_keyboard.hpp"

using namespace zul::cocoa;
using namespace zul::cocoa::testing;

namespace {

// Each feature's handler takes its own commands and no other feature's: a
// command handed to the wrong feature is a compile error, for every pair.
template <class Set, class Handler>
concept SettableAs = requires(Handler handler) { set_feature_handler<Set>(handler); };
template <class Set, class Other>
using HandlerOf = void (*)(ZulClient *, Other);
template <std::size_t I, std::size_t J>
constexpr bool feature_refuses_other() {
  using Own = std::variant_alternative_t<I, FeatureCommand>;
  using Other = std::variant_alternative_t<J, FeatureCommand>;
  return SettableAs<Own, HandlerOf<Own, Own>> && HandlesFeatureCommands<FeatureHandler<Own>, Own> &&
         (I == J || (!SettableAs<Own, HandlerOf<Own, Other>> && !HandlesFeatureCommands<FeatureHandler<Own>, Other>));
}
template <std::size_t I, std::size_t... J>
constexpr bool feature_refuses_all(std::index_sequence<J...>) {
  return (feature_refuses_other<I, J>() && ...);
}
template <std::size_t... I>
constexpr bool every_feature_refuses_the_others(std::index_sequence<I...> all) {
  return (feature_refuses_all<I>(all) && ...);
}
static_assert(every_feature_refuses_the_others(std::make_index_sequence<std::variant_size_v<FeatureCommand>>()));
// Every single command lands in its own feature's set: no command type is
// in two sets. A text is no command.
template <std::size_t I, class... Commands>
constexpr bool commands_land_in(std::variant<Commands...> *) {
  return ((detail::command_feature<Commands>() == I) && ...);
}
template <std::size_t... I>
constexpr bool every_command_lands_in_its_feature(std::index_sequence<I...>) {
  return (commands_land_in<I>(static_cast<std::variant_alternative_t<I, FeatureCommand> *>(nullptr)) && ...);
}
static_assert(every_command_lands_in_its_feature(std::make_index_sequence<std::variant_size_v<FeatureCommand>>()));
static_assert(detail::command_feature<zul::input::keys::SasMessage>() ==
              detail::feature_index<feature::KeyboardCommand>());
static_assert(detail::command_feature<feature::StopUpload>() == detail::feature_index<feature::FilestorageCommand>());
static_assert(!FeatureCommandType<std::string> && !FeatureCommandSet<std::string>);
static_assert(!std::is_constructible_v<message::Feature, std::string>);

class CocoaFeatureCommands : public ::testing::Test {
 protected:
  // The handlers a test installs hold what it captured (its locals): taken
  // out again, so that a later test of the process gets the defaults.
  void TearDown() override {
    clear_feature_handler<feature::UsbCommand>();
    clear_feature_handler<feature::FilestorageCommand>();
    clear_feature_handler<feature::KeyboardCommand>();
    clear_feature_handler<feature::PointerCommand>();
  }
  bool wait(const std::function<bool()> &pred) { return loop_.run_until(pred, std::chrono::seconds(10)); }
  zul::testing::MainLoop loop_;
};

TEST_F(CocoaFeatureCommands, UsbRefusalsNameTheDevice) {
  UsbManagerOps ops;
  ops.request_share_device = [](GObject *, const std::string &spec) { return spec == "1-1"; };
  ops.unshare_device = [](GObject *, const std::string &) { return false; };
  install_usb_commands(ops);
  FakeConnection fake(loop_);
  auto usb = ZulCocoaUsb::initPrivate(fake.handle());
  std::vector<std::string> outcomes;
  auto record = [&](std::optional<ObjcError> e) { outcomes.push_back(e ? e->localized_description() : "ok"); };
  auto device = [](const char *spec) { return ZulCocoaUsbDevice({spec, "Stick", 1, 2, 0, false, {}, {}}); };
  usb->share(device("1-1"), record);
  usb->share(device("2-4"), record);
  usb->unshare(device("1-1"), record);
  ASSERT_TRUE(wait([&] { return outcomes.size() == 3; }));
  EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "The device '2-4' could not be shared.",
                                                "The device '1-1' could not be unshared."}));
}

TEST_F(CocoaFeatureCommands, UploadIdComesFirstAndLateProgressIsDropped) {
  FilestorageOps ops;
  ops.has_channel = [](GObject *) { return true; };
  // The component reports progress before it has returned the id, then
  // completes, then (late) reports once more.
  feature::Progress late;
  ops.upload = [&late](GObject *, const std::vector<std::string> &, const std::string &, feature::Progress progress,
                       FilestorageOps::Done done) {
    progress(1, 10);
    progress(5, 10);
    done(nullptr);
    progress(10, 10);
    late = progress;
    return 42u;
  };
  ops.download = [](GObject *, const std::string &, std::int32_t, feature::Progress progress,
                    std::function<void(const GError *, std::optional<std::string>)> done) {
    progress(3, 3);
    done(nullptr, std::string("/tmp/downloads/report.pdf"));
    progress(4, 3);
  };
  install_filestorage_commands(ops);
  FakeConnection fake(loop_);
  auto fs = ZulCocoaFilestorage::initPrivate(fake.handle());
  std::vector<std::string> events;
  fs->uploadFiles({std::string("/tmp/a")}, "/remote", [&](std::optional<ObjcError> e) {
    events.push_back(e ? "failed" : "done");
  }, [&](std::uint64_t a, std::uint64_t b) { events.push_back(std::to_string(a) + "/" + std::to_string(b)); },
                  [&](std::uint32_t id) { events.push_back("id " + std::to_string(id)); });
  ASSERT_TRUE(wait([&] { return !events.empty() && events.back() == "done"; }));
  fake.sdk().run([&] { if (late) late(11, 10); });
  loop_.run_until([] { return false; }, std::chrono::milliseconds(20));
  EXPECT_EQ(events, (std::vector<std::string>{"id 42", "1/10", "5/10", "done"}));

  std::vector<std::string> download;
  fs->downloadFile("/remote/report.pdf", 0, [&](std::optional<ObjcError> e, std::optional<std::string> name) {
    download.push_back(e ? "failed" : "done " + name.value_or("?"));
  }, [&](std::uint64_t a, std::uint64_t b) { download.push_back(std::to_string(a) + "/" + std::to_string(b)); });
  ASSERT_TRUE(wait([&] { return download.size() >= 2; }));
  loop_.run_until([] { return false; }, std::chrono::milliseconds(20));
  EXPECT_EQ(download, (std::vector<std::string>{"3/3", "done report.pdf"}));
}

TEST_F(CocoaFeatureCommands, NoChannelFailsFolderCommands) {
  FilestorageOps ops;
  ops.has_channel = [](GObject *) { return false; };
  install_filestorage_commands(ops);
  FakeConnection fake(loop_);
  auto fs = ZulCocoaFilestorage::initPrivate(fake.handle());
  std::vector<std::string> outcomes;
  auto record = [&](std::optional<ObjcError> e) { outcomes.push_back(e ? e->localized_description() : "ok"); };
  fs->createFolder("/new", record);
  fs->deleteFile("/old", 0, record);
  fs->moveFile("/a", 0, "/b", record);
  ASSERT_TRUE(wait([&] { return outcomes.size() == 3; }));
  EXPECT_EQ(outcomes, std::vector<std::string>(3, "Channel not connected"));
}

TEST_F(CocoaFeatureCommands, KeyboardGateLetsOnlyActiveKeysThrough) {
  namespace keys = zul::input::keys;
  std::vector<std::size_t> applied;  // variant indexes, on the SDK thread
  std::mutex lock;
  install_keyboard_commands(KeyboardOps{[&](GObject *, const void *raw) {
    std::lock_guard guard(lock);
    applied.push_back(static_cast<const keys::KeyboardMessage *>(raw)->index());
  }});
  FakeConnection fake(loop_);
  auto post = [&](keys::KeyboardMessage m) {
    (void)zul_cocoa_connection_proxy_get(fake.handle()).connection().send_message(message::Feature{std::move(m)});
  };
  // The secure attention sequence always goes: it marks the end of a batch.
  auto wait_count = [&](std::size_t n) {
    return loop_.run_until([&] {
      std::lock_guard guard(lock);
      return applied.size() >= n;
    });
  };
  const keys::Key q{"q", keys::KeyboardLocation::Standard, 12, false};
  // Statuses 0 to 5: keys, caps lock and layouts are dropped; the secure
  // attention sequence and the lock request still go.
  for (int status : {0, 2, 5}) {
    fake.sdk().run([&] { g_object_set(fake.component(Component::Keyboard), "keyboard-status", status, nullptr); });
    post(keys::KeyPressMessage{q});
    post(keys::KeyReleaseMessage{q});
    post(keys::CapsLockStateMessage{true});
    post(keys::LayoutUpdateMessage{});
    post(keys::SasMessage{});
    post(keys::LockSessionMessage{});
  }
  ASSERT_TRUE(wait_count(6));
  {
    std::lock_guard guard(lock);
    EXPECT_EQ(applied, (std::vector<std::size_t>{4, 5, 4, 5, 4, 5}));
    applied.clear();
  }
  fake.sdk().run([&] { g_object_set(fake.component(Component::Keyboard), "keyboard-status", 6, nullptr); });
  post(keys::KeyPressMessage{q});
  post(keys::CapsLockStateMessage{false});
  post(keys::SasMessage{});
  ASSERT_TRUE(wait_count(3));
  std::lock_guard guard(lock);
  EXPECT_EQ(applied, (std::vector<std::size_t>{0, 2, 4}));
}

TEST_F(CocoaFeatureCommands, StylusMiddleClickRule) {
  using zul::input::PointerMessage;
  std::vector<std::string> sent;  // SDK thread
  std::mutex lock;
  bool middle_click = false;
  auto record = [&](std::string what) {
    std::lock_guard guard(lock);
    sent.push_back(std::move(what));
  };
  PointerOps ops;
  ops.send_stylus = [&](GObject *, const void *) { record("stylus"); };
  ops.supports_middle_click = [&](GObject *) { return middle_click; };
  ops.set_pointer_mode = [&](GObject *, int mode) { record(mode == 0 ? "local" : "virtual"); };
  ops.send_pointer = [&](GObject *, const void *m) {
    record("pointer " + std::to_string(static_cast<const PointerMessage *>(m)->button));
  };
  install_pointer_commands(ops);
  FakeConnection fake(loop_);
  auto set = [&](zul::session::ClientComponent which, const char *name, int v) {
    fake.sdk().run([&] { g_object_set(zul::session::client::component(fake.client(), which), name, v, nullptr); });
  };
  auto pen = [&](std::uint8_t action, std::int32_t button) {
    zul::input::StylusMessage m;
    m.pointer.action = action;
    m.pointer.button = button;
    (void)zul_cocoa_connection_proxy_get(fake.handle())
        .connection()
        .send_message(message::Feature{zul::input::PointerInputMessage(m)});
  };
  auto take = [&](std::size_t n) {
    EXPECT_TRUE(loop_.run_until([&] {
      std::lock_guard guard(lock);
      return sent.size() >= n;
    }));
    std::lock_guard guard(lock);
    return std::exchange(sent, {});
  };
  using CC = zul::session::ClientComponent;
  set(CC::Pointer, "mouse-status", 6);
  set(CC::Stylus, "status", 6);
  pen(PointerMessage::Press, 1);  // a pen press: the stylus, pointer local
  EXPECT_EQ(take(2), (std::vector<std::string>{"local", "stylus"}));
  pen(PointerMessage::Press, 2);  // middle without middle click: the pointer
  EXPECT_EQ(take(1), (std::vector<std::string>{"pointer 2"}));
  middle_click = true;
  pen(PointerMessage::Release, 2);
  EXPECT_EQ(take(2), (std::vector<std::string>{"local", "stylus"}));
  set(CC::Stylus, "status", 2);  // stylus inactive: the pointer message
  pen(PointerMessage::Press, 1);
  EXPECT_EQ(take(1), (std::vector<std::string>{"pointer 1"}));
  set(CC::Pointer, "mouse-status", 4);  // pointer inactive: dropped
  pen(PointerMessage::Press, 3);
  set(CC::Pointer, "mouse-status", 6);
  pen(PointerMessage::Press, 1);
  EXPECT_EQ(take(1), (std::vector<std::string>{"pointer 1"}));
}

}  // namespace

namespace {

TEST(CocoaTimezoneCommands, RedirectionAndEvents) {
  zul::testing::MainLoop loop;
  install_timezone_commands();
  FakeConnection fake(loop);
  auto timezone = ZulCocoaTimezone::initPrivate(fake.handle());
  std::vector<std::string> events;
  timezone->registerEventHandler([&](std::string zone) { events.push_back(std::move(zone)); });
  int changes = 0;
  timezone->addObserver("redirectionEnabled", [&](const std::string &, bool prior) { if (!prior) ++changes; });
  ASSERT_TRUE(loop.run_until([&] { return changes >= 1; }));
  timezone->setRedirection(true);
  ASSERT_TRUE(loop.run_until([&] { return timezone->redirectionEnabled(); }));
  fake.sdk().run([&] {
    GObject *tz = fake.component(Component::Timezone);
    g_signal_emit_by_name(tz, "event", "Europe/Paris");
    g_signal_emit_by_name(tz, "event", static_cast<const char *>(nullptr));
  });
  ASSERT_TRUE(loop.run_until([&] { return !events.empty(); }));
  fake.sdk().run([] { return 0; });
  loop.run_until([] { return false; }, std::chrono::milliseconds(20));
  EXPECT_EQ(events, std::vector<std::string>{"Europe/Paris"});
}

TEST(CocoaUsbInstaller, TheSettingNamesTheDaemonProgram) {
  // A file there is the installer, as a file URL; nothing there, a folder
  // or a relative path is none, and opening it then fails with the warning.
  zul::test::TempDir folder("zul-usb-installer");
  ASSERT_FALSE(folder.path().empty());
  const std::string dir = folder.path(), program = dir + "/ivousbd IOUSBHost";
  ASSERT_TRUE(g_file_set_contents(program.c_str(), "#!/bin/sh\n", -1, nullptr));
  g_setenv("ZUL_USB_DAEMON_INSTALLER", program.c_str(), TRUE);
  EXPECT_EQ(ZulCocoaUsb::installerURL(), std::optional<std::string>("file://" + dir + "/ivousbd%20IOUSBHost"));
  for (const std::string &absent : {dir + "/missing", dir, std::string("relative/ivousbd-IOUSBHost")}) {
    g_setenv("ZUL_USB_DAEMON_INSTALLER", absent.c_str(), TRUE);
    EXPECT_FALSE(ZulCocoaUsb::installerURL().has_value()) << absent;
  }
  unsigned before = ZulCocoaUsb::open_installer_requests();
  EXPECT_FALSE(ZulCocoaUsb::openInstaller());
  EXPECT_EQ(ZulCocoaUsb::open_installer_requests(), before + 1);
  g_unsetenv("ZUL_USB_DAEMON_INSTALLER");
}

}  // namespace
