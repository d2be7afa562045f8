// The USB manager on a clock the test drives, with a real usb channel (a
// WebSocket/TLS pair on loopback, the test server's usb half on the other
// end) and the daemon's simulator, or socat playing a daemon that refuses:
// sharing, relaying and unsharing, the port choice, the share limit, the
// unshare queue, a daemon lost with shares, the reconnection back-off, a
// missing installation, a busy daemon, a refused client, a foreign daemon,
// and the order of the property notices.
#include <gtest/gtest.h>

#include <grp.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <wuk/wuk-network-stream.h>
#include <zul/core/main-context.hpp>
#include <zul/features/notification.hpp>
#include <zul/features/usb_channel.hpp>
#include <zul/features/usb_device.hpp>
#include <zul/features/usb_manager.hpp>
#include <zul/testing/data_channel_setup.hpp>
#include <zul/testing/main_loop.hpp>
#include <zul/testing/usb_channel_server.hpp>

#include "manager/usb_manager_private.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.h"
#include "support/oracle.hpp"
#include "support/temp_dir.h"
#include "usb_manager_fixture.hpp"
#include "support/peer_skip.hpp"

namespace {

using namespace std::chrono_literals;
namespace um = zul::features::usb_manager;
namespace mi = zul::features::usb::manager;
namespace ud = zul::features::usb_device;
namespace nt = zul::features::notification;
using Server = zul::testing::UsbChannelServer;
using Info = zul::features::usb::UsbDeviceInfo;
constexpr std::uint32_t kAny = 0xffffffffu;

struct UsbNotice {
  std::string heading, text;
};

class UsbManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    ::mkdir((dir_ / "state").c_str(), 0700);
    g_setenv("ZUL_USB_DAEMON_DIR", (dir_ / "run").c_str(), TRUE);
    clock_ = std::make_shared<usb_test::TestClock>();
    manager_ = um::create(clock_);
    store_ = zul::features::notification_store::store_new();
    um::set_notification_store(manager_, store_);
    for (const char *p : {"sharing-allowed", "sharing-available", "service-status"})
      g_signal_connect(manager_, (std::string("notify::") + p).c_str(),
                       G_CALLBACK(+[](GObject *, GParamSpec *spec, gpointer data) {
                         static_cast<UsbManagerTest *>(data)->notified_.push_back(g_param_spec_get_name(spec));
                       }),
                       this);
    um::connect_device_list_updated(manager_, [this] { ++list_updates_; });
  }

  void TearDown() override {
    if (manager_ != nullptr) {
      g_signal_handlers_disconnect_by_data(manager_, this);
      g_clear_object(&manager_);
    }
    if (channel_ != nullptr) {
      GObject *alive = G_OBJECT(channel_);
      g_object_add_weak_pointer(alive, reinterpret_cast<gpointer *>(&alive));
      g_clear_object(&channel_);
      server_.reset();
      g_clear_object(&server_stream_);
      EXPECT_TRUE(loop_.run_until([&] { return alive == nullptr; })) << "the channel outlived its test";
      if (alive != nullptr) g_object_remove_weak_pointer(alive, reinterpret_cast<gpointer *>(&alive));
    }
    g_clear_object(&server_stream_);
    g_clear_object(&client_);
    sim_.stop();
    g_clear_object(&store_);
    g_unsetenv("ZUL_USB_DAEMON_DIR");
  }

  // A connected usb channel whose server half sends `allowlist` and
  // accepts every virtual device.
  void open_channel(std::vector<Info> allowlist = {{"any", kAny, kAny, kAny, kAny, kAny, true, false}},
                    bool answer_removals = true) {
    ASSERT_TRUE(wuk_test_websocket_pair(&client_, &server_stream_));
    channel_ = ZUL_USB_CHANNEL(g_object_new(ZUL_TYPE_USB_CHANNEL, "stream", client_, "id", 3u, "session-id", "s-1",
                                            "authentication-token", "tok", "connection-id", 7u, nullptr));
    bool init_done = false;
    g_async_initable_init_async(G_ASYNC_INITABLE(channel_), G_PRIORITY_DEFAULT, nullptr,
                                +[](GObject *source, GAsyncResult *result, gpointer data) {
                                  GError *e = nullptr;
                                  EXPECT_TRUE(g_async_initable_init_finish(G_ASYNC_INITABLE(source), result, &e))
                                      << (e != nullptr ? e->message : "");
                                  g_clear_error(&e);
                                  *static_cast<bool *>(data) = true;
                                },
                                &init_done);
    zul::testing::confirm_data_channel_setup(WUK_STREAM(server_stream_), 1);
    ASSERT_TRUE(loop_.run_until([&] { return init_done; }));
    wuk_stream_mark_peer_as_trusted(WUK_STREAM(client_));
    Server::Options o;
    const bool want_list = !allowlist.empty();
    o.allowlist = std::move(allowlist);
    o.decide = [this](const zul::testing::UsbClientRecord &) -> std::optional<std::pair<std::int32_t, std::string>> {
      if (hold_adds_) return std::nullopt;
      return std::make_pair(accept_ ? 1 : 0, std::string(accept_ ? "" : "no room"));
    };
    o.answer_removals = answer_removals;
    server_ = std::make_unique<Server>(WUK_STREAM(server_stream_), std::move(o));
    if (want_list) {
      ASSERT_TRUE(loop_.run_until([&] { return !zul::features::usb_channel::allowlist(channel_).empty(); }));
    }
  }

  void start_daemon(const std::string &script = usb_test::kStickAndKeyboard) {
    // Called through ZUL_STEP_MAY_SKIP, so that a skip here ends the test.
    if (!usb_test::Simulator::available()) ZUL_SKIP_WITHOUT_PEER("ivousbd-sim is not built: " << ZUL_USB_SIM);
    ASSERT_TRUE(sim_.start(script));
  }

  void attach() { um::set_usb_channel(manager_, channel_); }

  mi::Manager &m() { return mi::manager_of(manager_); }

  // The model's items as (devname, status).
  std::vector<std::pair<std::string, std::uint32_t>> listed() {
    std::vector<std::pair<std::string, std::uint32_t>> out;
    GListModel *model = um::model(manager_);
    for (guint i = 0; i < g_list_model_get_n_items(model); ++i) {
      auto *d = static_cast<ZulUsbDevice *>(g_list_model_get_item(model, i));
      out.emplace_back(ud::device_spec(d), ud::status(d));
      g_object_unref(d);
    }
    g_object_unref(model);
    return out;
  }
  std::uint32_t status_of(const std::string &devname) {
    for (auto &[d, s] : listed())
      if (d == devname) return s;
    return 99;
  }
  bool wait_status(const std::string &devname, ZulUsbDeviceStatus s) {
    return loop_.run_until([&] { return status_of(devname) == static_cast<std::uint32_t>(s); });
  }
  std::vector<zul::testing::UsbClientRecord> sent(std::uint32_t field) { return server_->messages_of(field); }

  std::vector<UsbNotice> notices() {
    std::vector<UsbNotice> out;
    GListModel *model = zul::features::notification_store::model(store_);
    for (guint i = 0; i < g_list_model_get_n_items(model); ++i) {
      auto *n = static_cast<ZulNotification *>(g_list_model_get_item(model, i));
      out.push_back({nt::heading_text(n).value_or(""), nt::text(n).value_or("")});
      g_object_unref(n);
    }
    g_object_unref(model);
    return out;
  }

  std::size_t count_logs(zul::log::Level level, const std::string &prefix) {
    for (auto &r : logs_.take()) records_.push_back(r);
    return static_cast<std::size_t>(std::count_if(records_.begin(), records_.end(), [&](const auto &r) {
      return r.target == mi::kUsbManagerLogTarget && r.level == level && r.message.rfind(prefix, 0) == 0;
    }));
  }

  // Shares and waits for the server's approval.
  void share_active(const std::string &devname, std::size_t adds_before) {
    ASSERT_TRUE(um::request_share_device(manager_, devname));
    ASSERT_TRUE(loop_.run_until([&] { return sent(3).size() > adds_before; }));
    ASSERT_TRUE(wait_status(devname, ZUL_USB_DEVICE_STATUS_SHARED));
  }

  zul::testing::LogCapture logs_{zul::log::Level::Debug};
  std::vector<zul::testing::CapturedRecord> records_;
  // GLib's global default context, where the test server's channel setup
  // runs (and the manager's sources, the framework's main context being
  // that one here).
  struct {
    bool run_until(const std::function<bool()> &done, std::chrono::milliseconds limit = 10s) {
      return zul::testing::iterate_until(done, limit);
    }
  } loop_;
  zul::test::TempDir dir_;
  usb_test::Simulator sim_{dir_.path()};
  std::shared_ptr<usb_test::TestClock> clock_;
  ZulUsbManager *manager_ = nullptr;
  ZulNotificationStore *store_ = nullptr;
  WukNetworkStream *client_ = nullptr;
  WukNetworkStream *server_stream_ = nullptr;
  ZulUsbChannel *channel_ = nullptr;
  std::unique_ptr<Server> server_;
  bool accept_ = true;
  bool hold_adds_ = false;
  std::vector<std::string> notified_;
  int list_updates_ = 0;
};

