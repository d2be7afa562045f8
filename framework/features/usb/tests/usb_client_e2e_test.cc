// USB redirection through a real ZulClient: the test server (WebSocket/TLS,
// SessionServer with the usb half) announces the usb channel, the client's
// USB manager takes it, connects to the daemon's simulator and shares its
// flash drive; request blocks from the server reach the device and come
// back; unsharing removes the virtual device; an enrolled kind of device is
// shared automatically when it is listed. The server's end runs the
// redirection engine's client translator as the remote USB stack: the
// flash drive's descriptors, its capacity and 1 MiB written and read back
// cross the whole chain.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <zul/core/main-context.hpp>
#include <zul/features/client_wiring.hpp>
#include <zul/features/usb_device.hpp>
#include <zul/features/usb_manager.hpp>
#include <zul/session/client.hpp>
#include <zul/session/client_features.hpp>
#include <zul/session/connection.hpp>
#include <zul/testing/main_channel_server.hpp>
#include <zul/testing/main_loop.hpp>
#include <zul/testing/client_settings.hpp>
#include <zul/testing/server.hpp>
#include <zul/testing/usb_channel_server.hpp>
#include <zul/zul-client.h>

#include "ivo/platform/sim_host_controller_framework.hpp"
#include "ivo/usb_client.hpp"
#include "ivo/usb_client_sessions.hpp"
#include "ivo/usb_host_controller.hpp"
#include "ivo/wunp.hpp"
#include "support/peer_skip.hpp"
#include "support/temp_dir.h"
#include "usb_manager_fixture.hpp"

namespace {

using namespace std::chrono_literals;
namespace ss = zul::session;
namespace srv = zul::testing;
namespace um = zul::features::usb_manager;
// All bits set, the value that goes over the wire as -1 and matches any number in an allow-list
// entry.
constexpr std::uint32_t kE2eAny = 0xffffffffu;

// Holds the simulator, the test server and the client, all run from loop_. A test calls
// create_client() and then connect(), after which usb_ is the server's end of the usb channel.
// Packets the client returns on it are sorted by the handler installed in SetUp().
class UsbClientE2e : public ::testing::Test {
 protected:
  // The daemon directory, the main context and the registered features are all in place before a
  // client exists, since the client and its USB manager are built on them. The server is started
  // before the client as well, because the client's settings are made from it.
  void SetUp() override {
    if (!usb_test::Simulator::available()) ZUL_SKIP_WITHOUT_PEER("ivousbd-sim is not built: " << ZUL_USB_SIM);
    // Opens the temporary directory for other users to enter, while the state directory below it
    // stays with its owner.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    ::mkdir((dir_ / "state").c_str(), 0700);
    // The directory is handed over through the environment, so it is set before the simulator
    // starts and before a client looks for the daemon.
    g_setenv("ZUL_USB_DAEMON_DIR", (dir_ / "run").c_str(), TRUE);
    ASSERT_TRUE(sim_.start(usb_test::kStickAndKeyboard));
    zul::set_main_context(loop_.context());
    // Both resets come before the registration, so that each test starts with one fresh set of
    // features whatever ran earlier in the process.
    ss::reset_client_features_for_tests();
    zul::features::reset_usb_features_for_tests();
    zul::features::register_usb_features();
    server_ = srv::TestServer::start();
    ASSERT_NE(server_, nullptr);
    srv::SessionServer::Handlers handlers;
    handlers.main.on_request = [](const Zul__Setup__ConnectionRequest *) {
      srv::Confirm confirm;
      confirm.connection_id = 1;
      return srv::SetupReply::confirm_with(confirm);
    };
    // Other channels are ignored. Creating usb_ here is also the sign connect() waits for.
    handlers.on_channel_open = [this](WukStream *stream, const srv::ChannelRequest &request) {
      if (request.name != "usb") return;
      srv::UsbChannelServer::Options o;
      // Flash drives (mass storage) may be shared, automatically too.
      o.allowlist = std::vector<zul::features::usb::UsbDeviceInfo>{{"Flash drives", 8, kE2eAny, kE2eAny, kE2eAny,
                                                                    kE2eAny, true, false}};
      o.decide = [](const srv::UsbClientRecord &) { return std::make_optional(std::make_pair(1, std::string())); };
      o.on_message = [this](const srv::UsbClientRecord &r) {
        // Only data packets (field 2) carry request blocks. Add and remove requests remain
        // available through messages_of().
        if (r.field != 2) return;
        ivo::buffer packet;
        packet.bytes() = r.payload;
        auto answer = ivo::parseWunpPacket(packet);
        if (!answer) return;
        // Plug and play answers are counted and go no further: the tests send those requests
        // themselves, so the client translator has no matching request. Other packets go to
        // whichever translator the test has set up, and are dropped here if there is none.
        if (answer->majorFunction == ivo::wunp::kIrpMjPnp) ++pnp_answers_;
        else if (remote_) remote_->receive(answer);
        else if (hosted_) hosted_->receive(answer);
      };
      usb_ = std::make_unique<srv::UsbChannelServer>(stream, std::move(o));
    };
    session_ = std::make_unique<srv::SessionServer>(std::move(handlers));
    server_->set_handler([this](WukNetworkStream *stream) { session_->serve(WUK_STREAM(stream)); });
  }

