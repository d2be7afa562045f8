// The smart-card channel on the client end of a real WebSocket/TLS pair on
// loopback, the server's end scripted here: status updates and their
// notifications, application ids by negotiated version, requests without a
// payload, attach and release, card-type reports, an empty envelope.
#include "smartcard_channel_fixture.hpp"

namespace {

using namespace zul::features::smartcard::testing;

TEST_F(SmartcardChannelTest, StatusUpdatesSetAndNotifyOnlyChanges) {
  connect(4);
  send_and_settle(scp::StatusUpdate{1, true});
  EXPECT_EQ(scch::status(channel_), ZUL_FEATURE_STATUS_AVAILABLE);
  EXPECT_TRUE(scch::cache_enabled(channel_));
  EXPECT_EQ(notified_, (std::vector<std::string>{"status", "cache-enabled"}));
  EXPECT_EQ(log_count("Received status update: Available (enable cache: true)"), 1u);
  notified_.clear();
  send_and_settle(scp::StatusUpdate{1, true});
  EXPECT_TRUE(notified_.empty());
  // Numbers outside the enumeration change nothing, the flag neither.
  for (std::int32_t bad : {4, -1}) {
    send_and_settle(scp::StatusUpdate{bad, false});
    EXPECT_EQ(log_count("Invalid smartcard status: " + std::to_string(bad)), 1u);
  }
  EXPECT_EQ(scch::status(channel_), ZUL_FEATURE_STATUS_AVAILABLE);
  EXPECT_TRUE(scch::cache_enabled(channel_));
  EXPECT_TRUE(notified_.empty());
  struct Row {
    std::int32_t wire;
    ZulFeatureStatus want;
  };
  for (const Row &r : {Row{2, ZUL_FEATURE_STATUS_ACTIVE}, Row{3, ZUL_FEATURE_STATUS_BUSY},
                       Row{0, ZUL_FEATURE_STATUS_NOT_AVAILABLE}}) {
    send_and_settle(scp::StatusUpdate{r.wire, true});
    EXPECT_EQ(scch::status(channel_), r.want) << r.wire;
  }
  EXPECT_TRUE(reasons_.empty());
}

TEST_F(SmartcardChannelTest, ApplicationIdsByNegotiatedVersion) {
  struct Row {
    std::uint32_t minor;
    std::uint64_t app_id;
  };
  for (const Row &r : {Row{1, 7}, Row{2, 4242}, Row{4, 4242}}) {
    SCOPED_TRACE(r.minor);
    TearDown();
    channel_ = nullptr;
    requests_.clear();
    gone_.clear();
    connect(r.minor);
    // Requests pass before any attach, in any status.
    const Bytes record = {0x01, 0x02, 0x03};
    send_and_settle(scp::PcscRequest{7, 9, 4242}, &record);
    send_and_settle(scp::PcscAppDisconnected{7, 4242});
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(requests_[0].app_id, r.app_id);
    EXPECT_EQ(requests_[0].connection_id, 7u);
    EXPECT_EQ(requests_[0].command_id, 9u);
    EXPECT_EQ(requests_[0].payload, record);
    EXPECT_EQ(gone_, (std::vector<std::uint64_t>{r.app_id}));
  }
}

TEST_F(SmartcardChannelTest, RequestWithoutPayloadIsDropped) {
  connect(4);
  send_and_settle(scp::PcscRequest{7, 9, 4242});
  const Bytes empty;
  send_and_settle(scp::PcscRequest{7, 10, 4242}, &empty);  // carries no call either
  EXPECT_TRUE(requests_.empty());
  EXPECT_EQ(log_count("Received PCSC request with no payload"), 2u);
  // A HandshakeStart only logs.
  EXPECT_EQ(scch::status(channel_), ZUL_FEATURE_STATUS_NOT_AVAILABLE);
}

TEST_F(SmartcardChannelTest, AttachAndRelease) {
  connect(4);
  send_and_settle(scp::StatusUpdate{1, false});
  EXPECT_FALSE(scch::detach(channel_));
  ASSERT_TRUE(scch::attach(channel_));
  EXPECT_EQ(scch::status(channel_), ZUL_FEATURE_STATUS_ATTACHING);
  EXPECT_FALSE(scch::attach(channel_));
  auto m = peer_read();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->first, (Bytes{0x52, 0x00}));
  EXPECT_TRUE(m->second.empty());
  send_and_settle(scp::StatusUpdate{2, false});
  EXPECT_FALSE(scch::attach(channel_));
  ASSERT_TRUE(scch::detach(channel_));
  EXPECT_EQ(scch::status(channel_), ZUL_FEATURE_STATUS_DETACHING);
  m = peer_read();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->first, (Bytes{0xA2, 0x01, 0x00}));
}

TEST_F(SmartcardChannelTest, ResponsesAndCardReportsByVersion) {
  for (std::uint32_t minor : {4u, 1u}) {
    SCOPED_TRACE(minor);
    TearDown();
    channel_ = nullptr;
    connect(minor);
    const Bytes atr = {0x3B, 0x8F, 0x80};
    scch::card_identified(channel_, 2, atr);
    scch::card_identified(channel_, 1, atr);
    scch::send_pcsc_response(channel_, 4242, 7, 9, wuk::Bytes::copy_from("\x00\x00\x00\x00", 4));
    if (minor >= 2) {
      auto m = peer_read();
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->first, scp::encode(scp::ClientMessage{scp::AtrCacheUpdate{{}, {atr}}}));
      m = peer_read();
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->first, scp::encode(scp::ClientMessage{scp::AtrCacheUpdate{{atr}, {}}}));
    }
    // Below 1.2 the reports were dropped: the reply comes first.
    auto m = peer_read();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->first, (Bytes{0xF2, 0x01, 0x07, 0x08, 0x07, 0x10, 0x09, 0x18, 0x92, 0x21}));
    EXPECT_EQ(m->second, (Bytes{0, 0, 0, 0}));
  }
}

TEST_F(SmartcardChannelTest, EmptyEnvelopeIsAProtocolError) {
  connect(4);
  send(scp::NoMember{});
  ASSERT_TRUE(zul::testing::iterate_until([&] { return !reasons_.empty(); }));
  EXPECT_EQ(reasons_, (std::vector<int>{ZUL_DISCONNECTION_REASON_PROTOCOL_ERROR}));
}

}  // namespace