TEST_F(UsbManagerTest, SharesRelaysAndUnsharesAFlashDrive) {
  ZUL_STEP_MAY_SKIP(start_daemon());
  open_channel();
  attach();
  EXPECT_EQ(um::service_status(manager_), ZUL_USB_SERVICE_STATUS_CONNECTED);
  EXPECT_EQ(notified_, (std::vector<std::string>{"sharing-allowed", "sharing-available", "service-status"}));
  // The hub is never listed; the others in devname order.
  ASSERT_TRUE(loop_.run_until([&] { return listed().size() == 2; }));
  EXPECT_EQ(listed(), (std::vector<std::pair<std::string, std::uint32_t>>{{"1-1.2", ZUL_USB_DEVICE_STATUS_NOT_SHARED},
                                                                           {"2-1", ZUL_USB_DEVICE_STATUS_NOT_SHARED}}));
  {
    GListModel *model = um::model(manager_);
    auto *d = static_cast<ZulUsbDevice *>(g_list_model_get_item(model, 0));
    EXPECT_EQ(ud::name(d), "Cruzer Blade");
    EXPECT_EQ(ud::filter_string(d), "Cruzer_Blade,8,6,80,1921,21863,0,0");
    EXPECT_EQ(ud::auto_share_key(d), "BaseClass=8,SubClass=6,VendorId=1921,ProductId=21863,Protocol=80");
    EXPECT_TRUE(ud::supports_auto_share(d));
    g_object_unref(d);
    g_object_unref(model);
  }

  ASSERT_TRUE(um::request_share_device(manager_, "1-1.2"));
  EXPECT_EQ(status_of("1-1.2"), ZUL_USB_DEVICE_STATUS_SHARING);
  ASSERT_TRUE(loop_.run_until([&] { return !sent(3).empty(); }));
  const auto add = sent(3)[0];
  EXPECT_EQ(add.id, 1);
  EXPECT_EQ(add.device_name, "Cruzer Blade");
  EXPECT_EQ(add.vendor_id, 0x0781u);
  EXPECT_EQ(add.product_id, 0x5567u);
  EXPECT_EQ(add.base_class, 8u);
  EXPECT_EQ(add.sub_class, 6u);
  EXPECT_EQ(add.protocol, 80u);
  ASSERT_TRUE(wait_status("1-1.2", ZUL_USB_DEVICE_STATUS_SHARED));
  EXPECT_EQ(m().sessions_.at(1).spec, ",,7700,usb1,1-1.2,Cruzer Blade,Cruzer Blade,,,,,");

  // A request block from the server reaches the device and its answer
  // comes back under the same id.
  const auto packet = usb_test::pnp_packet(41);
  server_->send_data_packet(1, &packet);
  ASSERT_TRUE(loop_.run_until([&] { return !sent(2).empty(); }));
  EXPECT_EQ(sent(2)[0].id, 1);
  EXPECT_EQ(sent(2)[0].payload, packet);
  // One for an id no session holds goes nowhere.
  server_->send_data_packet(9, &packet);
  ASSERT_TRUE(loop_.run_until([&] { return count_logs(zul::log::Level::Debug, "Data packet for unknown channel id 9"); }));

  ASSERT_TRUE(um::unshare_device(manager_, "1-1.2"));
  ASSERT_TRUE(loop_.run_until([&] { return !sent(4).empty(); }));
  EXPECT_EQ(sent(4)[0].id, 1);
  ASSERT_TRUE(wait_status("1-1.2", ZUL_USB_DEVICE_STATUS_NOT_SHARED));
  EXPECT_TRUE(m().sessions_.empty());
  EXPECT_TRUE(notices().empty());
}