  // The client disconnects while the server can still answer, then the server's half goes before
  // the session and the server that own what it runs on. This also runs after a skipped or failed
  // SetUp(), when the pointers are null.
  void TearDown() override {
    if (client_ != nullptr) {
      ss::client::disconnect(client_);
      loop_.run_until([&] { return ss::client::status(client_) == ss::ClientStatus::Disconnected; });
      g_object_unref(client_);
      client_ = nullptr;
    }
    usb_.reset();
    session_.reset();
    server_.reset();
    // The condition is never true, so the loop runs for the full 20 ms and lets pending callbacks
    // finish before the context is taken away.
    loop_.run_until([] { return false; }, 20ms);
    zul::set_main_context(nullptr);
    ss::reset_client_features_for_tests();
    zul::features::reset_usb_features_for_tests();
    sim_.stop();
    g_unsetenv("ZUL_USB_DAEMON_DIR");
  }

  void create_client() {
    auto settings = zul::testing::client_settings_trusting(*server_, "usb");
    client_ = ss::client_new(settings);
    // The component exists only if the registered USB features took part in building the client.
    ASSERT_NE(manager(), nullptr);
  }

  // Goes through the stages in order: the connection, the main channel's setup, and then the
  // notification that announces the usb channel. It returns when the server's half exists and the
  // manager reports that sharing is available, so a test can use usb_ at once.
  void connect() {
    bool done = false;
    ss::client::connect(client_, std::nullopt, {"session", "token"}, [&](GError *error) {
      EXPECT_EQ(error, nullptr) << (error ? error->message : "");
      // The callback owns the error and has to free it.
      if (error != nullptr) g_error_free(error);
      done = true;
    });
    ASSERT_TRUE(loop_.run_until([&] { return done; }, 20s));
    ASSERT_TRUE(loop_.run_until([&] { return session_->main_channel() && session_->main_channel()->setup_done(); }));
    session_->main_channel()->send(srv::channel_notification({{"usb", "usb-token", "zul"}}));
    ASSERT_TRUE(loop_.run_until([&] { return usb_ != nullptr && um::is_sharing_available(manager()); }, 20s));
  }

  // Gives null when the client has no USB component or one of another type. The pointer is
  // borrowed from the client and is not to be released by the caller.
  ZulUsbManager *manager() {
    GObject *m = ss::client::component(client_, ss::ClientComponent::Usb);
    return m != nullptr && ZUL_IS_USB_MANAGER(m) ? ZUL_USB_MANAGER(m) : nullptr;
  }

