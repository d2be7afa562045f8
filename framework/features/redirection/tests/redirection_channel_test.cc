// ZulRedirectionChannel against the test server's redirection half over a
// real WebSocket/TLS pair on loopback: the services' statuses and their
// notifications, job announcements, the members the client does not act on,
// an empty envelope, an undecodable body, and what each send puts on the
// wire.
#include "channel/redirection_channel_private.h"
#include "redirection_test_fixture.hpp"

namespace {

namespace rdc = zul::features::redirection_channel;

using namespace zul::features::redirection::test;
using RdChannel = RdChannelFixture;

constexpr std::int32_t kFileSystem = 0, kPrinter = 1, kBattery = 2;
constexpr std::int32_t kAvailable = 1, kActive = 2, kBusy = 3;

TEST_F(RdChannel, StatusUpdatesMapAndNotifyOnlyOnChange) {
  server_->send_status(kBattery, kBusy);
  server_->send_status(kBattery, kBusy);
  settle();
  EXPECT_EQ(rdc::battery_redirection_status(channel_), ZUL_FEATURE_STATUS_BUSY);
  EXPECT_EQ(battery_notifies_, 1);
  EXPECT_EQ(count(zul::log::Level::Info, "Status update for battery service received: Busy"), 2u);

  struct Case {
    std::int32_t wire;
    ZulFeatureStatus status;
  };
  for (const Case c : {Case{kAvailable, ZUL_FEATURE_STATUS_AVAILABLE}, Case{kActive, ZUL_FEATURE_STATUS_ACTIVE},
                       Case{kBusy, ZUL_FEATURE_STATUS_BUSY}, Case{0, ZUL_FEATURE_STATUS_NOT_AVAILABLE}}) {
    server_->send_status(kPrinter, c.wire);
    settle();
    EXPECT_EQ(rdc::printer_redirection_status(channel_), c.status) << c.wire;
    ZulFeatureStatus via_property = ZUL_FEATURE_STATUS_ACTIVE;
    g_object_get(channel_, "printer-redirection-status", &via_property, nullptr);
    EXPECT_EQ(via_property, c.status);
  }
  EXPECT_EQ(printer_notifies_, 4);
  EXPECT_EQ(battery_notifies_, 1);
  EXPECT_TRUE(reasons_.empty());
}

TEST_F(RdChannel, BadStatusGivesNotAvailableAndBadServiceChangesNothing) {
  // Already not-available: status 7 warns and raises nothing.
  server_->send_status(kPrinter, 7);
  settle();
  EXPECT_EQ(count(zul::log::Level::Warn, "Invalid redirection service status: 7"), 1u);
  EXPECT_EQ(printer_notifies_, 0);
  // From available, status 7 falls back to not-available with a notification.
  server_->send_status(kPrinter, kAvailable);
  server_->send_status(kPrinter, 7);
  settle();
  EXPECT_EQ(rdc::printer_redirection_status(channel_), ZUL_FEATURE_STATUS_NOT_AVAILABLE);
  EXPECT_EQ(printer_notifies_, 2);

  server_->send_status(5, kAvailable);
  server_->send_status(kFileSystem, kAvailable);
  settle();
  EXPECT_EQ(count(zul::log::Level::Warn, "Invalid redirection service: 5"), 1u);
  EXPECT_EQ(count(zul::log::Level::Info, "Status update for file system service received. Not supported, ignoring"),
            1u);
  EXPECT_EQ(rdc::printer_redirection_status(channel_), ZUL_FEATURE_STATUS_NOT_AVAILABLE);
  EXPECT_EQ(rdc::battery_redirection_status(channel_), ZUL_FEATURE_STATUS_NOT_AVAILABLE);
  EXPECT_EQ(printer_notifies_, 2);
  EXPECT_EQ(battery_notifies_, 0);
  EXPECT_TRUE(reasons_.empty());
}

TEST_F(RdChannel, StatusPropertiesAreReadOnly) {
  EXPECT_EQ(g_object_class_find_property(G_OBJECT_GET_CLASS(channel_), "printer-redirection-status")->flags &
                G_PARAM_WRITABLE,
            0);
  EXPECT_EQ(g_object_class_find_property(G_OBJECT_GET_CLASS(channel_), "battery-redirection-status")->flags &
                G_PARAM_WRITABLE,
            0);
}

TEST_F(RdChannel, JobReadyEmitsTitleIdPrinterResource) {
  server_->send_job_ready(42, "Report", "Office", "r1");
  settle();
  ASSERT_EQ(jobs_.size(), 1u);
  EXPECT_EQ(jobs_[0].title, "Report");
  EXPECT_EQ(jobs_[0].job_id, 42u);
  EXPECT_EQ(jobs_[0].printer, "Office");
  EXPECT_EQ(jobs_[0].resource, "r1");
  EXPECT_EQ(count(zul::log::Level::Debug,
                  "Received printer job ready (job id: 42, title: Report, printer: Office, resource id: r1"),
            1u);
}

TEST_F(RdChannel, UnsupportedMembersWarnOnceAndGetNoAnswer) {
  struct Case {
    std::uint32_t field;
    const char *text;
  };
  const Case cases[] = {
      {10, "Redirection msg DeviceIdResponse { request_id: 1, device_id: 2 } not supported"},
      {11, "Redirection msg AddDeviceResponse { device_id: 2, error_code: OK, error: \"\" } not supported"},
      {12, "Redirection msg RemoveDeviceResponse { device_id: 2, error_code: OK } not supported"},
      {13, "Redirection msg DeviceRemoved { device_id: 3 } not supported"},
      {20, nullptr},
      {31, "Redirection msg OpenPreferences { printer_name: \"\", job_id: 9, parent_handle: 0 } not supported"},
      {32, "Redirection msg ServerCapabilities { collect_margins: false } not supported"},
      {33, nullptr},
  };
  for (const Case &c : cases) server_->send_unsupported(c.field);
  settle();
  for (auto &r : logs_.take()) records_.push_back(r);
  std::size_t warnings = 0;
  for (const auto &r : records_) {
    if (r.target == "ZUL:redirection" && r.level == zul::log::Level::Warn &&
        r.message.starts_with("Redirection msg ") && r.message.ends_with(" not supported"))
      ++warnings;
  }
  EXPECT_EQ(warnings, std::size(cases));
  for (const Case &c : cases) {
    if (c.text != nullptr) {
      EXPECT_EQ(count(zul::log::Level::Warn, c.text), 1u) << c.text;
    }
  }
  EXPECT_EQ(count(zul::log::Level::Warn, "Redirection msg CommandRequest { device_id: 0, completion_id: 0 } not supported"),
            1u);
  // Nothing came back: a send now is the first message the server reads.
  rdc::init_printer_request(channel_);
  wait_messages(1);
  EXPECT_EQ(server_->messages().size(), 1u);
  EXPECT_EQ(server_->messages()[0].field, 30u);
  EXPECT_TRUE(reasons_.empty());
}

TEST_F(RdChannel, EmptyEnvelopeClosesWithProtocolError) {
  server_->send(std::string());
  ASSERT_TRUE(zul::testing::iterate_until([&] { return !reasons_.empty(); }));
  EXPECT_EQ(reasons_[0], ZUL_DISCONNECTION_REASON_PROTOCOL_ERROR);
  EXPECT_EQ(reasons_.size(), 1u);
}

TEST_F(RdChannel, UndecodableBodyDisconnectsAndLaterMessagesAreDropped) {
  server_->send(std::string("\x12\x09", 2));  // a length beyond the buffer
  server_->send_job_ready(1, "t", "p", "r");
  ASSERT_TRUE(zul::testing::iterate_until([&] { return !reasons_.empty(); }));
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_TRUE(jobs_.empty());
}

TEST_F(RdChannel, SendsCarryExactlyTheirMember) {
  rdc::init_printer_request(channel_);
  rdc::update_printer_configuration(channel_, std::nullopt, std::nullopt, {"B", "A", "C"});
  rdc::update_printer_configuration(channel_, std::string("host"), std::string("A"), {});
  rdc::retrieve_job_resource(channel_, "abc");
  rdc::send_battery_status_update(channel_, rdc::BatteryReading{80, 5700, 0, 2, true});
  rdc::uninit_printer_request(channel_);
  wait_messages(6);
  const auto &m = server_->messages();
  ASSERT_EQ(m.size(), 6u);
  for (const auto &r : m) EXPECT_EQ(r.error, "");
  EXPECT_EQ(m[0].field, 30u);
  EXPECT_EQ(m[1].field, 31u);
  EXPECT_EQ(m[1].machine_name, "");
  EXPECT_EQ(m[1].default_printer, "");
  EXPECT_EQ(m[1].printer_names, (std::vector<std::string>{"B", "A", "C"}));
  EXPECT_EQ(m[2].machine_name, "host");
  EXPECT_EQ(m[2].default_printer, "A");
  EXPECT_TRUE(m[2].printer_names.empty());
  EXPECT_EQ(m[3].field, 32u);
  EXPECT_EQ(m[3].resource_id, "abc");
  EXPECT_EQ(m[4].field, 40u);
  EXPECT_EQ(m[4].device_id, "internal_battery");
  EXPECT_EQ(m[4].device_name, "client");
  EXPECT_EQ(m[4].battery_percent, 80u);
  EXPECT_EQ(m[4].time_remaining_seconds, 5700u);
  EXPECT_EQ(m[4].battery_state, 2);
  EXPECT_TRUE(m[4].energy_saver_on);
  EXPECT_EQ(m[5].field, 33u);
  EXPECT_EQ(count(zul::log::Level::Info, "Sending battery status: 80%, state=Discharging, energy_saver=true"), 1u);
}

}  // namespace