TEST_F(UsbManagerTest, ARejectedDeviceIsReleasedWithANotice) {
  ZUL_STEP_MAY_SKIP(start_daemon());
  open_channel();
  accept_ = false;
  attach();
  ASSERT_TRUE(loop_.run_until([&] { return listed().size() == 2; }));
  ASSERT_TRUE(um::request_share_device(manager_, "2-1"));
  ASSERT_TRUE(loop_.run_until([&] { return !notices().empty(); }));
  EXPECT_EQ(notices()[0].heading, "Could not share 'Keyboard'.");
  EXPECT_EQ(notices()[0].text, "The remote session refused the device.");
  EXPECT_TRUE(m().sessions_.empty());
  ASSERT_TRUE(wait_status("2-1", ZUL_USB_DEVICE_STATUS_NOT_SHARED));
}

// Refusals before anything reaches the daemon, each with its notice.
TEST_F(UsbManagerTest, ShareRefusalsAndTheFourteenShareLimit) {
  EXPECT_FALSE(um::request_share_device(manager_, "1-1.2"));
  ZUL_STEP_MAY_SKIP(start_daemon(usb_test::loopback_devices(15) + usb_test::kStickAndKeyboard));
  EXPECT_FALSE(um::request_share_device(manager_, "1-1.2"));  // no channel yet
  open_channel();
  attach();
  ASSERT_TRUE(loop_.run_until([&] { return listed().size() == 17; }));
  EXPECT_FALSE(um::request_share_device(manager_, "9-9"));
  EXPECT_FALSE(um::request_share_device(manager_, "1-1"));  // the hub
  hold_adds_ = true;
  for (int i = 1; i <= 14; ++i) ASSERT_TRUE(um::request_share_device(manager_, "4-" + std::to_string(i))) << i;
  EXPECT_FALSE(um::request_share_device(manager_, "4-15"));
  auto n = notices();
  ASSERT_EQ(n.size(), 5u);
  EXPECT_EQ(n[0].heading, "Could not share '1-1.2'.");
  EXPECT_EQ(n[0].text, "USB redirection is not available in this session.");
  EXPECT_EQ(n[1].text, "USB redirection is not available in this session.");
  EXPECT_EQ(n[2].heading, "Could not share '9-9'.");
  EXPECT_EQ(n[2].text, "The device is no longer connected to this computer.");
  EXPECT_EQ(n[3].heading, "Could not share 'USB2.0 Hub'.");
  EXPECT_EQ(n[3].text, "This device cannot be shared.");
  EXPECT_EQ(n[4].heading, "Could not share 'Dev15'.");
  EXPECT_EQ(n[4].text,
            "14 devices are already shared or being shared, which is the maximum. Stop sharing another device and try "
            "again.");
  EXPECT_EQ(count_logs(zul::log::Level::Warn, "Cannot share device '4-15': 14 share(s) already in progress or active "
                                              "and the limit is 14"),
            1u);
  // One share ends: the next request goes through.
  ASSERT_TRUE(um::unshare_device(manager_, "4-3"));
  EXPECT_TRUE(um::request_share_device(manager_, "4-15"));
  // Device ids are never reused.
  EXPECT_EQ(m().sessions_.rbegin()->first, 15);
}

