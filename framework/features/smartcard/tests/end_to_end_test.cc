// Smart-card redirection end to end: the test server's half of the channel
// over a real WebSocket/TLS pair on loopback, the component on the client
// end, pcsclite and a real pcscd with a virtual card in the virtual
// reader's slot. Skipped without pcscd or the virtual reader driver.
#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <iostream>

#include <zul/features/smartcard.hpp>
#include <zul/testing/smartcard_channel_server.hpp>

#include "pcscd_peer.hpp"
#include "support/log_capture.hpp"
#include "smartcard_channel_fixture.hpp"

namespace {

using namespace zul::features::smartcard::testing;
namespace sccomp = zul::features::smartcard_component;
namespace codec = zul::testing::smartcard_codec;
using zul::testing::SmartcardChannelServer;
using zul::testing::SmartcardClientRecord;

const Bytes kE2ePivAid = {0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00};
const Bytes kE2eAtr = {0x3B, 0x80, 0x80, 0x01, 0x01};

class SmartcardEndToEndTest : public SmartcardChannelTest {
 protected:
  void start(std::uint32_t minor) {
    connect(minor);
    server_half_ = std::make_unique<SmartcardChannelServer>(WUK_STREAM(server_), SmartcardChannelServer::Options{});
    component_ = ZUL_SMARTCARD(g_object_new(ZUL_TYPE_SMARTCARD, nullptr));
    sccomp::set_smartcard_channel(component_, channel_);
  }
  void TearDown() override {
    // These cases run against a real pcscd on a loaded machine: when one
    // fails, what the component logged (a failed probe, say) tells why.
    if (HasFailure())
      for (const auto &r : log_.records())
        if (r.level <= zul::log::Level::Warn || r.target.find("martcard") != std::string::npos)
          std::cerr << "log: " << r.target << ": " << r.message << "\n";
    if (component_ != nullptr) sccomp::set_smartcard_channel(component_, nullptr);
    g_clear_object(&component_);
    server_half_.reset();
    SmartcardChannelTest::TearDown();
  }
  // Sends one call and waits for its reply record.
  std::optional<codec::Reply> call(std::uint32_t command_id, const Bytes &record, bool legacy = false) {
    const std::size_t before = server_half_->messages_of(30).size();
    server_half_->send_request(7, command_id, 4242, record);
    if (!zul::testing::iterate_until([&] { return server_half_->messages_of(30).size() > before; }))
      return std::nullopt;
    const SmartcardClientRecord r = server_half_->messages_of(30).back();
    EXPECT_EQ(r.command_id, command_id);
    EXPECT_EQ(r.destination_id, 7u);
    return codec::read_reply(command_id, r.payload, legacy);
  }
  // The reply's result code; 0xFFFFFFFF when no reply came.
  std::uint32_t call_rv(std::uint32_t command_id, const Bytes &record) {
    auto reply = call(command_id, record);
    EXPECT_TRUE(reply.has_value()) << "no reply to " << command_id;
    return reply ? reply->rv : 0xFFFFFFFFu;
  }
  void attach() {
    server_half_->send_status(1, false);
    ASSERT_TRUE(
        zul::testing::iterate_until([&] { return sccomp::status(component_) == ZUL_FEATURE_STATUS_AVAILABLE; }));
    const std::size_t attaches = server_half_->messages_of(10).size();
    sccomp::attach(component_);
    ASSERT_TRUE(zul::testing::iterate_until([&] { return server_half_->messages_of(10).size() > attaches; }));
    server_half_->send_status(2, false);
    ASSERT_TRUE(zul::testing::iterate_until([&] { return sccomp::status(component_) == ZUL_FEATURE_STATUS_ACTIVE; }));
  }

  // The server says the service is available again after a release.
  void detach() {
    sccomp::detach(component_);
    const std::size_t releases = server_half_->messages_of(20).size();
    ASSERT_TRUE(zul::testing::iterate_until([&] { return server_half_->messages_of(20).size() > releases; }));
    server_half_->send_status(1, false);
    ASSERT_TRUE(
        zul::testing::iterate_until([&] { return sccomp::status(component_) == ZUL_FEATURE_STATUS_AVAILABLE; }));
  }
  // Runs the main context for `ms` milliseconds (to see that nothing comes).
  void settle(int ms) { zul::testing::iterate_for(std::chrono::milliseconds(ms)); }