  // Stands for a device absent from the model, so that a wait can tell "not there yet" from a real
  // status.
  static constexpr std::uint32_t kNotListed = 99;
  // Walks the model afresh on each call, so it can be polled from run_until() while devices come
  // and go. g_list_model_get_item() returns a new reference, which is dropped for each item, as is
  // the model's at the end.
  std::uint32_t status_of(const std::string &devname) {
    GListModel *model = um::model(manager());
    std::uint32_t out = kNotListed;
    for (guint i = 0; i < g_list_model_get_n_items(model); ++i) {
      auto *d = static_cast<ZulUsbDevice *>(g_list_model_get_item(model, i));
      if (zul::features::usb_device::device_spec(d) == devname) out = zul::features::usb_device::status(d);
      g_object_unref(d);
    }
    g_object_unref(model);
    return out;
  }

  // The remote stack's transfers: the completion records by context.
  using Bytes = std::vector<std::uint8_t>;
  // Builds one request record and queues it on the remote stack. The header is 32 bytes,
  // little-endian: total size at 0, context at 8, pipe at 20, transfer length at 28; extra follows
  // it. A control transfer passes its 8 setup bytes as extra, which makes a record of 40 bytes.
  // The returned context is the key under which the completion is stored.
  std::uint64_t transfer(std::uint32_t pipe, std::uint32_t length, const Bytes &extra) {
    const std::uint64_t context = next_context_++;
    Bytes b(32, 0);
    b.insert(b.end(), extra.begin(), extra.end());
    e2e_put32(b, 0, static_cast<std::uint32_t>(b.size()));
    e2e_put32(b, 8, static_cast<std::uint32_t>(context));
    e2e_put32(b, 20, pipe);
    e2e_put32(b, 28, length);
    ivo::buffer record;
    record.bytes() = std::move(b);
    // The completion is filed by context instead of being awaited here, so finished() can collect
    // it while it runs the loop.
    EXPECT_EQ(remote_->enqueue(record, [this, context](ivo::buffer done) { completions_[context] = done.bytes(); }), 0);
    return context;
  }
  // The IN data of a finished transfer (its status must be success).
  std::optional<Bytes> finished(std::uint64_t context) {
    // nullopt means only that no completion came in time, which is why OUT transfers can be
    // checked with ASSERT_TRUE although they bring no data.
    if (!loop_.run_until([&] { return completions_.count(context) != 0; }, 20s)) return std::nullopt;
    const Bytes &c = completions_[context];
    EXPECT_EQ(e2e_le32(c, 20), 0u) << "transfer " << context;
    const std::uint32_t n = e2e_le32(c, 24);
    // In a completion the status is at 20, the length at 24 and the data from 28 on. A record
    // shorter than its length says has no usable data and gives an empty result, so nothing is
    // read past its end.
    if (c.size() < 28 + std::size_t{n}) return Bytes();
    return Bytes(c.begin() + 28, c.begin() + 28 + n);
  }
  // Writes the lowest byte first: 0x0781 becomes 81 07 00 00. The four bytes must already exist in
  // b.
  static void e2e_put32(Bytes &b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  static std::uint32_t e2e_le32(const Bytes &b, std::size_t at) {
    // The top byte is cast before the shift, since a value of 0x80 or more shifted by 24 would not
    // fit a signed int.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
  }
  // A bulk-only command block (tag, length, direction, SCSI command).
  static Bytes e2e_cbw(std::uint32_t tag, std::uint32_t length, bool in, Bytes cb) {
    // The block has a fixed size of 31 bytes whatever the command's length. The command starts at
    // 15, so cb may hold at most 16 bytes; a 10-byte command leaves the last six at zero.
    Bytes b(31, 0);
    e2e_put32(b, 0, 0x43425355);
    e2e_put32(b, 4, tag);
    e2e_put32(b, 8, length);
    b[12] = in ? 0x80 : 0;
    b[14] = static_cast<std::uint8_t>(cb.size());
    std::copy(cb.begin(), cb.end(), b.begin() + 15);
    return b;
  }

  // Set only by the test that runs the translator directly; otherwise null, which the packet
  // handler checks.
  std::unique_ptr<ivo::Client> remote_;
  // The client of the virtual host controller's session (the other test).
  std::shared_ptr<ivo::Client> hosted_;
  std::map<std::uint64_t, Bytes> completions_;
  std::uint64_t next_context_ = 1;
  int pnp_answers_ = 0;
  srv::MainLoop loop_;
  zul::test::TempDir dir_;
  // Built from dir_, which therefore has to be declared before it.
  usb_test::Simulator sim_{dir_.path()};
  std::unique_ptr<srv::TestServer> server_;
  std::unique_ptr<srv::SessionServer> session_;
  std::unique_ptr<srv::UsbChannelServer> usb_;
  ZulClient *client_ = nullptr;
};

TEST_F(UsbClientE2e, AFlashDriveIsSharedRelayedAndUnshared) {
  create_client();
  connect();
  // The simulator's devices may reach the list one at a time: wait for both.
  ASSERT_TRUE(loop_.run_until([&] {
    return status_of("1-1.2") == ZUL_USB_DEVICE_STATUS_NOT_SHARED && status_of("2-1") != kNotListed;
  }));
  // The keyboard is listed but the allow-list does not permit it.
  EXPECT_EQ(status_of("2-1"), ZUL_USB_DEVICE_STATUS_NOT_SHAREABLE);
  // Shows that the manager reached the simulator, and not just that the server offered the
  // channel.
  EXPECT_EQ(um::service_status(manager()), ZUL_USB_SERVICE_STATUS_CONNECTED);

  // The request only starts the sharing. The add message goes to the server, and the status
  // changes once its answer has been handled.
  ASSERT_TRUE(um::request_share_device(manager(), "1-1.2"));
  ASSERT_TRUE(loop_.run_until([&] { return status_of("1-1.2") == ZUL_USB_DEVICE_STATUS_SHARED; }));
  const auto adds = usb_->messages_of(3);
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0].device_name, "Cruzer Blade");
  EXPECT_EQ(adds[0].vendor_id, 0x0781u);