TEST_F(UsbManagerTest, DaemonNotRunningNotInstalled) {
  // No socket folder: not installed, a re-check every minute that counts
  // no failures and logs once.
  open_channel();
  attach();
  EXPECT_EQ(um::service_status(manager_), ZUL_USB_SERVICE_STATUS_NOT_INSTALLED);
  EXPECT_EQ(notified_, (std::vector<std::string>{"sharing-allowed", "service-status"}));
  ASSERT_TRUE(clock_->fire());
  ASSERT_TRUE(clock_->fire());
  EXPECT_EQ(clock_->delays, (std::vector<std::chrono::milliseconds>{60s, 60s, 60s}));
  EXPECT_EQ(m().failed_attempts_, 0u);
  EXPECT_EQ(count_logs(zul::log::Level::Info, "USB redirection service is not installed: '"), 1u);
  // The daemon comes: the next check connects.
  ZUL_STEP_MAY_SKIP(start_daemon());
  ASSERT_TRUE(clock_->fire());
  EXPECT_EQ(um::service_status(manager_), ZUL_USB_SERVICE_STATUS_CONNECTED);
  EXPECT_TRUE(um::is_sharing_available(manager_));
  EXPECT_TRUE(clock_->armed.empty());
}

TEST_F(UsbManagerTest, FailuresBackOffFiveToSixtySeconds) {
  ASSERT_EQ(::mkdir((dir_ / "run").c_str(), 0755), 0);
  open_channel();
  attach();
  EXPECT_EQ(um::service_status(manager_), ZUL_USB_SERVICE_STATUS_NOT_RUNNING);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(clock_->fire());
  EXPECT_EQ(clock_->delays, (std::vector<std::chrono::milliseconds>{5s, 10s, 20s, 40s, 60s, 60s}));
  EXPECT_EQ(count_logs(zul::log::Level::Warn, "Cannot connect to USB daemon control socket: "), 1u);
  EXPECT_EQ(um::service_status(manager_), ZUL_USB_SERVICE_STATUS_NOT_RUNNING);
  // Detaching cancels the timer and the count.
  um::set_usb_channel(manager_, nullptr);
  EXPECT_TRUE(clock_->armed.empty());
  EXPECT_EQ(m().failed_attempts_, 0u);
  EXPECT_FALSE(um::is_sharing_allowed(manager_));
}