  zul::testing::LogCapture log_{zul::log::Level::Debug};
  std::unique_ptr<SmartcardChannelServer> server_half_;
  ZulSmartcard *component_ = nullptr;
};


TEST_F(SmartcardEndToEndTest, AttachEstablishConnectSelectStatusRelease) {
  PCSCD_PEER_FIRST_READER(peer, local, reader);
  VirtualCard card(peer.slot_port(), kE2eAtr, kE2ePivAid, {0x90, 0x00});
  ASSERT_TRUE(card.inserted()) << "the virtual reader's slot does not answer on port " << peer.slot_port();
  ASSERT_TRUE(pcscd_test_slot(local, reader, true));

  start(4);
  // Before the attach: refused, nothing runs.
  auto refused = call(1, codec::establish_context(2));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->rv, 0x8010001Du);

  attach();
  auto established = call(1, codec::establish_context(2));
  ASSERT_TRUE(established.has_value());
  ASSERT_EQ(established->rv, 0u);
  const std::int32_t context = established->handle;
  auto listed = call(3, codec::list_readers(context));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->rv, 0u);
  EXPECT_NE(std::find(listed->readers.begin(), listed->readers.end(), reader), listed->readers.end());
  auto connected = call(4, codec::connect(context, reader, 2, 3));
  ASSERT_TRUE(connected.has_value());
  ASSERT_EQ(connected->rv, 0u);
  const std::int32_t handle = connected->handle;
  Bytes select = {0x00, 0xA4, 0x04, 0x00, static_cast<std::uint8_t>(kE2ePivAid.size())};
  select.insert(select.end(), kE2ePivAid.begin(), kE2ePivAid.end());
  auto selected = call(9, codec::transmit(handle, connected->protocol, select, 0xFFFFFFFF, 258));
  ASSERT_TRUE(selected.has_value());
  EXPECT_EQ(selected->rv, 0u);
  EXPECT_EQ(selected->data, (Bytes{0x90, 0x00}));
  auto status = call(11, codec::status(handle));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->rv, 0u);
  EXPECT_EQ(status->data, kE2eAtr);
  // An attribute with the automatic length answers what a direct call on
  // the same card answers (the virtual reader's driver decides which
  // attributes it has).
  for (std::uint32_t id : {0x00090303u, 0x00010100u}) {
    auto attribute = call(15, codec::get_attrib(handle, id, 0xFFFFFFFF));
    ASSERT_TRUE(attribute.has_value());
    auto direct_card = sc::pcsc_backend::connect(*peer.api_, local.handle(), reader, 2, 3);
    ASSERT_TRUE(direct_card.is_ok());
    auto [direct_rv, direct_data] = sc::pcsc_backend::read_attribute(*peer.api_, direct_card.value().card, id,
                                                                     0xFFFFFFFF, sc::WireVersion{1, 4});
    (void)sc::pcsc_backend::disconnect(*peer.api_, direct_card.value().card, 0);
    EXPECT_EQ(attribute->rv, direct_rv) << std::hex << id;
    EXPECT_EQ(attribute->data, direct_data) << std::hex << id;
  }
  // A handle of another application is refused.
  server_half_->send_request(7, 11, 99, codec::status(handle));
  ASSERT_TRUE(zul::testing::iterate_until([&] {
    for (const auto &r : server_half_->messages_of(30))
      if (r.process_id == 99) return true;
    return false;
  }));
  for (const auto &r : server_half_->messages_of(30)) {
    if (r.process_id != 99) continue;
    auto foreign = codec::read_reply(11, r.payload);
    ASSERT_TRUE(foreign.has_value());
    EXPECT_EQ(foreign->rv, 0x80100003u);
  }
  auto disconnected = call(6, codec::disconnect(handle, 0));
  ASSERT_TRUE(disconnected.has_value());
  EXPECT_EQ(disconnected->rv, 0u);
  auto released = call(2, codec::release_context(context));
  ASSERT_TRUE(released.has_value());
  EXPECT_EQ(released->rv, 0u);
  // The monitor saw the PIV card: one AtrCacheUpdate with its ATR.
  ASSERT_TRUE(zul::testing::iterate_until([&] { return !server_half_->messages_of(40).empty(); }));
  const auto updates = server_half_->messages_of(40);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].piv, (std::vector<Bytes>{kE2eAtr}));
  EXPECT_TRUE(updates[0].idmp.empty());
}

