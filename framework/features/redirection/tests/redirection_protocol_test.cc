// The redirection channel's protocol: the client messages' bytes (checked
// against protoc as an independent oracle), the server messages' decoding
// rules and the names of the wire's enumerations.
#include <gtest/gtest.h>
#include <algorithm>

#include <glib.h>

#include <optional>
#include <string>
#include <vector>

#include "protocol/redirection_protocol.h"
#include "support/hex.hpp"
#include "support/oracle.hpp"
#include "support/peer_skip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

namespace proto = zul::features::redirection::protocol;

std::string hex(const std::vector<std::uint8_t> &bytes) { return zul::test::to_hex(bytes, " ", true); }

std::vector<std::uint8_t> bytes_of(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

struct EncodeCase {
  const char *name;
  proto::ClientMessage message;
  const char *bytes;
  const char *protoc_text;  // protoc --decode of the bytes
};

std::vector<EncodeCase> encode_cases() {
  std::vector<EncodeCase> cases;
  cases.push_back({"init", proto::make_pr_init_request(), "F2 01 00", "pr_init_request {\n}\n"});
  cases.push_back({"uninit", proto::make_pr_uninit_request(), "8A 02 00", "pr_uninit_request {\n}\n"});
  // No printers and no names: an empty body, no empty printer_name record.
  cases.push_back(
      {"empty configuration", proto::make(proto::ConfigurationUpdate{}), "FA 01 00", "pr_configuration_update {\n}\n"});
  cases.push_back({"configuration with two printers",
                   proto::make(proto::ConfigurationUpdate{"PDF", "host", {"PDF", "Office"}}),
                   "FA 01 18 0A 03 50 44 46 12 04 68 6F 73 74 52 03 50 44 46 52 06 4F 66 66 69 63 65",
                   "pr_configuration_update {\n  default_printer: \"PDF\"\n  machine_name: \"host\"\n"
                   "  printer_name: \"PDF\"\n  printer_name: \"Office\"\n}\n"});
  cases.push_back({"retrieve abc", proto::make(proto::RetrieveJobResource{"abc"}), "82 02 05 0A 03 61 62 63",
                   "pr_retrieve_job_resource {\n  resource_id: \"abc\"\n}\n"});
  // Fields 5 and 7 hold their defaults and are left out.
  cases.push_back({"battery 80 % discharging", proto::make(proto::BatteryStatus{80, 3600, 0, 2, false}),
                   "C2 02 21 0A 10 69 6E 74 65 72 6E 61 6C 5F 62 61 74 74 65 72 79 12 06 63 6C 69 65 6E 74 "
                   "18 50 20 90 1C 30 02",
                   "battery_status_update {\n  device_id: \"internal_battery\"\n  device_name: \"client\"\n"
                   "  battery_percent: 80\n  time_remaining_seconds: 3600\n  state: Discharging\n}\n"});
  cases.push_back({"no battery", proto::make(proto::BatteryStatus{0, 0, 0, 4, false}),
                   "C2 02 1C 0A 10 69 6E 74 65 72 6E 61 6C 5F 62 61 74 74 65 72 79 12 06 63 6C 69 65 6E 74 30 04",
                   "battery_status_update {\n  device_id: \"internal_battery\"\n  device_name: \"client\"\n"
                   "  state: NotPresent\n}\n"});
  cases.push_back({"charging with energy saver", proto::make(proto::BatteryStatus{50, 0, 1800, 1, true}),
                   "C2 02 23 0A 10 69 6E 74 65 72 6E 61 6C 5F 62 61 74 74 65 72 79 12 06 63 6C 69 65 6E 74 "
                   "18 32 28 88 0E 30 01 38 01",
                   "battery_status_update {\n  device_id: \"internal_battery\"\n  device_name: \"client\"\n"
                   "  battery_percent: 50\n  time_until_full_seconds: 1800\n  state: Charging\n"
                   "  energy_saver_on: true\n}\n"});
  return cases;
}

TEST(RedirectionProtocol, ClientMessageBytes) {
  for (const EncodeCase &c : encode_cases()) EXPECT_EQ(hex(proto::encode(c.message)), c.bytes) << c.name;
  EXPECT_TRUE(proto::encode(proto::ClientMessage{}).empty());
}

class RedirectionProtoc : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zul::test::find_program("protoc"))
      ZUL_SKIP_WITHOUT_PEER("protoc not found: install the Debian package protobuf-compiler");
  }
  static std::string run(const std::string &mode, const std::string &type, const std::string &input) {
    auto result = zul::test::run_oracle({"protoc", std::string("--proto_path=") + ZUL_CHANNEL_KIT_PROTO_DIR,
                                         "--" + mode + "=" + type, "redirection.proto"},
                                        input);
    EXPECT_TRUE(result && result->exit_status == 0) << (result ? result->err : "protoc did not start");
    return result ? result->out : std::string();
  }
};