// A daemon serving another client closes the data socket at once: busy
// within a second of the connection, an ordinary error after it.
TEST_F(UsbManagerTest, ADataSocketClosedEarlyMeansInUse) {
  ZUL_STEP_MAY_SKIP(start_daemon());
  open_channel();
  auto holder = zul::features::usb::daemon::DataClient::connect(dir_ / "run");
  ASSERT_TRUE(holder) << holder.error().text();
  struct Case {
    std::chrono::milliseconds after;
    ZulUsbServiceStatus status;
  };
  for (const Case c : {Case{500ms, ZUL_USB_SERVICE_STATUS_IN_USE}, Case{1500ms, ZUL_USB_SERVICE_STATUS_NOT_RUNNING}}) {
    SCOPED_TRACE(c.after.count());
    clock_->delays.clear();
    if (!um::is_sharing_allowed(manager_)) {
      attach();
    } else {
      ASSERT_TRUE(clock_->fire());
    }
    ASSERT_TRUE(um::is_daemon_connected(manager_));
    clock_->now += std::chrono::duration_cast<std::chrono::microseconds>(c.after).count();
    ASSERT_TRUE(loop_.run_until([&] { return !um::is_daemon_connected(manager_); }));
    EXPECT_EQ(um::service_status(manager_), c.status);
    ASSERT_FALSE(clock_->delays.empty());
    EXPECT_EQ(clock_->delays.back(), 5s);
  }
  EXPECT_EQ(count_logs(zul::log::Level::Info, "The USB daemon is in use by another client"), 1u);
  EXPECT_EQ(count_logs(zul::log::Level::Warn, "Data socket error: "), 1u);
}

TEST_F(UsbManagerTest, ARefusedClientIsUnauthorizedAndRetriesEveryMinute) {
  if (!zul::test::find_program("socat")) ZUL_SKIP_WITHOUT_PEER("socat is not installed");
  ASSERT_EQ(::mkdir((dir_ / "run").c_str(), 0755), 0);
  // The daemon's answer to a peer it does not admit: one frame, then the
  // socket closes; the data socket lets the client in and drops it later
  // (2 s: not before the refusal can arrive; a loaded machine may take longer
  // than 0.3 s to start the shell that sends it, and the client, dropped
  // first, would close the control socket unread).
  const std::string frame = zul::features::usb::daemon::control_frame("error not_authorized denied").value();
  ASSERT_TRUE(g_file_set_contents((dir_ / "refusal").c_str(), frame.data(), -1, nullptr));
  GSubprocess *control = g_subprocess_new(G_SUBPROCESS_FLAGS_NONE, nullptr, "socat",
                                          ("UNIX-LISTEN:" + dir_ / "run/control" + ",fork").c_str(),
                                          ("SYSTEM:cat " + dir_ / "refusal").c_str(), nullptr);
  GSubprocess *data = g_subprocess_new(G_SUBPROCESS_FLAGS_NONE, nullptr, "socat",
                                       ("UNIX-LISTEN:" + dir_ / "run/data" + ",fork").c_str(), "SYSTEM:sleep 2",
                                       nullptr);
  ASSERT_TRUE(loop_.run_until([&] {
    return g_file_test((dir_ / "run/control").c_str(), G_FILE_TEST_EXISTS) &&
           g_file_test((dir_ / "run/data").c_str(), G_FILE_TEST_EXISTS);
  }));
  open_channel();
  clock_->now += 10'000'000;
  attach();
  ASSERT_TRUE(loop_.run_until([&] { return !um::is_daemon_connected(manager_); }));
  EXPECT_EQ(um::service_status(manager_), ZUL_USB_SERVICE_STATUS_UNAUTHORIZED);
  EXPECT_EQ(clock_->delays.back(), 60s);
  EXPECT_EQ(count_logs(zul::log::Level::Warn, "The USB daemon refused this client's authorization (reason: denied)"),
            1u);
  for (GSubprocess *p : {control, data}) {
    g_subprocess_force_exit(p);
    g_subprocess_wait(p, nullptr, nullptr);
    g_object_unref(p);
  }
}