  // Two packets with different request numbers show that answers come back in order and are not
  // mixed up. The simulated device returns them unchanged, hence the comparison with the packets
  // sent.
  for (std::uint32_t irp : {41u, 42u}) {
    const auto packet = usb_test::pnp_packet(irp);
    usb_->send_data_packet(adds[0].id, &packet);
  }
  ASSERT_TRUE(loop_.run_until([&] { return usb_->messages_of(2).size() == 2; }));
  EXPECT_EQ(usb_->messages_of(2)[0].payload, usb_test::pnp_packet(41));
  EXPECT_EQ(usb_->messages_of(2)[1].payload, usb_test::pnp_packet(42));

  ASSERT_TRUE(um::unshare_device(manager(), "1-1.2"));
  ASSERT_TRUE(loop_.run_until([&] { return !usb_->messages_of(4).empty(); }));
  // The removal must name the id given in the add request, as that is how the server knows the
  // device.
  EXPECT_EQ(usb_->messages_of(4)[0].id, adds[0].id);
  ASSERT_TRUE(loop_.run_until([&] { return status_of("1-1.2") == ZUL_USB_DEVICE_STATUS_NOT_SHARED; }));
}

TEST_F(UsbClientE2e, AnEnrolledKindIsSharedAutomatically) {
  create_client();
  // Enrolled before connecting, so the choice is in place when the allow-list arrives. The numbers
  // are decimal: 1921 is 0x0781 and 21863 is 0x5567, the ids of the flash drive.
  um::set_auto_share_enrolled(manager(), {"BaseClass=8,SubClass=6,VendorId=1921,ProductId=21863,Protocol=80",
                                          "BaseClass=3,SubClass=1,VendorId=1133,ProductId=49948,Protocol=1"});
  connect();
  ASSERT_TRUE(loop_.run_until([&] { return status_of("1-1.2") == ZUL_USB_DEVICE_STATUS_SHARED; }));
  // Waits the full time on purpose: a wrongly shared keyboard would need a moment to show up as a
  // second add request.
  loop_.run_until([] { return false; }, 200ms);
  // The keyboard is enrolled but the allow-list does not permit it.
  ASSERT_EQ(usb_->messages_of(3).size(), 1u);
  EXPECT_EQ(usb_->messages_of(3)[0].device_name, "Cruzer Blade");
  // Unsharing it is the user's refusal: a new allow-list leaves it alone.
  ASSERT_TRUE(um::unshare_device(manager(), "1-1.2"));
  ASSERT_TRUE(loop_.run_until([&] { return status_of("1-1.2") == ZUL_USB_DEVICE_STATUS_NOT_SHARED; }));
  // The same entry again, with automatic sharing permitted, so only the earlier unsharing can keep
  // the device back.
  usb_->send_allowlist({{"Flash drives", 8, kE2eAny, kE2eAny, kE2eAny, kE2eAny, true, false}});
  loop_.run_until([] { return false; }, 300ms);
  EXPECT_EQ(usb_->messages_of(3).size(), 1u);
  EXPECT_EQ(status_of("1-1.2"), ZUL_USB_DEVICE_STATUS_NOT_SHARED);
}

