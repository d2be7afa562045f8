// The "usb" channel's envelopes: client bytes checked against protoc's
// decoding (Debian protobuf-compiler; skipped without it), server decoding
// rules (patterns of -1, flags, bodies without a member, unknown fields,
// broken bodies).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/usb_protocol.h"
#include "support/hex.hpp"
#include "support/oracle.hpp"
#include "support/peer_skip.hpp"

namespace {

namespace up = zul::features::usb::protocol;
using Bytes = std::vector<std::uint8_t>;

// Has protoc decode the bytes, given on its standard input, as the named zul.usb message and
// returns its text form. A failure comes back as text too, with protoc's own error output, so the
// caller's comparison fails and shows the reason.
std::string usb_proto_decode_with_protoc(const std::string &type, const Bytes &bytes) {
  auto r = zul::test::run_oracle({"protoc", "--proto_path=" ZUL_CHANNEL_KIT_PROTO_DIR, "--decode=zul.usb." + type, "usb.proto"},
                                 std::string(bytes.begin(), bytes.end()));
  if (!r || r->exit_status != 0) return "<protoc failed: " + (r ? r->err : std::string("not started")) + ">";
  return r->out;
}

TEST(UsbProtocol, ClientBytes) {
  // 0x22 is field 4 with a length (4 << 3 | 2), 02 the length of the body, then 08 07 is field 1
  // as a varint with value 7.
  EXPECT_EQ(zul::test::to_hex(up::encode(up::RemoveVirtualDevice{7}), " "), "22 02 08 07");
  // An id of 0 is the default and is left out, but the member's tag and its zero length are still
  // written: they alone tell the peer which member was sent.
  EXPECT_EQ(zul::test::to_hex(up::encode(up::DataPacket{0})), "1200");
  EXPECT_EQ(zul::test::to_hex(up::encode(up::RemoveVirtualDevice{0})), "2200");
  // Negative ids take ten bytes.
  EXPECT_EQ(up::encode(up::DataPacket{-1}).size(), 2u + 1 + 10);
  zul::features::usb::UsbDeviceInfo info{"Cam", 14, 1, 0, 1133, 0, true, true};
  // The vendor id takes two varint bytes: 1133 is 0x46d, whose low seven bits 6d become ed with
  // the continuation bit, and the remaining 8 follows as 08. The two flags in info have no place
  // in the request.
  const Bytes add = up::encode(up::add_request_for(3, info));
  // Field 1 = 3, 2 = "Cam", 3 = 1133, 5 = 14, 6 = 1; zeros are not written.
  EXPECT_EQ(zul::test::to_hex(add, " "), "1a 0e 08 03 12 03 43 61 6d 18 ed 08 28 0e 30 01");
}

TEST(UsbProtocol, ClientBytesAgainstProtoc) {
  if (!zul::test::find_program("protoc")) ZUL_SKIP_WITHOUT_PEER("protoc (protobuf-compiler) is not installed");
  zul::features::usb::UsbDeviceInfo info{"Cam", 14, 1, 0, 1133, 0, true, false};
  struct Row {
    up::ClientMessage message;
    std::string want;
  };
  for (const Row &r : {Row{up::add_request_for(3, info),
                           "add_virtual_device_request {\n  id: 3\n  device_name: \"Cam\"\n  vendor_id: 1133\n"
                           "  base_class: 14\n  sub_class: 1\n}\n"},
                       Row{up::RemoveVirtualDevice{7}, "remove_virtual_device {\n  id: 7\n}\n"},
                       Row{up::DataPacket{-1}, "data_packet {\n  id: -1\n}\n"},
                       Row{up::DataPacket{0}, "data_packet {\n}\n"}}) {
    // protoc prints just the fields that are present, so the text also proves that zeros were left
    // out: the last row has an empty body.
    EXPECT_EQ(usb_proto_decode_with_protoc("ClientMessage", up::encode(r.message)), r.want);
  }
  // The server side's encoder too: an entry of "any" numbers reads -1.
  const Bytes list = up::encode_server(up::ServerMessage{up::Allowlist{{{"Any", 0xffffffffu, 3, 0xffffffffu, 0x46d, 0xffffffffu,
                                                                  true, false}}}});
  // 0xffffffff prints as -1 because these fields are signed, and 0x46d prints as 1133. skip_reset
  // is false and so missing from the text.
  EXPECT_EQ(usb_proto_decode_with_protoc("ServerMessage", list),
            "allowlist {\n  device_info {\n    name: \"Any\"\n    base_class: -1\n    sub_class: 3\n    protocol: -1\n"
            "    vendor_id: 1133\n    product_id: -1\n    supports_automatic_share: 1\n  }\n}\n");
}

// The decoded C structure belongs to d, so it is converted to a value before d goes out of scope.
// A body that does not decode records a failure and yields NoMember, and no structure is read.
up::ServerMessage usb_proto_server(const Bytes &body) {
  auto d = up::kSchema.decode_server(body);
  EXPECT_TRUE(d.is_ok()) << (d.is_ok() ? "" : d.error());
  if (!d.is_ok()) return up::NoMember{};
  return up::server_message_from(*reinterpret_cast<const up::ServerMessageC *>(d.value().get()));
}

TEST(UsbProtocol, ServerDecoding) {
  // An entry with vendor id -1 and non-zero flags.
  zul::features::usb::UsbDeviceInfo any{"", 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, true, true};
  // The second entry is all defaults, so it has no field worth writing; it must still arrive as an
  // entry of its own.
  auto m = usb_proto_server(up::encode_server(up::ServerMessage{up::Allowlist{{any, {}}}}));
  ASSERT_TRUE(std::holds_alternative<up::Allowlist>(m));
  ASSERT_EQ(std::get<up::Allowlist>(m).entries.size(), 2u);
  EXPECT_EQ(std::get<up::Allowlist>(m).entries[0], any);
  EXPECT_EQ(std::get<up::Allowlist>(m).entries[1], zul::features::usb::UsbDeviceInfo{});
  // A flag of 2 is true as well: hand-written DeviceInfo {7: 2, 8: 0}.
  m = usb_proto_server(*zul::test::from_hex("12060a0438024000"));
  ASSERT_TRUE(std::holds_alternative<up::Allowlist>(m));
  // The bytes read: 12 06 is the allow-list, 0a 04 one entry of four bytes, 38 02 field 7 = 2, 40
  // 00 field 8 = 0.
  EXPECT_TRUE(std::get<up::Allowlist>(m).entries.at(0).supports_automatic_share);
  EXPECT_FALSE(std::get<up::Allowlist>(m).entries.at(0).skip_reset);
  // An empty allow-list is an allow-list.
  m = usb_proto_server(*zul::test::from_hex("1200"));
  ASSERT_TRUE(std::holds_alternative<up::Allowlist>(m));
  EXPECT_TRUE(std::get<up::Allowlist>(m).entries.empty());

  m = usb_proto_server(up::encode_server(up::ServerMessage{up::AddVirtualDeviceResponse{3, -5, "no"}}));
  EXPECT_EQ(std::get<up::AddVirtualDeviceResponse>(m).result, -5);
  EXPECT_EQ(std::get<up::AddVirtualDeviceResponse>(m).error, "no");
  m = usb_proto_server(up::encode_server(up::ServerMessage{up::RemoveVirtualDeviceResponse{4, 0, ""}}));
  EXPECT_EQ(std::get<up::RemoveVirtualDeviceResponse>(m).id, 4);
  m = usb_proto_server(up::encode_server(up::ServerMessage{up::HandshakeStart{1ull << 40}}));
  // 1 << 40 does not fit in 32 bits, so a narrowing between encoder and decoder would show here.
  EXPECT_EQ(std::get<up::HandshakeStart>(m).negotiation_id, 1ull << 40);
  // No member: empty body, and a field above 5 alone.
  EXPECT_TRUE(std::holds_alternative<up::NoMember>(usb_proto_server({})));
  // 30 01 is field 6 as a varint of 1. It is skipped without an error, so the decode succeeds with
  // no member set.
  EXPECT_TRUE(std::holds_alternative<up::NoMember>(usb_proto_server(*zul::test::from_hex("3001"))));
  // Broken bodies do not decode.
  for (const char *hex : {"12", "1205", "12050a030a01ff", "0a"})
    EXPECT_FALSE(up::kSchema.decode_server(*zul::test::from_hex(hex)).is_ok()) << hex;
}

}  // namespace