// A daemon whose "control_group" names a group this user is not in: the
// socket file itself keeps the client out. That is a refusal (retried every
// minute, said once), not a service that does not answer.
TEST_F(UsbManagerTest, ASocketOfAGroupTheUserIsNotInIsARefusal) {
  if (!zul::test::find_program("socat")) ZUL_SKIP_WITHOUT_PEER("socat is not installed");
  ASSERT_EQ(::mkdir((dir_ / "run").c_str(), 0755), 0);
  GSubprocess *control = g_subprocess_new(G_SUBPROCESS_FLAGS_NONE, nullptr, "socat",
                                          ("UNIX-LISTEN:" + dir_ / "run/control" + ",fork").c_str(), "SYSTEM:cat",
                                          nullptr);
  GSubprocess *data = g_subprocess_new(G_SUBPROCESS_FLAGS_NONE, nullptr, "socat",
                                       ("UNIX-LISTEN:" + dir_ / "run/data" + ",fork").c_str(), "SYSTEM:cat", nullptr);
  ASSERT_TRUE(loop_.run_until([&] {
    return g_file_test((dir_ / "run/control").c_str(), G_FILE_TEST_EXISTS) &&
           g_file_test((dir_ / "run/data").c_str(), G_FILE_TEST_EXISTS);
  }));
  // Open to its group and not to its owner: this process is kept out as a
  // user outside the group would be (root only once it gives up overriding
  // file permissions, which it may in this test's own process).
  ASSERT_EQ(::chmod((dir_ / "run/control").c_str(), 0060), 0);
  if (::geteuid() == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2]{};
    ASSERT_EQ(::syscall(SYS_capget, &header, caps), 0);
    caps[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ASSERT_EQ(::syscall(SYS_capset, &header, caps), 0);
  }
  struct group *own = ::getgrgid(::getegid());
  ASSERT_NE(own, nullptr);
  const std::string group = own->gr_name;
  open_channel();
  attach();
  EXPECT_FALSE(um::is_daemon_connected(manager_));
  EXPECT_EQ(um::service_status(manager_), ZUL_USB_SERVICE_STATUS_UNAUTHORIZED);
  ASSERT_FALSE(clock_->delays.empty());
  EXPECT_EQ(clock_->delays.back(), 60s);
  ASSERT_TRUE(clock_->fire());  // the next attempt, refused the same way
  EXPECT_EQ(um::service_status(manager_), ZUL_USB_SERVICE_STATUS_UNAUTHORIZED);
  EXPECT_EQ(clock_->delays.back(), 60s);
  EXPECT_EQ(count_logs(zul::log::Level::Warn, "The USB daemon's control socket is open only to the group '" + group +
                                                  "', and this user is not in it"),
            1u);
  EXPECT_EQ(count_logs(zul::log::Level::Warn, "Cannot connect to USB daemon control socket"), 0u);
  for (GSubprocess *p : {control, data}) {
    g_subprocess_force_exit(p);
    g_subprocess_wait(p, nullptr, nullptr);
    g_object_unref(p);
  }
}