// What differs by protocol version, against pcscd: the card's state in a
// STATUS reply (pcscd's 0x34, negotiable with T=1 active, reads as specific
// before 1.4), GET_ATTRIB with the automatic length (its legacy record before
// 1.2), and the card-type report (from 1.2 on).
struct SmartcardE2eVersionRow {
  std::uint32_t minor;
  std::uint32_t state;
  bool legacy_attrib;
  bool reports_card_type;
};

class SmartcardEndToEndVersionTest : public SmartcardEndToEndTest,
                                     public ::testing::WithParamInterface<SmartcardE2eVersionRow> {};

TEST_P(SmartcardEndToEndVersionTest, StatusAttributesAndCardTypeByVersion) {
  const SmartcardE2eVersionRow row = GetParam();
  PCSCD_PEER_FIRST_READER(peer, local, reader);
  VirtualCard card(peer.slot_port(), kE2eAtr, kE2ePivAid, {0x90, 0x00});
  ASSERT_TRUE(card.inserted()) << "the virtual reader's slot does not answer on port " << peer.slot_port();
  ASSERT_TRUE(pcscd_test_slot(local, reader, true));

  start(row.minor);
  attach();
  // The monitor's probe: one SELECT on the card.
  ASSERT_TRUE(zul::testing::iterate_until([&] { return card.commands() >= 1; }));
  auto established = call(1, codec::establish_context(2));
  ASSERT_TRUE(established.has_value());
  ASSERT_EQ(established->rv, 0u);
  auto connected = call(4, codec::connect(established->handle, reader, 2, 3));
  ASSERT_TRUE(connected.has_value());
  ASSERT_EQ(connected->rv, 0u);
  EXPECT_EQ(connected->protocol, 2u);  // T=1
  auto status = call(11, codec::status(connected->handle));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->rv, 0u);
  EXPECT_EQ(status->state, row.state) << std::hex << status->state;
  EXPECT_EQ(status->protocol, 2u);
  EXPECT_EQ(status->data, kE2eAtr);

  auto direct_card = sc::pcsc_backend::connect(*peer.api_, local.handle(), reader, 2, 3);
  ASSERT_TRUE(direct_card.is_ok());
  // The virtual reader's driver has no attribute to give (pcscd answers
  // SCARD_E_UNSUPPORTED_FEATURE, or SCARD_E_INSUFFICIENT_BUFFER for the
  // names even with a 264-byte buffer): what it answers must come back as
  // it is, in the version's record layout. The layouts with attribute bytes
  // are shown against the scripted service.
  for (std::uint32_t id : {0x7FFF0003u, 0x00090303u, 0x00010100u}) {
    auto attribute = call(15, codec::get_attrib(connected->handle, id, 0xFFFFFFFF), row.legacy_attrib);
    ASSERT_TRUE(attribute.has_value()) << std::hex << id;
    auto [direct_rv, direct_data] = sc::pcsc_backend::read_attribute(*peer.api_, direct_card.value().card, id,
                                                                     0xFFFFFFFF, sc::WireVersion{1, row.minor});
    EXPECT_EQ(attribute->rv, direct_rv) << std::hex << id;
    EXPECT_EQ(attribute->data, direct_data) << std::hex << id;
  }
  (void)sc::pcsc_backend::disconnect(*peer.api_, direct_card.value().card, 0);
  EXPECT_EQ(call_rv(6, codec::disconnect(connected->handle, 0)), 0u);
  EXPECT_EQ(call_rv(2, codec::release_context(established->handle)), 0u);

  if (row.reports_card_type) {
    ASSERT_TRUE(zul::testing::iterate_until([&] { return !server_half_->messages_of(40).empty(); }));
  } else {
    settle(200);
  }
  const auto updates = server_half_->messages_of(40);
  ASSERT_EQ(updates.size(), row.reports_card_type ? 1u : 0u);
  if (row.reports_card_type) {
    EXPECT_EQ(updates[0].piv, (std::vector<Bytes>{kE2eAtr}));
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, SmartcardEndToEndVersionTest,
                         ::testing::Values(SmartcardE2eVersionRow{1, 0x40, true, false},
                                           SmartcardE2eVersionRow{2, 0x40, false, true},
                                           SmartcardE2eVersionRow{3, 0x40, false, true},
                                           SmartcardE2eVersionRow{4, 0x34, false, true}),
                         [](const auto &info) { return "v1_" + std::to_string(info.param.minor); });

