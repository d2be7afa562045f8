// The smart-card component on a real channel (WebSocket/TLS on loopback,
// the server's end scripted) over the scripted PC/SC service: the pending
// attach, calls refused before the attach, replies echoing the request's
// ids, failures answering nothing, application release and detach.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <zul/features/smartcard.hpp>

#include "component/smartcard_component_private.hpp"
#include "scripted_pcsc.hpp"
#include "smartcard_channel_fixture.hpp"

namespace {

using namespace zul::features::smartcard::testing;
namespace sccomp = zul::features::smartcard_component;

std::uint32_t sccomp_u32(const Bytes &b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}

Bytes sccomp_establish() {
  Bytes b = {2, 0, 0, 0};
  b.resize(16, 0);
  return b;
}

class SmartcardComponentTest : public SmartcardChannelTest {
 protected:
  void SetUp() override {
    api_ = std::make_shared<ScriptedPcsc>();
    // The monitor's wait blocks until it is cancelled.
    api_->status_change_blocks = true;
    component_ = ZUL_SMARTCARD(g_object_new(ZUL_TYPE_SMARTCARD, nullptr));
    sccomp::set_pcsc_api(component_, api_);
    connect(4);
    sccomp::set_smartcard_channel(component_, channel_);
  }
  void TearDown() override {
    sccomp::set_smartcard_channel(component_, nullptr);
    g_clear_object(&component_);
    SmartcardChannelTest::TearDown();
  }
  // Attach and the server's word that the service is active.
  void attach_active() {
    send_and_settle(scp::StatusUpdate{1, false});
    sccomp::attach(component_);
    auto m = peer_read();
    ASSERT_TRUE(m.has_value());
    ASSERT_EQ(m->first, (Bytes{0x52, 0x00}));
    send_and_settle(scp::StatusUpdate{2, false});
  }
  // One PcscResponse: its envelope and record.
  std::pair<scp::PcscResponse, Bytes> read_reply() {
    auto m = peer_read();
    EXPECT_TRUE(m.has_value());
    if (!m) return {};
    auto decoded = scp::kSchema.decode_client(m->first);
    EXPECT_TRUE(decoded.is_ok());
    if (!decoded.is_ok()) return {};
    auto v = scp::client_message_from(*reinterpret_cast<const scp::ClientMessageC *>(decoded.value().get()));
    EXPECT_TRUE(v && std::holds_alternative<scp::PcscResponse>(*v)) << (v ? scp::message_name(*v) : "none");
    if (!v || !std::holds_alternative<scp::PcscResponse>(*v)) return {};
    return {std::get<scp::PcscResponse>(*v), m->second};
  }

  std::shared_ptr<ScriptedPcsc> api_;
  ZulSmartcard *component_ = nullptr;
};

TEST_F(SmartcardComponentTest, PendingAttachRunsWhenAvailable) {
  sccomp::attach(component_);
  EXPECT_EQ(log_count("Smartcard status not available yet, setting a pending attach request"), 1u);
  send_and_settle(scp::StatusUpdate{1, false});
  EXPECT_EQ(log_count("Smartcard status changed to Available with a pending attach request, attaching"), 1u);
  auto m = peer_read();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->first, (Bytes{0x52, 0x00}));
  EXPECT_EQ(sccomp::status(component_), ZUL_FEATURE_STATUS_ATTACHING);
}

TEST_F(SmartcardComponentTest, CallsOnlyWhileAttached) {
  const Bytes record = sccomp_establish();
  send(scp::PcscRequest{7, 1, 4242}, &record);
  auto [before, before_record] = read_reply();
  EXPECT_EQ(before.destination_id, 7u);
  EXPECT_EQ(before.command_id, 1u);
  EXPECT_EQ(before.process_id, 4242u);
  ASSERT_EQ(before_record.size(), 16u);
  EXPECT_EQ(sccomp_u32(before_record, 12), 0x8010001Du);
  EXPECT_TRUE(api_->take_calls().empty());

  attach_active();
  api_->take_calls();
  send(scp::PcscRequest{7, 1, 4242}, &record);
  auto [after, after_record] = read_reply();
  ASSERT_EQ(after_record.size(), 16u);
  EXPECT_EQ(sccomp_u32(after_record, 12), 0u);
  // The monitor's thread makes its own calls meanwhile (never establish).
  const auto calls = api_->take_calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "establish 2"), 1);
  EXPECT_EQ(sccomp::application_count(component_), 1u);
  EXPECT_EQ(log_count("Remote application '4242' connected"), 1u);
  EXPECT_EQ(log_count("New smartcard connection '7' for application '4242'"), 1u);
}

TEST_F(SmartcardComponentTest, FailuresAnswerNothing) {
  attach_active();
  const Bytes record = sccomp_establish();
  for (std::uint32_t id : {14u, 0x802u, 0x804u}) send(scp::PcscRequest{7, id, 4242}, &record);
  send(scp::PcscRequest{7, 1, 4242}, &record);
  auto [reply, bytes] = read_reply();
  EXPECT_EQ(reply.command_id, 1u);
  for (std::uint32_t id : {14u, 0x802u, 0x804u}) {
    EXPECT_EQ(log_count("Could not process smartcard command for the application 4242: smartcard command '" +
                        std::to_string(id) + "' unrecognized"),
              1u);
  }
}