// A refused command is only that command's refusal.
TEST_F(UsbManagerTest, ARefusedCommandLeavesTheClientAuthorized) {
  m().handle_daemon_notification(zul::features::usb::daemon::NotAuthorized{"share"});
  EXPECT_FALSE(m().unauthorized_);
  EXPECT_EQ(count_logs(zul::log::Level::Warn, "The USB daemon refused the command 'share'"), 1u);
  for (const char *reason : {"denied", "no_policy", ""}) {
    m().unauthorized_ = false;
    m().handle_daemon_notification(zul::features::usb::daemon::NotAuthorized{reason});
    EXPECT_TRUE(m().unauthorized_) << reason;
  }
}

TEST_F(UsbManagerTest, ADaemonOfAnotherUidIsNotTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "another uid's daemon needs root";
  if (!zul::test::find_program("setpriv") || !zul::test::find_program("socat"))
    ZUL_SKIP_WITHOUT_PEER("setpriv and socat are needed");
  ASSERT_EQ(::mkdir((dir_ / "run").c_str(), 0755), 0);
  zul::test::TempDir theirs;
  ASSERT_EQ(::chown(theirs.path().c_str(), 65534, 65534), 0);
  GSubprocess *socat = g_subprocess_new(G_SUBPROCESS_FLAGS_NONE, nullptr, "setpriv", "--reuid=65534", "--regid=65534",
                                        "--clear-groups", "socat", ("UNIX-LISTEN:" + theirs / "control").c_str(),
                                        "SYSTEM:cat", nullptr);
  ASSERT_TRUE(loop_.run_until([&] { return g_file_test((theirs / "control").c_str(), G_FILE_TEST_EXISTS); }));
  ASSERT_EQ(::rename((theirs / "control").c_str(), (dir_ / "run/control").c_str()), 0);
  open_channel();
  attach();
  EXPECT_FALSE(um::is_daemon_connected(manager_));
  EXPECT_EQ(um::service_status(manager_), ZUL_USB_SERVICE_STATUS_NOT_RUNNING);
  EXPECT_EQ(count_logs(zul::log::Level::Warn,
                       "Cannot connect to USB daemon control socket: daemon socket peer runs as uid 65534"),
            1u);
  g_subprocess_force_exit(socat);
  g_subprocess_wait(socat, nullptr, nullptr);
  g_object_unref(socat);
}

TEST_F(UsbManagerTest, PortsSkipThoseOfLiveSessions) {
  auto &mm = m();
  mm.sessions_[1].spec = ",,7700,usb1,1-1,,,,,,,";
  mm.sessions_[2].spec = ",,7701,usb1,1-2,,,,,,,";
  mm.sessions_[3].spec = "1-3";  // no port
  EXPECT_EQ(mm.choose_port(), 7702);
  EXPECT_EQ(mm.next_port_, 7703);
  EXPECT_EQ(count_logs(zul::log::Level::Debug, "Skipping share port "), 2u);
  // A refused share moves one further; the top wraps to the first.
  mm.handle_share_refused("1-9");
  EXPECT_EQ(mm.next_port_, 7704);
  mm.next_port_ = 65535;
  EXPECT_EQ(mm.choose_port(), 65535);
  EXPECT_EQ(mm.next_port_, 7700);
  mm.next_port_ = 65535;
  mm.handle_share_refused("1-9");
  EXPECT_EQ(mm.next_port_, 7700);
  ASSERT_EQ(notices().size(), 2u);
  EXPECT_EQ(notices()[0].text,
            "The device could not be shared because it is still in use by a previous session. Wait a few seconds and "
            "try again.");
}

