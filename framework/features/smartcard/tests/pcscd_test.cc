// The access layer on pcsclite against a real pcscd with the virtual reader
// driver (vsmartcard-vpcd: readers without cards until a card script
// connects). When no pcscd answers, the test starts `pcscd --foreground`
// itself and stops it at the end; without pcscd or the driver it is skipped
// (failed in CI).
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <chrono>
#include <future>
#include <memory>
#include <vector>
#include <thread>

#include "pcsc/pcsc_backend.hpp"
#include "pcscd_peer.hpp"
#include "pcsc/scard_monitor.hpp"
#include "pcsc/scard_winpnp.hpp"

namespace {

namespace sc = zul::features::smartcard;
using namespace zul::features::smartcard::testing;
using ::testing::Contains;
using ::testing::StartsWith;

TEST(SmartcardPcscd, ReadersWaitsCancelAndAnEmptySlot) {
  PcscdPeer peer;
  PCSCD_PEER_REQUIRE(peer);
  auto ctx = sc::Context::establish(peer.api_, sc::kScopeSystem);
  ASSERT_TRUE(ctx.is_ok());
  // pcsclite handles are 32-bit values carried in a long.
  EXPECT_NE(ctx.value().handle(), 0);

  auto readers = ctx.value().list_readers();
  ASSERT_TRUE(readers.is_ok()) << sc::rv_to_string(readers.error());
  ASSERT_FALSE(readers.value().empty());
  EXPECT_THAT(readers.value(), Contains(StartsWith("Virtual PCD")));
  const std::string reader = readers.value().front();

  // The reader's present state, then a wait for a change that never comes,
  // ended by a cancel from another thread.
  std::vector<sc::ReaderState> states = {{reader, 0, 0, {}}};
  ASSERT_EQ(ctx.value().get_status_change(0, states), sc::rv::kSuccess);
  EXPECT_TRUE(states[0].event_state & kPcscdTestEmpty) << states[0].event_state;
  states[0].current_state = states[0].event_state & ~0x0002u;  // without SCARD_STATE_CHANGED
  auto waiter = std::async(std::launch::async, [&] { return ctx.value().get_status_change(std::nullopt, states); });
  // A cancel before the wait has begun ends nothing: repeat it until the
  // wait returns (bounded).
  std::future_status done = std::future_status::timeout;
  for (int i = 0; i < 500 && done != std::future_status::ready; ++i) {
    (void)ctx.value().cancel();
    done = waiter.wait_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(done, std::future_status::ready);
  EXPECT_EQ(waiter.get(), sc::rv::kCancelled);

  // No card in the slot: the probe fails at the connection.
  auto probe = sc::scard_winpnp::identify_card_thread(peer.api_, reader);
  ASSERT_TRUE(probe.is_err());
  EXPECT_THAT(probe.error(), StartsWith("Failed to connect to card: 0x80100"));
  auto connected = sc::pcsc_backend::connect(*peer.api_, ctx.value().handle(), reader,
                                             sc::kShareShared, 3);
  ASSERT_TRUE(connected.is_err());
  EXPECT_EQ(connected.error(), 0x8010000Cu);  // SCARD_E_NO_SMARTCARD
}

TEST(SmartcardPcscd, CardTypesOfVirtualCards) {
  PCSCD_PEER_FIRST_READER(peer, ctx, reader);
  const sc::ByteVec piv_aid = {0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00};
  const sc::ByteVec gids_aid = {0xA0, 0x00, 0x00, 0x03, 0x97, 0x42, 0x54, 0x46, 0x59};
  struct {
    const char *name;
    sc::ByteVec aid, selected;
    sc::SCardWindowsPnpCardType type;
    int commands;
  } cards[] = {
      {"PIV", piv_aid, {0x90, 0x00}, sc::SCardWindowsPnpCardType::Piv, 1},
      {"MS-GIDS", gids_aid, {0x61, 0x10}, sc::SCardWindowsPnpCardType::MsGids, 2},
      {"unknown", {0x01, 0x02}, {0x90, 0x00}, sc::SCardWindowsPnpCardType::Unknown, 2},
  };
  for (const auto &c : cards) {
    int commands = 0;
    {
      VirtualCard card(peer.slot_port(), {0x3B, 0x80, 0x80, 0x01, 0x01}, c.aid, c.selected);
      ASSERT_TRUE(card.inserted()) << "the virtual reader's slot does not answer on port " << peer.slot_port();
      ASSERT_TRUE(pcscd_test_slot(ctx, reader, true)) << c.name;
      auto probe = sc::scard_winpnp::identify_card_thread(peer.api_, reader);
      ASSERT_TRUE(probe.is_ok()) << c.name << ": " << probe.error();
      EXPECT_EQ(probe.value(), c.type) << c.name;
      commands = card.commands();
    }
    EXPECT_EQ(commands, c.commands) << c.name;
    ASSERT_TRUE(pcscd_test_slot(ctx, reader, false)) << c.name;
  }
}

TEST(SmartcardPcscd, ACardInsertedWakesTheMonitor) {
  PCSCD_PEER_FIRST_READER(peer, ctx, reader);
  ASSERT_TRUE(pcscd_test_slot(ctx, reader, false));

  GMainContext *main = g_main_context_new();
  std::vector<sc::ByteVec> atrs;
  {
    sc::SCardMonitor monitor(peer.api_, main);
    monitor.start([&](std::vector<sc::ReaderState> &states) {
      for (const auto &s : states)
        if (s.reader_name == reader) atrs.push_back(s.atr);
    });
    auto spin_until = [&](auto done) {
      for (int i = 0; i < 5000 && !done(); ++i) {
        g_main_context_iteration(main, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return done();
    };
    // The first delivery appends the readers, with the slot empty.
    ASSERT_TRUE(spin_until([&] { return !atrs.empty(); }));
    EXPECT_TRUE(atrs.back().empty());
    VirtualCard card(peer.slot_port(), {0x3B, 0x80, 0x80, 0x01, 0x01}, {0x01}, {0x90, 0x00});
    ASSERT_TRUE(card.inserted()) << "the virtual reader's slot does not answer on port " << peer.slot_port();
    EXPECT_TRUE(spin_until([&] { return !atrs.back().empty(); }));
    EXPECT_EQ(atrs.back(), (sc::ByteVec{0x3B, 0x80, 0x80, 0x01, 0x01}));
    monitor.stop();
  }
  while (g_main_context_iteration(main, FALSE)) {
  }
  g_main_context_unref(main);
}

// A local port held as an outgoing connection holds it (bound without
// SO_REUSEADDR, connected to a listener of its own); closed without a
// TIME_WAIT left on the port. A port another socket holds already (under
// the lock no test's pcscd: another process's connection) is held as well.
class HeldPort {
 public:
  explicit HeldPort(std::uint16_t port) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
      return;
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
      held_ = errno == EADDRINUSE;
      return;
    }
    held_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
            (accepted_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;
  }
  ~HeldPort() {
    const linger reset{1, 0};
    if (fd_ >= 0) (void)setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    for (int fd : {fd_, accepted_, listener_})
      if (fd >= 0) close(fd);
  }
  bool held() const { return held_; }

 private:
  int listener_ = -1, fd_ = -1, accepted_ = -1;
  bool held_ = false;
};

// The reader comes up and takes a card while other sockets hold the ports
// of the driver's system configuration, as any other test's outgoing
// connection may (they lie in the range handed out to those): the first
// slot's port, the second's alone (then the driver's first port was free
// and it still failed with "Address already in use"), both.
TEST(SmartcardPcscd, TheReaderComesUpWhileItsSystemPortsAreHeld) {
  // Held for the whole test: no other test's pcscd listens on those ports
  // meanwhile, and the peers below share it.
  const auto lock = hold_pcscd_lock();
  if (sc::Context::establish(sc::pcsclite_api(), sc::kScopeSystem).is_ok())
    GTEST_SKIP() << "a pcscd not started by the tests runs already, with the system's ports";
  struct Case {
    const char *name;
    std::vector<std::uint16_t> held;
  };
  const Case cases[] = {
      {"first slot's port", {kVpcdPort}},
      {"second slot's port", {kVpcdPort + 1}},
      {"both", {kVpcdPort, kVpcdPort + 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<HeldPort>> held;
    for (std::uint16_t port : c.held) {
      held.push_back(std::make_unique<HeldPort>(port));
      ASSERT_TRUE(held.back()->held()) << "could not hold port " << port << " for the test";
    }
    PcscdPeer peer;
    PCSCD_PEER_REQUIRE(peer);
    auto ctx = sc::Context::establish(peer.api_, sc::kScopeSystem);
    ASSERT_TRUE(ctx.is_ok());
    auto readers = ctx.value().list_readers();
    ASSERT_TRUE(readers.is_ok());
    ASSERT_THAT(readers.value(), Contains(StartsWith("Virtual PCD")));
    VirtualCard card(peer.slot_port(), {0x3B, 0x80, 0x80, 0x01, 0x01}, {0x01}, {0x90, 0x00});
    ASSERT_TRUE(card.inserted()) << "the virtual reader's slot does not answer on port " << peer.slot_port();
    EXPECT_TRUE(pcscd_test_slot(ctx.value(), readers.value().front(), true));
  }
}

}  // namespace