TEST_F(SmartcardComponentTest, ApplicationReleaseAndDetach) {
  attach_active();
  const Bytes record = sccomp_establish();
  send(scp::PcscRequest{7, 1, 4242}, &record);
  send(scp::PcscRequest{8, 1, 4242}, &record);
  send(scp::PcscRequest{7, 1, 99}, &record);
  for (int i = 0; i < 3; ++i) read_reply();
  EXPECT_EQ(sccomp::application_count(component_), 2u);
  EXPECT_EQ(sccomp::connection_count(component_), 3u);
  send_and_settle(scp::PcscAppDisconnected{7, 12345});
  EXPECT_EQ(sccomp::application_count(component_), 2u);
  send_and_settle(scp::PcscAppDisconnected{7, 4242});
  EXPECT_EQ(sccomp::application_count(component_), 1u);
  sccomp::detach(component_);
  auto m = peer_read();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->first, (Bytes{0xA2, 0x01, 0x00}));
  EXPECT_EQ(sccomp::application_count(component_), 0u);
  EXPECT_EQ(sccomp::status(component_), ZUL_FEATURE_STATUS_DETACHING);
}

TEST_F(SmartcardComponentTest, CacheEnabledIsAlwaysFalse) {
  send_and_settle(scp::StatusUpdate{1, true});
  gboolean enabled = TRUE;
  g_object_get(component_, "cache-enabled", &enabled, nullptr);
  EXPECT_FALSE(enabled);
  EXPECT_EQ(log_count("Status caching is enabled, but ignoring it since it is not supported yet"), 1u);
}

// Every connection costs two threads: the 17th connection of an
// application is answered SCARD_E_NO_MEMORY without a call.
TEST_F(SmartcardComponentTest, ConnectionsPerApplicationAreLimited) {
  attach_active();
  const Bytes record = sccomp_establish();
  for (std::uint32_t conn = 1; conn <= 17; ++conn) send(scp::PcscRequest{conn, 1, 4242}, &record);
  std::map<std::uint32_t, std::uint32_t> rv_of;
  for (int i = 0; i < 17; ++i) {
    auto [reply, bytes] = read_reply();
    ASSERT_EQ(bytes.size(), 16u);
    rv_of[reply.destination_id] = sccomp_u32(bytes, 12);
  }
  ASSERT_EQ(rv_of.size(), 17u);
  for (std::uint32_t conn = 1; conn <= 16; ++conn) EXPECT_EQ(rv_of[conn], 0u) << conn;
  EXPECT_EQ(rv_of[17], 0x80100006u);
  EXPECT_EQ(sccomp::connection_count(component_), 16u);
}

// Cleanup while a worker blocks in a status-change wait: the application's
// resources are freed first, so the wait ends and the workers join.
TEST_F(SmartcardComponentTest, CleanupDuringAWait) {
  attach_active();
  const Bytes record = sccomp_establish();
  send(scp::PcscRequest{7, 1, 4242}, &record);
  auto [reply, established] = read_reply();
  ASSERT_EQ(established.size(), 16u);
  const std::uint32_t context = sccomp_u32(established, 4);
  Bytes wait = {};
  for (std::uint32_t v : {context, 0u, 0xFFFFFFFFu, 1u, 0u}) {
    for (int i = 0; i < 4; ++i) wait.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  Bytes name(128, 0);
  const std::string reader = "Reader 0";
  std::copy(reader.begin(), reader.end(), name.begin());
  wait.insert(wait.end(), name.begin(), name.end());
  wait.resize(wait.size() + 4 + 4 + 4 + 33, 0);
  send(scp::PcscRequest{7, 12, 4242}, &wait);
  const std::string waiting = "status_change " + std::to_string(context);
  bool in_service = false;
  ASSERT_TRUE(zul::testing::iterate_until([&] {
    for (const auto &c : api_->take_calls()) in_service = in_service || c.starts_with(waiting);
    return in_service;
  }));
  sccomp::detach(component_);
  EXPECT_EQ(sccomp::application_count(component_), 0u);
  auto m = peer_read();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->first, (Bytes{0xA2, 0x01, 0x00}));
}

// The server stops reading while one connection still has many calls to
// answer, and the application goes away: its release runs on the main
// context, where the reply queue's task would drain, so the worker fills the
// queue of 10 and waits on it; the release closes the queue first, the
// worker drops the rest, and the join returns.
TEST_F(SmartcardComponentTest, ReleaseWhileTheServerStopsReading) {
  attach_active();
  api_->establish_delay = std::chrono::milliseconds(2);
  const Bytes record = sccomp_establish();
  for (int i = 0; i < 30; ++i) send(scp::PcscRequest{7, 1, 4242}, &record);
  send_and_settle(scp::PcscAppDisconnected{7, 4242});
  EXPECT_EQ(sccomp::application_count(component_), 0u);
  EXPECT_EQ(log_count("Closing smartcard connection"), 1u);
  // What reached the server before the release came in order (4 to 8 of the
  // 30 here: the worker's later replies went into the closed queue); the
  // component still answers the next application.
  api_->establish_delay = std::chrono::milliseconds(0);
  send(scp::PcscRequest{8, 1, 77}, &record);
  std::size_t answered = 0;
  for (;;) {
    auto [reply, bytes] = read_reply();
    if (reply.process_id == 77) {
      EXPECT_EQ(reply.destination_id, 8u);
      ASSERT_EQ(bytes.size(), 16u);
      EXPECT_EQ(sccomp_u32(bytes, 12), 0u);
      break;
    }
    ASSERT_EQ(reply.process_id, 4242u);
    ++answered;
  }
}

}  // namespace