TEST_F(RedirectionProtoc, DecodesEveryClientVectorAsWeMeantIt) {
  for (const EncodeCase &c : encode_cases()) {
    const auto bytes = proto::encode(c.message);
    const std::string text = run("decode", "zul.redirection.ClientMessage", std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(text, c.protoc_text) << c.name;
    const std::string again = run("encode", "zul.redirection.ClientMessage", text);
    EXPECT_EQ(hex(std::vector<std::uint8_t>(again.begin(), again.end())), hex(bytes)) << c.name;
  }
}

TEST_F(RedirectionProtoc, JobAnnouncementProtocWritesDecodes) {
  const std::string bytes = run("encode", "zul.redirection.ServerMessage",
                                "pr_job_ready { resource_id: \"r1\" printer_name: \"Office\" document_title: "
                                "\"Report\" job_id: 42 document_format: DOCUMENT_FORMAT_PDF }");
  auto decoded = proto::kSchema.decode_server_typed(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  ASSERT_TRUE(decoded.is_ok()) << decoded.error();
  ASSERT_EQ(proto::server_case(*decoded.value()), proto::ServerCase::PrJobReady);
  const auto *job = decoded.value()->pr_job_ready;
  EXPECT_STREQ(job->resource_id, "r1");
  EXPECT_STREQ(job->printer_name, "Office");
  EXPECT_STREQ(job->document_title, "Report");
  EXPECT_EQ(job->job_id, 42u);
  EXPECT_EQ(job->document_format, ZUL__REDIRECTION__PR__DOCUMENT_FORMAT__DOCUMENT_FORMAT_PDF);
  EXPECT_EQ(job->preferences, nullptr);
}

// Server bodies written by hand, each with the rule it shows.
TEST(RedirectionProtocol, ServerMessageDecoding) {
  {
    auto m = proto::kSchema.decode_server_typed(bytes_of({0x12, 0x04, 0x08, 0x02, 0x10, 0x01}));
    ASSERT_TRUE(m.is_ok()) << m.error();
    ASSERT_EQ(proto::server_case(*m.value()), proto::ServerCase::StatusUpdate);
    EXPECT_EQ(m.value()->status_update->redirection_service, ZUL__REDIRECTION__REDIRECTION_SERVICE__Battery);
    EXPECT_EQ(m.value()->status_update->redirection_service_status,
              ZUL__REDIRECTION__REDIRECTION_SERVICE_STATUS__Available);
  }
  {  // A status outside the enumeration keeps its number.
    auto m = proto::kSchema.decode_server_typed(bytes_of({0x12, 0x04, 0x08, 0x02, 0x10, 0x09}));
    ASSERT_TRUE(m.is_ok()) << m.error();
    EXPECT_EQ(static_cast<int>(m.value()->status_update->redirection_service_status), 9);
  }
  {  // Field 3 is no member: an envelope without one, and so is an empty body.
    auto m = proto::kSchema.decode_server_typed(bytes_of({0x18, 0x01}));
    ASSERT_TRUE(m.is_ok()) << m.error();
    EXPECT_EQ(proto::server_case(*m.value()), proto::ServerCase::None);
    auto empty = proto::kSchema.decode_server_typed({});
    ASSERT_TRUE(empty.is_ok()) << empty.error();
    EXPECT_EQ(proto::server_case(*empty.value()), proto::ServerCase::None);
  }
  {  // A document format outside the enumeration is kept; preferences absent.
    auto m = proto::kSchema.decode_server_typed(bytes_of({0xF2, 0x01, 0x02, 0x28, 0x07}));
    ASSERT_TRUE(m.is_ok()) << m.error();
    EXPECT_EQ(static_cast<int>(m.value()->pr_job_ready->document_format), 7);
    EXPECT_EQ(m.value()->pr_job_ready->preferences, nullptr);
  }
  {  // Preferences present but empty differ from absent ones.
    auto m = proto::kSchema.decode_server_typed(bytes_of({0xF2, 0x01, 0x02, 0x32, 0x00}));
    ASSERT_TRUE(m.is_ok()) << m.error();
    ASSERT_NE(m.value()->pr_job_ready->preferences, nullptr);
    EXPECT_EQ(m.value()->pr_job_ready->preferences->copies, 0u);
  }
  {  // The same member twice merges: service from the first, status from the second.
    auto m = proto::kSchema.decode_server_typed(bytes_of({0x12, 0x02, 0x08, 0x02, 0x12, 0x02, 0x10, 0x01}));
    ASSERT_TRUE(m.is_ok()) << m.error();
    EXPECT_EQ(m.value()->status_update->redirection_service, ZUL__REDIRECTION__REDIRECTION_SERVICE__Battery);
    EXPECT_EQ(m.value()->status_update->redirection_service_status,
              ZUL__REDIRECTION__REDIRECTION_SERVICE_STATUS__Available);
  }
  {  // Another member replaces the earlier one.
    auto m = proto::kSchema.decode_server_typed(bytes_of({0x12, 0x02, 0x08, 0x02, 0x0A, 0x02, 0x08, 0x05}));
    ASSERT_TRUE(m.is_ok()) << m.error();
    ASSERT_EQ(proto::server_case(*m.value()), proto::ServerCase::HandshakeStart);
    EXPECT_EQ(m.value()->handshake_start->negotiation_id, 5u);
  }
  {  // Drive requests: the last command member wins; an unknown field 3 is skipped.
    auto m = proto::kSchema.decode_server_typed(
        bytes_of({0xA2, 0x01, 0x0C, 0x08, 0x01, 0x18, 0x07, 0x2A, 0x02, 0x08, 0x04, 0x62, 0x02, 0x08, 0x09}));
    ASSERT_TRUE(m.is_ok()) << m.error();
    const auto *request = m.value()->fs_command_request;
    EXPECT_EQ(request->device_id, 1u);
    ASSERT_EQ(request->command_case, ZUL__REDIRECTION__FS__COMMAND_REQUEST__COMMAND_SET_FILE_INFORMATION_REQUEST);
    EXPECT_EQ(request->set_file_information_request->file_id, 9u);
    EXPECT_EQ(request->set_file_information_request->info, nullptr);
  }
  {  // Field 15 of a drive request is skipped; the offset is field 3 of a read.
    auto m = proto::kSchema.decode_server_typed(
        bytes_of({0xA2, 0x01, 0x0A, 0x32, 0x06, 0x08, 0x04, 0x10, 0x05, 0x18, 0x06, 0x78, 0x01}));
    ASSERT_TRUE(m.is_ok()) << m.error();
    const auto *request = m.value()->fs_command_request;
    ASSERT_EQ(request->command_case, ZUL__REDIRECTION__FS__COMMAND_REQUEST__COMMAND_READ_REQUEST);
    EXPECT_EQ(request->read_request->file_id, 4u);
    EXPECT_EQ(request->read_request->length, 5u);
    EXPECT_EQ(request->read_request->offset, 6u);
  }
}

TEST(RedirectionProtocol, MalformedServerBodiesFailWithThePath) {
  struct Bad {
    const char *name;
    std::vector<std::uint8_t> body;
  };
  const std::vector<Bad> bad = {
      {"truncated member", bytes_of({0xF2, 0x01, 0x05, 0x0A})},
      {"wire type 7", bytes_of({0x0F})},
      {"wire type 6", bytes_of({0x0E})},
      {"field number 0", bytes_of({0x02, 0x00})},
      {"title not UTF-8", bytes_of({0xF2, 0x01, 0x03, 0x1A, 0x01, 0xFF})},
      {"status with a length-delimited enum", bytes_of({0x12, 0x02, 0x0A, 0x00})},
  };
  for (const Bad &b : bad) {
    auto m = proto::kSchema.decode_server_typed(b.body);
    ASSERT_TRUE(m.is_err()) << b.name;
    EXPECT_EQ(m.error().rfind("failed to decode Protobuf message", 0), 0u) << b.name << ": " << m.error();
  }
  // Inside a member the error names the envelope and its one-of.
  auto inside = proto::kSchema.decode_server_typed(bytes_of({0xF2, 0x01, 0x03, 0x1A, 0x01, 0xFF}));
  ASSERT_TRUE(inside.is_err());
  EXPECT_NE(inside.error().find("ServerMessage.msg"), std::string::npos) << inside.error();
}

TEST(RedirectionProtocol, EnumerationNames) {
  EXPECT_EQ(proto::error_code_from_str_name("DEVICE_NAME_ALREADY_EXISTS"), std::optional<std::int32_t>(7));
  EXPECT_EQ(proto::error_code_from_str_name("OK"), std::optional<std::int32_t>(0));
  EXPECT_EQ(proto::error_code_from_str_name("DeviceNameAlreadyExists"), std::nullopt);
  EXPECT_EQ(proto::error_code_from_str_name(std::string_view("OK\0X", 4)), std::nullopt);
  EXPECT_EQ(proto::error_code_from_str_name(""), std::nullopt);
  EXPECT_EQ(proto::error_code_name(7), std::optional<std::string_view>("DeviceNameAlreadyExists"));
  EXPECT_EQ(proto::error_code_name(10), std::nullopt);
  EXPECT_EQ(proto::enum_text(proto::service_status_name(9), 9), "9");
  EXPECT_EQ(proto::enum_text(proto::service_status_name(3), 3), "Busy");
  EXPECT_EQ(proto::enum_text(proto::redirection_service_name(2), 2), "Battery");
  EXPECT_EQ(proto::enum_text(proto::battery_state_name(4), 4), "NotPresent");
  EXPECT_EQ(proto::enum_text(proto::battery_state_name(-1), -1), "-1");
  EXPECT_STREQ(proto::server_case_name(proto::ServerCase::PrPaperMarginsRequest), "PrPaperMarginsRequest");
  EXPECT_STREQ(proto::case_name(proto::Case::BatteryStatusUpdate), "BatteryStatusUpdate");
}

// The record names follow the .proto: the service, status and battery names
// are its value names, and every error code has a record name, so a value
// added to the schema shows in the records by name, not as a number.
TEST(RedirectionProtocol, EveryWireValueHasItsRecordName) {
  struct Enumeration {
    const ProtobufCEnumDescriptor *descriptor;
    std::optional<std::string_view> (*name)(std::int32_t) noexcept;
    bool names_are_the_schemas;
  };
  const Enumeration enumerations[] = {
      {&zul__redirection__redirection_service__descriptor, proto::redirection_service_name, true},
      {&zul__redirection__redirection_service_status__descriptor, proto::service_status_name, true},
      {&zul__redirection__battery__battery_state__descriptor, proto::battery_state_name, true},
      {&zul__redirection__error_code__descriptor, proto::error_code_name, false},
  };
  for (const Enumeration &e : enumerations) {
    std::int32_t highest = 0;
    for (unsigned i = 0; i < e.descriptor->n_values; ++i) {
      const ProtobufCEnumValue &v = e.descriptor->values[i];
      highest = std::max(highest, v.value);
      const auto name = e.name(v.value);
      ASSERT_TRUE(name.has_value()) << e.descriptor->name << " " << v.name;
      if (e.names_are_the_schemas) {
        EXPECT_EQ(*name, v.name) << e.descriptor->name;
      }
    }
    // Just past the schema, and below it, a peer's number has no name.
    EXPECT_EQ(e.name(highest + 1), std::nullopt) << e.descriptor->name;
    EXPECT_EQ(e.name(-1), std::nullopt) << e.descriptor->name;
  }
}

// The fuzz target's seeds replay here too, so its properties hold in every
// test run, not only in the sanitizer stage.
TEST(RedirectionProtocol, FuzzSeedsReplay) {
  const std::string dir = std::string(ZUL_CHANNEL_KIT_CORPUS) + "/protocol";
  GDir *handle = g_dir_open(dir.c_str(), 0, nullptr);
  ASSERT_NE(handle, nullptr) << dir;
  int seeds = 0;
  while (const char *name = g_dir_read_name(handle)) {
    gchar *path = g_build_filename(dir.c_str(), name, nullptr);
    gchar *contents = nullptr;
    gsize length = 0;
    ASSERT_TRUE(g_file_get_contents(path, &contents, &length, nullptr)) << path;
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(contents), length), 0) << name;
    g_free(contents);
    g_free(path);
    ++seeds;
  }
  g_dir_close(handle);
  EXPECT_GT(seeds, 20);
}

}  // namespace
