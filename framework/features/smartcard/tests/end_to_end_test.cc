// Smart-card redirection end to end: the test server's half of the channel
// over a real WebSocket/TLS pair on loopback, the component on the client
// end, pcsclite and a real pcscd with a virtual card in the virtual
// reader's slot. Skipped without pcscd or the virtual reader driver.
#include <gtest/gtest.h>

#include <zul/features/smartcard.hpp>
#include <zul/testing/smartcard_channel_server.hpp>

#include "pcscd_peer.hpp"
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
    if (component_ != nullptr) sccomp::set_smartcard_channel(component_, nullptr);
    g_clear_object(&component_);
    server_half_.reset();
    SmartcardChannelTest::TearDown();
  }
  // Sends one call and waits for its reply record.
  std::optional<codec::Reply> call(std::uint32_t command_id, const Bytes &record, bool legacy = false) {
    const std::size_t before = server_half_->messages_of(30).size();
    server_half_->send_request(7, command_id, 4242, record);
    if (!scch_iterate_until([&] { return server_half_->messages_of(30).size() > before; })) return std::nullopt;
    const SmartcardClientRecord r = server_half_->messages_of(30).back();
    EXPECT_EQ(r.command_id, command_id);
    EXPECT_EQ(r.destination_id, 7u);
    return codec::read_reply(command_id, r.payload, legacy);
  }
  void attach() {
    server_half_->send_status(1, false);
    ASSERT_TRUE(scch_iterate_until([&] { return sccomp::status(component_) == ZUL_FEATURE_STATUS_AVAILABLE; }));
    sccomp::attach(component_);
    ASSERT_TRUE(scch_iterate_until([&] { return !server_half_->messages_of(10).empty(); }));
    server_half_->send_status(2, false);
    ASSERT_TRUE(scch_iterate_until([&] { return sccomp::status(component_) == ZUL_FEATURE_STATUS_ACTIVE; }));
  }

  std::unique_ptr<SmartcardChannelServer> server_half_;
  ZulSmartcard *component_ = nullptr;
};

TEST_F(SmartcardEndToEndTest, AttachEstablishConnectSelectStatusRelease) {
  PcscdPeer peer;
  if (!peer.answers()) GTEST_SKIP() << "no pcscd (Debian: pcscd, vsmartcard-vpcd)";
  auto local = sc::Context::establish(peer.api_, sc::kScopeSystem);
  ASSERT_TRUE(local.is_ok());
  auto readers = local.value().list_readers();
  ASSERT_TRUE(readers.is_ok());
  if (readers.value().empty()) GTEST_SKIP() << "pcscd has no readers (Debian: vsmartcard-vpcd)";
  const std::string reader = readers.value().front();
  VirtualCard card(kE2eAtr, kE2ePivAid, {0x90, 0x00});
  if (!card.inserted()) GTEST_SKIP() << "the virtual reader's slot does not answer on port 35963";
  ASSERT_TRUE(pcscd_test_slot(local.value(), reader, true));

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
    auto direct_card = sc::pcsc_backend::connect(*peer.api_, local.value().handle(), reader, 2, 3);
    ASSERT_TRUE(direct_card.is_ok());
    auto [direct_rv, direct_data] = sc::pcsc_backend::read_attribute(*peer.api_, direct_card.value().card, id,
                                                                     0xFFFFFFFF, sc::WireVersion{1, 4});
    (void)sc::pcsc_backend::disconnect(*peer.api_, direct_card.value().card, 0);
    EXPECT_EQ(attribute->rv, direct_rv) << std::hex << id;
    EXPECT_EQ(attribute->data, direct_data) << std::hex << id;
  }
  // A handle of another application is refused.
  server_half_->send_request(7, 11, 99, codec::status(handle));
  ASSERT_TRUE(scch_iterate_until([&] {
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
  ASSERT_TRUE(scch_iterate_until([&] { return !server_half_->messages_of(40).empty(); }));
  const auto updates = server_half_->messages_of(40);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].piv, (std::vector<Bytes>{kE2eAtr}));
  EXPECT_TRUE(updates[0].idmp.empty());
}

}  // namespace