TEST_F(UsbManagerTest, UnsharesWaitForTheRemovalInFlight) {
  ZUL_STEP_MAY_SKIP(start_daemon());
  open_channel({{"any", kAny, kAny, kAny, kAny, kAny, true, false}}, false);
  attach();
  ASSERT_TRUE(loop_.run_until([&] { return listed().size() == 2; }));
  share_active("1-1.2", 0);
  share_active("2-1", 1);
  ASSERT_TRUE(um::unshare_device(manager_, "1-1.2"));
  EXPECT_EQ(status_of("1-1.2"), ZUL_USB_DEVICE_STATUS_UNSHARING);
  ASSERT_TRUE(um::unshare_device(manager_, "2-1"));
  EXPECT_EQ(status_of("2-1"), ZUL_USB_DEVICE_STATUS_UNSHARING);
  // Again for the one in flight: ignored.
  ASSERT_TRUE(um::unshare_device(manager_, "1-1.2"));
  EXPECT_EQ(m().unshare_queue_, (std::deque<std::string>{"2-1"}));
  ASSERT_TRUE(loop_.run_until([&] { return sent(4).size() == 1; }));
  loop_.run_until([] { return false; }, 100ms);
  ASSERT_EQ(sent(4).size(), 1u);
  EXPECT_EQ(sent(4)[0].id, 1);
  // A failed removal still ends the session and lets the queue go on.
  server_->send_remove_response(1, 0, "busy");
  ASSERT_TRUE(loop_.run_until([&] { return sent(4).size() == 2; }));
  EXPECT_EQ(sent(4)[1].id, 2);
  EXPECT_EQ(m().sessions_.count(1), 0u);
  server_->send_remove_response(2, 1, "");
  ASSERT_TRUE(loop_.run_until([&] { return m().sessions_.empty(); }));
  ASSERT_TRUE(wait_status("2-1", ZUL_USB_DEVICE_STATUS_NOT_SHARED));
}

// The daemon dies with two Active shares and one it never confirmed: the
// unconfirmed one is dropped, the others are removed at the server one
// after the other in id order, and the user is told.
TEST_F(UsbManagerTest, ALostDaemonRemovesActiveSharesInIdOrder) {
  ZUL_STEP_MAY_SKIP(start_daemon(usb_test::loopback_devices(3)));
  open_channel({{"any", kAny, kAny, kAny, kAny, kAny, true, false}}, false);
  attach();
  ASSERT_TRUE(loop_.run_until([&] { return listed().size() == 3; }));
  share_active("4-1", 0);
  share_active("4-2", 1);
  ASSERT_TRUE(sim_.pause());
  ASSERT_TRUE(um::request_share_device(manager_, "4-3"));
  EXPECT_EQ(m().sessions_.at(3).state, mi::SessionState::Unconfirmed);
  clock_->now += 10'000'000;
  sim_.kill();
  ASSERT_TRUE(loop_.run_until([&] { return !um::is_daemon_connected(manager_); }));
  EXPECT_EQ(m().sessions_.count(3), 0u);
  EXPECT_EQ(count_logs(zul::log::Level::Debug, "Dropping 1 session(s) the server never registered: 3"), 1u);
  ASSERT_TRUE(loop_.run_until([&] { return sent(4).size() == 1; }));
  EXPECT_EQ(sent(4)[0].id, 1);
  server_->send_remove_response(1, 1, "");
  ASSERT_TRUE(loop_.run_until([&] { return sent(4).size() == 2; }));
  EXPECT_EQ(sent(4)[1].id, 2);
  server_->send_remove_response(2, 1, "");
  ASSERT_TRUE(loop_.run_until([&] { return m().sessions_.empty(); }));
  auto n = notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].heading, "USB redirection stopped.");
  EXPECT_EQ(n[0].text,
            "The USB redirection service on this computer is no longer running, so 2 device(s) are no longer shared "
            "with the remote session.");
  // Reconnection after a loss waits 5 s; the records are gone.
  EXPECT_EQ(clock_->delays.back(), 5s);
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(um::service_status(manager_), ZUL_USB_SERVICE_STATUS_NOT_RUNNING);
}

TEST_F(UsbManagerTest, DetachingSendsUnshareAllAndStaysDetached) {
  ZUL_STEP_MAY_SKIP(start_daemon());
  open_channel();
  attach();
  ASSERT_TRUE(loop_.run_until([&] { return listed().size() == 2; }));
  notified_.clear();
  um::set_usb_channel(manager_, nullptr);
  EXPECT_FALSE(um::is_daemon_connected(manager_));
  EXPECT_TRUE(clock_->armed.empty());
  EXPECT_EQ(notified_, (std::vector<std::string>{"sharing-allowed", "sharing-available", "service-status"}));
  EXPECT_EQ(um::service_status(manager_), ZUL_USB_SERVICE_STATUS_NOT_RUNNING);
  // Without a channel every listed device would be not-shareable; with no
  // daemon there are none.
  EXPECT_TRUE(listed().empty());
}

}  // namespace