TEST_F(UsbClientE2e, TheRemoteStackReadsTheFlashDrive) {
  create_client();
  connect();
  ASSERT_TRUE(loop_.run_until([&] { return status_of("1-1.2") == ZUL_USB_DEVICE_STATUS_NOT_SHARED; }));
  ASSERT_TRUE(um::request_share_device(manager(), "1-1.2"));
  ASSERT_TRUE(loop_.run_until([&] { return status_of("1-1.2") == ZUL_USB_DEVICE_STATUS_SHARED; }));
  const std::int32_t id = usb_->messages_of(3).at(0).id;
  // Closes the circle: what the translator sends goes out as data packets from the server, and the
  // handler in SetUp() hands the client's answers to receive().
  remote_ = std::make_unique<ivo::Client>(id, [this, id](const ivo::buffer &packet) {
    usb_->send_data_packet(id, &packet.bytes());
    return 0;
  });
  remote_->start();
  // The device starts (plug and play), then the stack reads its
  // descriptors and configures it.
  const auto start = usb_test::pnp_packet(0x7000);
  usb_->send_data_packet(id, &start);
  ASSERT_TRUE(loop_.run_until([&] { return pnp_answers_ == 1; }));

  // Pipe values carry the transfer type in the top two bits (2 control, 3 bulk), the endpoint
  // number from bit 15 and 0x80 for IN. Bulk IN is endpoint 1 and bulk OUT endpoint 2.
  constexpr std::uint32_t kControlIn = 2u << 30 | 0x80, kControlOut = 2u << 30;
  constexpr std::uint32_t kBulkIn = 3u << 30 | 1u << 15 | 0x80, kBulkOut = 3u << 30 | 2u << 15;
  // GET_DESCRIPTOR for the device descriptor: the value 0x0100 is sent low byte first as 0, 1, and
  // the length 18 stands in the last two bytes.
  auto device = finished(transfer(kControlIn, 18, {0x80, 6, 0, 1, 0, 0, 18, 0}));
  ASSERT_TRUE(device);
  ASSERT_EQ(device->size(), 18u);
  EXPECT_EQ((*device)[1], 1);                      // a device descriptor
  EXPECT_EQ((*device)[8] | (*device)[9] << 8, 0x0781);   // idVendor
  EXPECT_EQ((*device)[10] | (*device)[11] << 8, 0x5567); // idProduct
  // The first 9 bytes give the configuration's total length at offset 2, which the second request
  // then asks for in full.
  auto head = finished(transfer(kControlIn, 9, {0x80, 6, 0, 2, 0, 0, 9, 0}));
  ASSERT_TRUE(head && head->size() == 9);
  const std::uint16_t total = static_cast<std::uint16_t>((*head)[2] | (*head)[3] << 8);
  auto config = finished(transfer(kControlIn, total, {0x80, 6, 0, 2, 0, 0, std::uint8_t(total), std::uint8_t(total >> 8)}));
  ASSERT_TRUE(config);
  ASSERT_EQ(config->size(), total);
  EXPECT_EQ((*config)[9 + 5], 8);  // the interface: mass storage
  // SET_CONFIGURATION 1. It has to come before any bulk transfer, because the translator learns
  // the pipe handles from it; IN endpoints are kept at their number plus 0x10.
  ASSERT_TRUE(finished(transfer(kControlOut, 0, {0x00, 9, 1, 0, 0, 0, 0, 0})));
  EXPECT_NE(remote_->urbState().model.pipe_handles[1 | 0x10], 0u) << "the bulk IN pipe's handle was not learned";

  // READ CAPACITY(10): 4096 blocks of 512 bytes.
  ASSERT_TRUE(finished(transfer(kBulkOut, 31, e2e_cbw(1, 8, true, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}))));
  auto capacity = finished(transfer(kBulkIn, 8, {}));
  ASSERT_TRUE(capacity);
  // Big-endian: the last block is 0x0FFF = 4095, so there are 4096 blocks, and the block size is
  // 0x0200 = 512.
  EXPECT_EQ(*capacity, (Bytes{0, 0, 0x0F, 0xFF, 0, 0, 0x02, 0}));
  // The status block must be read before the next command is sent. It has 13 bytes, and the last
  // one is 0 for success.
  auto status = finished(transfer(kBulkIn, 13, {}));
  ASSERT_TRUE(status && status->size() == 13);
  EXPECT_EQ((*status)[12], 0);

  // 1 MiB written at block 16 and read back.
  constexpr std::uint32_t kMiB = 1u << 20;
  Bytes pattern(kMiB);
  // i * 7 repeats every 256 bytes, so i >> 12 is added to make each 4 KiB piece differ: byte 0 is
  // 0 but byte 4096 is 1. A piece that is swapped or written to the wrong place is then noticed.
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 7 + (i >> 12));
  // Shared by the read and the write, which fill in their own opcode at byte 0. 0x0800 blocks of
  // 512 bytes make 1 MiB, and 16 + 2048 stays below the drive's 4096 blocks.
  const Bytes rw10 = {0, 0, 0, 0, 0, 16, 0, 0x08, 0x00, 0};  // LBA 16, 2048 blocks
  Bytes write = rw10;
  write[0] = 0x2A;
  ASSERT_TRUE(finished(transfer(kBulkOut, 31, e2e_cbw(2, kMiB, false, write))));
  ASSERT_TRUE(finished(transfer(kBulkOut, kMiB, pattern)));
  status = finished(transfer(kBulkIn, 13, {}));
  ASSERT_TRUE(status && status->size() == 13);
  EXPECT_EQ((*status)[12], 0);
  Bytes read = rw10;
  read[0] = 0x28;
  ASSERT_TRUE(finished(transfer(kBulkOut, 31, e2e_cbw(3, kMiB, true, read))));
  auto data = finished(transfer(kBulkIn, kMiB, {}));
  ASSERT_TRUE(data);
  // Compares inside EXPECT_TRUE so that a mismatch does not print two buffers of a mebibyte each.
  EXPECT_TRUE(*data == pattern) << "read back " << data->size() << " bytes that differ";
  status = finished(transfer(kBulkIn, 13, {}));
  ASSERT_TRUE(status && status->size() == 13);
  EXPECT_EQ((*status)[12], 0);
  remote_->shutdown();
  EXPECT_TRUE(remote_->outstandingIrps().empty());
}