// Before the user's attach a request is answered NO_SERVICE and pcscd hears
// nothing of it (its debug log does not grow); once attached, it does.
TEST_F(SmartcardEndToEndTest, BeforeAttachPcscdHearsNothing) {
  gchar *dir = g_dir_make_tmp("zul-smartcard-pcscd-XXXXXX", nullptr);
  ASSERT_NE(dir, nullptr);
  const std::string log = std::string(dir) + "/pcscd.log";
  struct Cleanup {
    gchar *dir;
    std::string log;
    ~Cleanup() {
      unlink(log.c_str());
      g_rmdir(dir);
      g_free(dir);
    }
  } cleanup{dir, log};
  const auto log_size = [&] {
    GStatBuf st{};
    return g_stat(log.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
  };
  {
    PCSCD_PEER_FIRST_READER(peer, local, reader, log);
    if (!peer.started()) GTEST_SKIP() << "a pcscd runs already: this test needs one of its own to read its log";
    (void)reader;
    start(4);
    server_half_->send_status(1, false);
    ASSERT_TRUE(
        zul::testing::iterate_until([&] { return sccomp::status(component_) == ZUL_FEATURE_STATUS_AVAILABLE; }));
    // pcscd writes its log as it works: what it wrote for the set-up is
    // there once a call of ours has been answered.
    ASSERT_TRUE(local.list_readers().is_ok());
    const std::int64_t before = log_size();
    ASSERT_GT(before, 0);
    for (std::uint32_t id : {1u, 3u}) {
      auto refused = call(id, id == 1 ? codec::establish_context(2) : codec::list_readers(1));
      ASSERT_TRUE(refused.has_value());
      EXPECT_EQ(refused->rv, 0x8010001Du);
    }
    settle(100);
    EXPECT_EQ(log_size(), before);
    attach();
    auto established = call(1, codec::establish_context(2));
    ASSERT_TRUE(established.has_value());
    EXPECT_EQ(established->rv, 0u);
    EXPECT_GT(log_size(), before);
    EXPECT_EQ(call_rv(2, codec::release_context(established->handle)), 0u);
  }
}

// A remote Cancel ends the remote application's wait in pcscd: the wait is
// answered SCARD_E_CANCELLED no later than 50 ms after the Cancel's own reply
// (both replies ride the same path, so the transport's delay is out of it).
TEST_F(SmartcardEndToEndTest, StatusChangeCancelledRemotely) {
  PCSCD_PEER_FIRST_READER(peer, local, reader);
  start(4);
  attach();
  auto established = call(1, codec::establish_context(2));
  ASSERT_TRUE(established.has_value());
  ASSERT_EQ(established->rv, 0u);
  const std::int32_t context = established->handle;
  auto now = call(12, codec::get_status_change(context, 0, {{reader, 0}}));
  ASSERT_TRUE(now.has_value());
  ASSERT_EQ(now->states.size(), 1u);
  const std::uint32_t current = now->states[0].event_state & ~0x0002u;

  std::optional<gint64> wait_answered, cancel_answered;
  std::uint32_t wait_rv = 0, cancel_rv = 1;
  server_half_->clear_messages();
  server_half_->send_request(7, 12, 4242, codec::get_status_change(context, 0xFFFFFFFF, {{reader, current}}));
  // Nothing changes in the reader: the wait stays in pcscd.
  settle(150);
  ASSERT_TRUE(server_half_->messages_of(30).empty());
  const gint64 sent = g_get_monotonic_time();
  server_half_->send_request(7, 13, 4242, codec::cancel(context));
  ASSERT_TRUE(zul::testing::iterate_until([&] {
    for (const auto &r : server_half_->messages_of(30)) {
      auto reply = codec::read_reply(r.command_id, r.payload);
      if (!reply) continue;
      if (r.command_id == 12 && !wait_answered) wait_answered = g_get_monotonic_time(), wait_rv = reply->rv;
      if (r.command_id == 13 && !cancel_answered) cancel_answered = g_get_monotonic_time(), cancel_rv = reply->rv;
    }
    return wait_answered && cancel_answered;
  }));
  EXPECT_EQ(wait_rv, 0x80100002u);
  EXPECT_EQ(cancel_rv, 0u);
  EXPECT_LE(*wait_answered - *cancel_answered, 50 * 1000) << "the wait ended " << (*wait_answered - sent) / 1000
                                                          << " ms after the Cancel was sent";
  EXPECT_EQ(call_rv(2, codec::release_context(context)), 0u);
}

// Card scripts put into the slot while attached wake the monitor: a PIV and
// an MS-GIDS card each give one AtrCacheUpdate, an unknown card none; an ATR
// seen once is not probed again until the next attach.
TEST_F(SmartcardEndToEndTest, CardTypesOncePerAtrPerAttach) {
  PCSCD_PEER_FIRST_READER(peer, local, reader);
  ASSERT_TRUE(pcscd_test_slot(local, reader, false));
  // Three ATRs, each with its check byte.
  const Bytes piv_atr = {0x3B, 0x80, 0x80, 0x01, 0x01};
  const Bytes gids_atr = {0x3B, 0x81, 0x80, 0x01, 0x11, 0x11};
  const Bytes other_atr = {0x3B, 0x81, 0x80, 0x01, 0x22, 0x22};
  const Bytes gids_aid = {0xA0, 0x00, 0x00, 0x03, 0x97, 0x42, 0x54, 0x46, 0x59};
  start(4);
  attach();
  struct Insert {
    const char *name;
    Bytes atr, aid, selected;
    int probes;           // APDUs the probe sends the card
    std::size_t updates;  // AtrCacheUpdates after it
  };
  const Insert inserts[] = {
      {"PIV", piv_atr, kE2ePivAid, {0x90, 0x00}, 1, 1},
      {"MS-GIDS", gids_atr, gids_aid, {0x61, 0x10}, 2, 2},
      {"unknown", other_atr, {0x01, 0x02}, {0x90, 0x00}, 2, 2},
      {"PIV again", piv_atr, kE2ePivAid, {0x90, 0x00}, 0, 2},
  };
  for (const Insert &c : inserts) {
    SCOPED_TRACE(c.name);
    {
      VirtualCard card(peer.slot_port(), c.atr, c.aid, c.selected);
      ASSERT_TRUE(card.inserted()) << "the virtual reader's slot does not answer on port " << peer.slot_port();
      ASSERT_TRUE(pcscd_test_slot(local, reader, true));
      if (c.probes > 0) {
        ASSERT_TRUE(zul::testing::iterate_until([&] { return card.commands() >= c.probes; }));
      }
      ASSERT_TRUE(zul::testing::iterate_until([&] { return server_half_->messages_of(40).size() >= c.updates; }));
      settle(300);
      EXPECT_EQ(card.commands(), c.probes);
      EXPECT_EQ(server_half_->messages_of(40).size(), c.updates);
    }
    ASSERT_TRUE(pcscd_test_slot(local, reader, false));
  }
  {
    // A new attach forgets the ATRs: the card in the slot is probed again.
    VirtualCard card(peer.slot_port(), piv_atr, kE2ePivAid, {0x90, 0x00});
    ASSERT_TRUE(card.inserted());
    ASSERT_TRUE(pcscd_test_slot(local, reader, true));
    settle(300);
    EXPECT_EQ(card.commands(), 0);
    detach();
    attach();
    ASSERT_TRUE(zul::testing::iterate_until([&] { return server_half_->messages_of(40).size() == 3; }));
    EXPECT_EQ(card.commands(), 1);
  }
  const auto updates = server_half_->messages_of(40);
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_EQ(updates[0].piv, (std::vector<Bytes>{piv_atr}));
  EXPECT_TRUE(updates[0].idmp.empty());
  EXPECT_TRUE(updates[1].piv.empty());
  EXPECT_EQ(updates[1].idmp, (std::vector<Bytes>{gids_atr}));
  EXPECT_EQ(updates[2].piv, (std::vector<Bytes>{piv_atr}));
  ASSERT_TRUE(pcscd_test_slot(local, reader, false));
}

}  // namespace