// The remote stack as a host would drive it: a scripted host on the
// simulated controller framework enumerates the virtual device, whose
// session hands its transfers to the client translator.
TEST_F(UsbClientE2e, TheVirtualHostControllerReadsTheFlashDrive) {
  namespace m = ivo::hci::msg;
  using ivo::hci::Message;
  create_client();
  connect();
  ASSERT_TRUE(loop_.run_until([&] { return status_of("1-1.2") == ZUL_USB_DEVICE_STATUS_NOT_SHARED; }));
  ASSERT_TRUE(um::request_share_device(manager(), "1-1.2"));
  ASSERT_TRUE(loop_.run_until([&] { return status_of("1-1.2") == ZUL_USB_DEVICE_STATUS_SHARED; }));
  const std::int32_t id = usb_->messages_of(3).at(0).id;
  const auto start = usb_test::pnp_packet(0x7000);
  usb_->send_data_packet(id, &start);
  ASSERT_TRUE(loop_.run_until([&] { return pnp_answers_ == 1; }));

  auto fw = std::make_shared<ivo::hci::SimFramework>();
  ivo::ClientSessions sessions;
  ivo::IOUSBHostController hc(sessions, fw);
  sessions.setController(&hc);
  hosted_ = std::make_shared<ivo::Client>(id, [this, id](const ivo::buffer &packet) {
    usb_->send_data_packet(id, &packet.bytes());
    return 0;
  });
  // The session is filed under the device's id, and AttachDevice() below uses the same number to
  // find it.
  sessions.add(static_cast<std::uint64_t>(id), hosted_);
  // Whatever ends the test, the client goes before the sessions it
  // completes into.
  struct HostedReset {
    // A reference to the fixture's member, which would otherwise outlive the local sessions.
    // Declared after them, this guard is destroyed first, on an early return from a failed ASSERT
    // too.
    std::shared_ptr<ivo::Client> &client;
    ~HostedReset() { client.reset(); }
  } hostedReset{hosted_};
  ASSERT_TRUE(hc.Startup(15));
  auto &A = *fw->interfaces.at(0);
  const auto cmd = [](std::uint32_t type, std::uint32_t data0 = 0, std::uint64_t data1 = 0) {
    return Message{type | 0x8000u, data0, data1};
  };
  // The host brings things up from the outside in: controller, port, attached device, device
  // object, endpoints. Each step relies on the one before.
  A.command(cmd(m::kControllerPowerOn));
  A.command(cmd(m::kControllerStart));
  A.command(cmd(m::kPortPowerOn, 1));
  ASSERT_TRUE(hc.AttachDevice(static_cast<std::uint64_t>(id), 3));
  A.command(cmd(m::kDeviceCreate, 1));
  // Endpoint descriptors: length 7, type 5, address, transfer type (0 control, 2 bulk), packet
  // size low byte first (64, or 0x0200 = 512) and interval. Their addresses are passed in the
  // commands, so they are static and stay valid.
  static const std::uint8_t ep0[7] = {7, 5, 0x00, 0, 64, 0, 0}, ep81[7] = {7, 5, 0x81, 2, 0x00, 2, 0},
                            ep02[7] = {7, 5, 0x02, 2, 0x00, 2, 0};
  for (const std::uint8_t *d : {ep0, ep81, ep02}) A.command(cmd(m::kEndpointCreate, 1, reinterpret_cast<std::uintptr_t>(d)));

  // A control transfer on the default pipe: the bytes the host got.
  const auto control = [&](std::uint64_t setup, std::uint16_t length) -> std::optional<Bytes> {
    auto sm = A.endpoint(1, 0);
    Bytes buffer(length, 0);
    // Completions pile up over the endpoint's life, so this transfer's own start at the present
    // count.
    const std::size_t before = sm->completions.size();
    sm->ring.push_back({m::kSetupTransfer | 0x8000u, 0, setup});
    // With data the ring gets three entries, setup, data and status, and three completions are
    // awaited. Without data only the setup entry is queued and one completion is expected.
    if (length != 0) {
      sm->ring.push_back({m::kNormalTransfer | 0x8000u, length, reinterpret_cast<std::uintptr_t>(buffer.data())});
      sm->ring.push_back({m::kStatusTransfer | 0x8000u, 0, 0});
    }
    A.doorbells({1u});
    const std::size_t want = before + (length != 0 ? 3 : 1);
    if (!loop_.run_until([&] { return sm->completions.size() >= want; }, 20s)) return std::nullopt;
    // The data stage is the second of the three completions; its length trims the buffer, so a
    // short answer shows in the size.
    const auto &done = sm->completions[length != 0 ? before + 1 : before];
    EXPECT_EQ(done.status, 1);
    buffer.resize(length != 0 ? done.length : 0);
    return buffer;
  };
  // A bulk transfer: the completion's length, and the IN bytes in `buffer`.
  const auto bulk = [&](std::uint8_t ep, Bytes &buffer) -> std::optional<std::uint32_t> {
    auto sm = A.endpoint(1, ep);
    const std::size_t before = sm->completions.size();
    sm->ring.push_back({m::kNormalTransfer | 0x8000u, static_cast<std::uint32_t>(buffer.size()),
                        reinterpret_cast<std::uintptr_t>(buffer.data())});
    // A doorbell holds the device in the low byte and the endpoint address above it: endpoint 0x81
    // of device 1 is 0x8101. The ring holds the address of the caller's buffer, which must stay in
    // place until the completion.
    A.doorbells({1u | std::uint32_t{ep} << 8});
    if (!loop_.run_until([&] { return sm->completions.size() > before; }, 20s)) return std::nullopt;
    EXPECT_EQ(sm->completions[before].status, 1);
    return sm->completions[before].length;
  };
  const auto setup = [](std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint16_t length) {
    // Packs the eight setup bytes into one number, lowest byte first, with the index left at 0.
    // setup(0x80, 6, 0x0100, 18) gives 0x0012000001000680.
    return std::uint64_t{type} | std::uint64_t{request} << 8 | std::uint64_t{value} << 16 | std::uint64_t{length} << 48;
  };

  auto device = control(setup(0x80, 6, 0x0100, 18), 18);
  ASSERT_TRUE(device && device->size() == 18);
  EXPECT_EQ((*device)[8] | (*device)[9] << 8, 0x0781);
  EXPECT_EQ((*device)[10] | (*device)[11] << 8, 0x5567);
  auto head = control(setup(0x80, 6, 0x0200, 9), 9);
  ASSERT_TRUE(head && head->size() == 9);
  const std::uint16_t total = static_cast<std::uint16_t>((*head)[2] | (*head)[3] << 8);
  auto config = control(setup(0x80, 6, 0x0200, total), total);
  ASSERT_TRUE(config && config->size() == total);
  ASSERT_TRUE(control(setup(0x00, 9, 1, 0), 0));  // SET_CONFIGURATION 1
  // The same sign as in the direct test that the configuration went through the translator, now
  // with the host's request as its source.
  EXPECT_NE(hosted_->urbState().model.pipe_handles[1 | 0x10], 0u);

  // READ CAPACITY(10) through the host's bulk endpoints.
  Bytes cbw = e2e_cbw(1, 8, true, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  // The result is an optional, so a timeout fails this comparison just as a wrong length does.
  EXPECT_EQ(bulk(0x02, cbw), 31u);
  Bytes capacity(8, 0);
  EXPECT_EQ(bulk(0x81, capacity), 8u);
  EXPECT_EQ(capacity, (Bytes{0, 0, 0x0F, 0xFF, 0, 0, 0x02, 0}));
  Bytes status(13, 0);
  // The status block is read even though the data has arrived, as it ends the command.
  EXPECT_EQ(bulk(0x81, status), 13u);
  EXPECT_EQ(status[12], 0);
  // The host detaches the device: the session ends.
  A.command(cmd(m::kPortPowerOff, 1));
  // Switching the port off is enough to remove the session; the test does not detach it itself.
  EXPECT_EQ(sessions.count(), 0u);
}

}  // namespace
