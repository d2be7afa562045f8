// The display protocol: the worked byte vectors, decoding rules and errors,
// debug texts and text names, and agreement with protoc as an independent
// codec of the same schema.
#include <gtest/gtest.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <malloc.h>

#include <set>
#include <string>
#include <vector>

#include "protocol/layout_conversion.h"
#include "protocol/protocol.h"
#include "support.h"
#include "support/heap_in_use.hpp"
#include "support/protoc.hpp"

namespace proto = zul::display::protocol;
using zul::display::test::hex;
using zul::display::test::to_hex;

namespace {

// ---- client messages built as the senders build them ----------------------

struct Client {
  Zul__Display__ClientMessage msg = ZUL__DISPLAY__CLIENT_MESSAGE__INIT;
  Zul__Display__Ready ready = ZUL__DISPLAY__READY__INIT;
  Zul__Display__Ack ack = ZUL__DISPLAY__ACK__INIT;
  Zul__Display__TileAck tile_ack = ZUL__DISPLAY__TILE_ACK__INIT;
  Zul__Display__Pause pause = ZUL__DISPLAY__PAUSE__INIT;
  Zul__Display__Resume resume = ZUL__DISPLAY__RESUME__INIT;
  Zul__Display__Pong pong = ZUL__DISPLAY__PONG__INIT;
  Zul__Display__StartService start_service = ZUL__DISPLAY__START_SERVICE__INIT;
  Zul__Display__StopService stop_service = ZUL__DISPLAY__STOP_SERVICE__INIT;
  Zul__Display__DisplayLayoutRequest layout_request = ZUL__DISPLAY__DISPLAY_LAYOUT_REQUEST__INIT;
  Zul__Display__SeamlessCommand seamless_command = ZUL__DISPLAY__SEAMLESS_COMMAND__INIT;
  Zul__Display__WindowDataRectangle window_rect = ZUL__DISPLAY__WINDOW_DATA_RECTANGLE__INIT;
  Zul__Display__Settings settings = ZUL__DISPLAY__SETTINGS__INIT;
  Zul__Display__ScreenshotRequest screenshot_request = ZUL__DISPLAY__SCREENSHOT_REQUEST__INIT;
  Zul__Display__WorkareaLayoutRequest workarea = ZUL__DISPLAY__WORKAREA_LAYOUT_REQUEST__INIT;
  Zul__Display__ClientCodecs client_codecs = ZUL__DISPLAY__CLIENT_CODECS__INIT;
};

using Builder = void (*)(Client &);

struct EncodeCase {
  const char *name;
  Builder build;
  const char *bytes;
  const char *protoc_text;  // protoc --decode of the bytes
};

const EncodeCase kEncodeCases[] = {
    {"ready", [](Client &c) {
       c.ready.negotiation_id = 5;
       c.msg.msg_case = ZUL__DISPLAY__CLIENT_MESSAGE__MSG_READY;
       c.msg.ready = &c.ready;
     }, "F2 01 02 08 05", "ready {\n  negotiation_id: 5\n}\n"},
    {"ack", [](Client &c) {
       c.ack.index = 7;
       c.ack.processing_time = 3;
       c.msg.msg_case = ZUL__DISPLAY__CLIENT_MESSAGE__MSG_ACK;
       c.msg.ack = &c.ack;
     }, "C2 02 04 08 07 50 03", "ack {\n  index: 7\n  processing_time: 3\n}\n"},
    {"ack_reset", [](Client &c) {
       c.msg.msg_case = ZUL__DISPLAY__CLIENT_MESSAGE__MSG_ACK;
       c.msg.ack = &c.ack;
     }, "C2 02 00", "ack {\n}\n"},
    {"tile_ack", [](Client &c) {
       c.tile_ack.codec_frame_id = 1;
       c.tile_ack.stream_id = 2;
       c.tile_ack.negative = true;
       c.msg.msg_case = ZUL__DISPLAY__CLIENT_MESSAGE__MSG_TILE_ACK;
       c.msg.tile_ack = &c.tile_ack;
     }, "CA 02 07 08 01 50 02 A0 01 01", "tile_ack {\n  codec_frame_id: 1\n  stream_id: 2\n  negative: true\n}\n"},
    {"pause", [](Client &c) {
       c.pause.head_name = const_cast<char *>("");
       c.msg.msg_case = ZUL__DISPLAY__CLIENT_MESSAGE__MSG_PAUSE;
       c.msg.pause = &c.pause;
     }, "B2 04 00", "pause {\n}\n"},
    {"resume", [](Client &c) {
       c.resume.head_name = const_cast<char *>("");
       c.msg.msg_case = ZUL__DISPLAY__CLIENT_MESSAGE__MSG_RESUME;
       c.msg.resume = &c.resume;
     }, "BA 04 00", "resume {\n}\n"},
    {"pong", [](Client &c) {
       c.pong.ping_timestamp = -1;
       c.msg.msg_case = ZUL__DISPLAY__CLIENT_MESSAGE__MSG_PONG;
       c.msg.pong = &c.pong;
     }, "E2 03 0B 08 FF FF FF FF FF FF FF FF FF 01", "pong {\n  ping_timestamp: -1\n}\n"},
    {"start_window_tracking", [](Client &c) {
       c.start_service.service = ZUL__DISPLAY__DISPLAY_SERVICE__WINDOW_TRACKING;
       c.msg.msg_case = ZUL__DISPLAY__CLIENT_MESSAGE__MSG_START_SERVICE;
       c.msg.start_service = &c.start_service;
     }, "D2 05 00", "start_service {\n}\n"},
    {"stop_screenshot", [](Client &c) {
       c.stop_service.service = ZUL__DISPLAY__DISPLAY_SERVICE__SCREENSHOT;
       c.msg.msg_case = ZUL__DISPLAY__CLIENT_MESSAGE__MSG_STOP_SERVICE;
       c.msg.stop_service = &c.stop_service;
     }, "DA 05 02 08 01", "stop_service {\n  service: SCREENSHOT\n}\n"},
    {"empty_layout_request", [](Client &c) {
       c.msg.msg_case = ZUL__DISPLAY__CLIENT_MESSAGE__MSG_DISPLAY_LAYOUT_REQUEST;
       c.msg.display_layout_request = &c.layout_request;
     }, "A2 01 00", "display_layout_request {\n}\n"},
    {"set_foreground_without_rect", [](Client &c) {
       c.seamless_command.command = ZUL__DISPLAY__SEAMLESS_COMMAND__COMMAND__WINDOW_SETFOREGROUND;
       c.seamless_command.window_id = 9;
       c.msg.msg_case = ZUL__DISPLAY__CLIENT_MESSAGE__MSG_SEAMLESS_COMMAND;
       c.msg.seamless_command = &c.seamless_command;
     }, "82 05 02 10 09", "seamless_command {\n  window_id: 9\n}\n"},
    {"window_rect_negative_x", [](Client &c) {
       c.window_rect.x = -8;
       c.window_rect.width = 100;
       c.seamless_command.command = ZUL__DISPLAY__SEAMLESS_COMMAND__COMMAND__WINDOW_RECT;
       c.seamless_command.window_id = 1;
       c.seamless_command.window_rect = &c.window_rect;
       c.msg.msg_case = ZUL__DISPLAY__CLIENT_MESSAGE__MSG_SEAMLESS_COMMAND;
       c.msg.seamless_command = &c.seamless_command;
     }, "82 05 13 08 05 10 01 1A 0D 08 F8 FF FF FF FF FF FF FF FF 01 18 64",
     "seamless_command {\n  command: WINDOW_RECT\n  window_id: 1\n  window_rect {\n    x: -8\n    width: 100\n  }\n}\n"},
    {"settings", [](Client &c) {
       c.settings.min_quality = 30;
       c.settings.max_quality = 90;
       c.settings.enable_qu = 2;
       c.msg.msg_case = ZUL__DISPLAY__CLIENT_MESSAGE__MSG_SETTINGS;
       c.msg.settings = &c.settings;
     }, "92 03 06 08 1E 10 5A 18 02", "settings {\n  min_quality: 30\n  max_quality: 90\n  enable_qu: 2\n}\n"},
    {"screenshot_jpeg", [](Client &c) {
       c.screenshot_request.format = ZUL__DISPLAY__SCREENSHOT_REQUEST__SCREENSHOT_FORMAT__JPEG;
       c.msg.msg_case = ZUL__DISPLAY__CLIENT_MESSAGE__MSG_SCREENSHOT_REQUEST;
       c.msg.screenshot_request = &c.screenshot_request;
     }, "AA 01 02 08 01", "screenshot_request {\n  format: JPEG\n}\n"},
    {"no_case", [](Client &) {}, "", ""},
};

class Encode : public testing::TestWithParam<EncodeCase> {};

TEST_P(Encode, WorkedBytes) {
  Client c;
  GetParam().build(c);
  const auto bytes = proto::encode(c.msg);
  EXPECT_EQ(to_hex(bytes), to_hex(hex(GetParam().bytes)));
  EXPECT_EQ(proto::encoded_length(c.msg), bytes.size());
}

INSTANTIATE_TEST_SUITE_P(Display, Encode, testing::ValuesIn(kEncodeCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- decoding ---------------------------------------------------------------

proto::OwnedServerMessage decode_ok(const std::vector<std::uint8_t> &bytes) {
  auto r = proto::decode_server_message(bytes);
  EXPECT_TRUE(r.is_ok()) << (r.is_err() ? r.error() : "");
  return r.is_ok() ? std::move(r).value() : nullptr;
}

std::string decode_error(const std::vector<std::uint8_t> &bytes) {
  auto r = proto::decode_server_message(bytes);
  EXPECT_TRUE(r.is_err());
  return r.is_err() ? r.error() : "";
}

TEST(DisplayDecode, WorkedServerBodies) {
  auto m = decode_ok(hex("0A 03 08 AC 02"));
  ASSERT_EQ(m->msg_case, ZUL__DISPLAY__SERVER_MESSAGE__MSG_HANDSHAKE_START);
  EXPECT_EQ(m->handshake_start->negotiation_id, 300u);
  m = decode_ok(hex("FA 01 02 08 03"));
  ASSERT_EQ(m->msg_case, ZUL__DISPLAY__SERVER_MESSAGE__MSG_STREAM_END);
  EXPECT_EQ(m->stream_end->stream_id, 3u);
  m = decode_ok(hex("E2 03 03 08 E8 07"));
  ASSERT_EQ(m->msg_case, ZUL__DISPLAY__SERVER_MESSAGE__MSG_PING);
  EXPECT_EQ(m->ping->ping_timestamp, 1000);
}

TEST(DisplayDecode, LongerKeyAndLengthFormsDecodeLikeTheShortest) {
  // StreamEnd (case 31) with stream id 3: key FA 01 and length 02 padded
  // with continuation bytes up to the 10 bytes protobuf allows.
  for (const char *body : {"FA 81 80 80 80 00 02 08 03", "FA 01 82 80 80 80 80 00 08 03",
                           "FA 81 80 80 80 80 80 80 80 00 82 80 80 80 80 80 80 80 80 00 08 03"}) {
    auto m = decode_ok(hex(body));
    ASSERT_TRUE(m) << body;
    ASSERT_EQ(m->msg_case, ZUL__DISPLAY__SERVER_MESSAGE__MSG_STREAM_END) << body;
    EXPECT_EQ(m->stream_end->stream_id, 3u) << body;
  }
}

TEST(DisplayDecode, EmptyAndUnknownCasesGiveNoCase) {
  EXPECT_EQ(decode_ok({})->msg_case, ZUL__DISPLAY__SERVER_MESSAGE__MSG__NOT_SET);
  // Case 95 as a message, as a varint and as a fixed 32-bit value: skipped.
  for (const char *body : {"FA 05 00", "FA 05 02 08 01", "F8 05 07", "FD 05 01 02 03 04"}) {
    auto m = decode_ok(hex(body));
    ASSERT_TRUE(m) << body;
    EXPECT_EQ(m->msg_case, ZUL__DISPLAY__SERVER_MESSAGE__MSG__NOT_SET) << body;
    EXPECT_EQ(proto::debug_text(*m), "ServerMessage { msg: None }");
  }
  // An unknown case after a known one leaves the known one.
  auto m = decode_ok(hex("FA 01 02 08 03 FA 05 00"));
  EXPECT_EQ(m->msg_case, ZUL__DISPLAY__SERVER_MESSAGE__MSG_STREAM_END);
}

TEST(DisplayDecode, LaterCaseReplacesSameCaseMerges) {
  // StreamStart (30) then StreamEnd (31): the StreamEnd is held.
  auto m = decode_ok(hex("F2 01 02 08 01 FA 01 02 08 03"));
  ASSERT_EQ(m->msg_case, ZUL__DISPLAY__SERVER_MESSAGE__MSG_STREAM_END);
  EXPECT_EQ(m->stream_end->stream_id, 3u);
  // TileUpdate (40) twice: one update with both occurrences' lists joined,
  // the later scalar winning.
  // first: frame_index 1, clip (x 1), unit (offset 0 size 4)
  // second: frame_index 2, clip (x 2), unit (offset 4 size 4)
  m = decode_ok(hex("C2 02 0C 08 01 F2 01 02 08 01 92 03 02 10 04"
                    "C2 02 0E 08 02 F2 01 02 08 02 92 03 04 08 04 10 04"));
  ASSERT_EQ(m->msg_case, ZUL__DISPLAY__SERVER_MESSAGE__MSG_TILE_UPDATE);
  const auto &t = *m->tile_update;
  EXPECT_EQ(t.frame_index, 2u);
  ASSERT_EQ(t.n_clip_region, 2u);
  EXPECT_EQ(t.clip_region[0]->x, 1u);
  EXPECT_EQ(t.clip_region[1]->x, 2u);
  ASSERT_EQ(t.n_tile_units, 2u);
  EXPECT_EQ(t.tile_units[0]->size, 4u);
  EXPECT_EQ(t.tile_units[1]->offset, 4u);
}

TEST(DisplayDecode, ScalarRules) {
  // origin_layer 7 is kept and shown as the number.
  auto m = decode_ok(hex("C2 02 02 18 07"));
  EXPECT_EQ(m->tile_update->origin_layer, 7);
  EXPECT_NE(proto::debug_text(*m).find("origin_layer: 7,"), std::string::npos) << proto::debug_text(*m);
  // A uint32 carrying 2^32 + 5 reads as 5 (StreamEnd.stream_id).
  m = decode_ok(hex("FA 01 06 08 85 80 80 80 10"));
  EXPECT_EQ(m->stream_end->stream_id, 5u);
  // Any non-zero varint is true (TileUpdate.video_recovery = 2).
  m = decode_ok(hex("C2 02 02 60 02"));
  EXPECT_TRUE(m->tile_update->video_recovery);
  // A scalar that occurs twice keeps the last value.
  m = decode_ok(hex("FA 01 04 08 01 08 09"));
  EXPECT_EQ(m->stream_end->stream_id, 9u);
  // A singular message field that occurs twice merges (rect x then rect y).
  m = decode_ok(hex("C2 02 0A A2 01 02 08 05 A2 01 02 10 06"));
  ASSERT_TRUE(m->tile_update->rect);
  EXPECT_EQ(m->tile_update->rect->x, 5u);
  EXPECT_EQ(m->tile_update->rect->y, 6u);
  // ... also inside a case that occurs twice.
  m = decode_ok(hex("C2 02 05 A2 01 02 08 05 C2 02 05 A2 01 02 10 06"));
  ASSERT_TRUE(m->tile_update->rect);
  EXPECT_EQ(m->tile_update->rect->x, 5u);
  EXPECT_EQ(m->tile_update->rect->y, 6u);
  // SeamlessData windows under field 1 (unknown) are skipped.
  m = decode_ok(hex("82 05 04 0A 02 08 01"));
  ASSERT_EQ(m->msg_case, ZUL__DISPLAY__SERVER_MESSAGE__MSG_SEAMLESS_DATA);
  EXPECT_EQ(m->seamless_data->n_windows, 0u);
}

TEST(DisplayDecode, ManyOccurrencesOfOneFieldMergeInOnePass) {
  // 100000 occurrences of TileUpdate.rect, each setting x to its index: the
  // merged rect holds the last x. (A merge that rescans per occurrence would
  // take minutes here.)
  std::vector<std::uint8_t> inner;
  for (std::uint32_t i = 1; i <= 100000; ++i) {
    std::vector<std::uint8_t> rect{0x08};
    for (std::uint32_t v = i; ; v >>= 7) {
      rect.push_back(static_cast<std::uint8_t>((v & 0x7F) | (v > 0x7F ? 0x80 : 0)));
      if (v <= 0x7F) break;
    }
    inner.insert(inner.end(), {0xA2, 0x01, static_cast<std::uint8_t>(rect.size())});
    inner.insert(inner.end(), rect.begin(), rect.end());
  }
  std::vector<std::uint8_t> body{0xC2, 0x02};
  for (std::size_t n = inner.size(); ; n >>= 7) {
    body.push_back(static_cast<std::uint8_t>((n & 0x7F) | (n > 0x7F ? 0x80 : 0)));
    if (n <= 0x7F) break;
  }
  body.insert(body.end(), inner.begin(), inner.end());
  auto m = decode_ok(body);
  ASSERT_TRUE(m && m->tile_update && m->tile_update->rect);
  EXPECT_EQ(m->tile_update->rect->x, 100000u);
}

struct ErrorCase {
  const char *name;
  const char *bytes;
  const char *error;
};

const ErrorCase kErrorCases[] = {
    // TileUpdate.rect (20) sent with wire type 0.
    {"rect_as_varint", "C2 02 03 A0 01 05",
     "failed to decode Protobuf message: TileUpdate.rect: ServerMessage.msg: invalid wire type: Varint (expected "
     "LengthDelimited)"},
    // A known case with wire type 0.
    {"case_as_varint", "08 01",
     "failed to decode Protobuf message: ServerMessage.msg: invalid wire type: Varint (expected LengthDelimited)"},
    // TileUnit.offset sent as a length-delimited field.
    {"tile_unit_offset", "C2 02 05 92 03 02 0A 00",
     "failed to decode Protobuf message: TileUnit.offset: TileUpdate.tile_units: ServerMessage.msg: invalid wire "
     "type: LengthDelimited (expected Varint)"},
    // A length running past the body.
    {"length_past_end", "0A 05 08 01", "failed to decode Protobuf message: ServerMessage.msg: buffer underflow"},
    // A body ending inside a varint.
    {"truncated_varint", "0A 02 08 80", "failed to decode Protobuf message: HandshakeStart.negotiation_id: "
                                        "ServerMessage.msg: buffer underflow"},
    {"field_zero", "00 01", "failed to decode Protobuf message: invalid tag value: 0"},
    {"key_above_32_bits", "80 80 80 80 10", "failed to decode Protobuf message: invalid key value: 4294967296"},
    {"wire_type_six", "0E", "failed to decode Protobuf message: invalid wire type value: 6"},
    // Invalid UTF-8 in a head name (DisplayLayout, case 20).
    {"head_name_not_utf8", "A2 01 06 52 04 12 02 C3 28",
     "failed to decode Protobuf message: DisplayHead.name: DisplayLayout.display_heads: ServerMessage.msg: invalid "
     "string value: data is not UTF-8 encoded"},
    // Invalid UTF-8 in a codec capability name (ServerCodecs, case 10).
    {"capability_not_utf8", "52 09 0A 07 0A 01 61 52 02 FF 61",
     "failed to decode Protobuf message: Codec.capabilities: ServerCodecs.codecs: ServerMessage.msg: invalid string "
     "value: data is not UTF-8 encoded"},
};

class DecodeError : public testing::TestWithParam<ErrorCase> {};

TEST_P(DecodeError, RejectsWholeMessageNamingThePath) { EXPECT_EQ(decode_error(hex(GetParam().bytes)), GetParam().error); }

INSTANTIATE_TEST_SUITE_P(Display, DecodeError, testing::ValuesIn(kErrorCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- debug texts, clearing and text names ------------------------------------

TEST(DisplayDebugText, MessagesEnumerationsAndChoices) {
  auto m = decode_ok(hex("F2 01 07 08 04 50 07 A0 01 01"));
  EXPECT_EQ(proto::debug_text(*m), "ServerMessage { msg: Some(StreamStart(StreamStart { stream_id: 4, codec_id: 7, layer: Tiles })) }");
  m = decode_ok(hex("C2 02 09 18 01 A2 01 04 08 01 18 02"));
  EXPECT_EQ(proto::debug_text(*m),
            "ServerMessage { msg: Some(TileUpdate(TileUpdate { frame_index: 0, codec_frame_id: 0, origin_layer: Frame, "
            "stream_id: 0, send_timestamp: 0, video_recovery: false, grab_timestamp: 0, rect: Some(Rect { x: 1, y: 0, "
            "width: 2, height: 0 }), clip_region: [], tile_units: [] })) }");
  Client c;
  c.pause.head_name = const_cast<char *>("left \"one\"");
  c.msg.msg_case = ZUL__DISPLAY__CLIENT_MESSAGE__MSG_PAUSE;
  c.msg.pause = &c.pause;
  EXPECT_EQ(proto::debug_text(c.msg), "ClientMessage { msg: Some(Pause(Pause { head_name: \"left \\\"one\\\"\" })) }");
}

TEST(DisplayDebugText, WindowRecordsStateAndUpdateBits) {
  // windows { state 13, update 192 } and { state 7 }
  auto m = decode_ok(hex("82 05 0B 12 05 18 0D 20 C0 01 12 02 18 07"));
  ASSERT_EQ(m->seamless_data->n_windows, 2u);
  EXPECT_EQ(m->seamless_data->windows[0]->update, 192);
  const std::string text = proto::debug_text(*m);
  EXPECT_NE(text.find("state: WindowdataStateDestroyed, update: 192,"), std::string::npos) << text;
  EXPECT_NE(text.find("state: 7, update: WindowdataUpdateNone,"), std::string::npos) << text;
}

TEST(DisplayClear, ResetsEveryField) {
  Client c;
  c.tile_ack.codec_frame_id = 4;
  c.tile_ack.negative = true;
  proto::clear(c.tile_ack.base);
  EXPECT_EQ(c.tile_ack.codec_frame_id, 0u);
  EXPECT_FALSE(c.tile_ack.negative);
  c.msg.msg_case = ZUL__DISPLAY__CLIENT_MESSAGE__MSG_TILE_ACK;
  c.msg.tile_ack = &c.tile_ack;
  proto::clear(c.msg.base);
  EXPECT_EQ(c.msg.msg_case, ZUL__DISPLAY__CLIENT_MESSAGE__MSG__NOT_SET);
  EXPECT_TRUE(proto::encode(c.msg).empty());

  auto m = decode_ok(hex("C2 02 05 92 03 02 08 01"));
  proto::clear(m);
  EXPECT_EQ(m->msg_case, ZUL__DISPLAY__SERVER_MESSAGE__MSG__NOT_SET);
}

TEST(DisplayTextNames, ExactLookup) {
  EXPECT_EQ(proto::seamless_command_from_text_name("WINDOW_CLOSE"), 2);
  EXPECT_EQ(proto::seamless_command_from_text_name("window_close"), std::nullopt);
  EXPECT_EQ(proto::seamless_command_from_text_name("WINDOW_CLOSE "), std::nullopt);
  EXPECT_EQ(proto::seamless_server_command_from_text_name("SERVER_WINDOW_FLASH"), 20);
  EXPECT_EQ(proto::seamless_server_command_from_text_name("SERVER_WINDOW_RESTORE"), 13);
  EXPECT_EQ(proto::window_data_update_from_text_name("WINDOWDATA_UPDATE_CLIP_AREA"), 1024);
  EXPECT_EQ(proto::window_data_update_from_text_name("WINDOWDATA_UPDATE_NONE"), 0);
  EXPECT_EQ(proto::window_data_attributes_from_text_name("WINDOWDATA_ATTRIBUTE_DISABLED"), 128);
  EXPECT_EQ(proto::window_data_attributes_from_text_name("WINDOWDATA_UPDATE_TITLE"), std::nullopt);
  EXPECT_EQ(proto::window_data_attributes_from_text_name(std::string_view("WINDOWDATA_ATTRIBUTE_NONE\0", 26)),
            std::nullopt);
}

// ---- received layouts into the model ------------------------------------------

TEST(DisplayLayoutConversion, ReceivedHeads) {
  // heads: {name "B", rect 10,0,5,5, primary, dpi 96}, {name "A", no rect, dpi 0}
  auto m = decode_ok(hex("A2 01 18 52 0F 12 01 42 52 06 08 0A 18 05 20 05 58 01 60 60 52 05 12 03 41 41 41"));
  ASSERT_EQ(m->msg_case, ZUL__DISPLAY__SERVER_MESSAGE__MSG_DISPLAY_LAYOUT);
  const auto layout = proto::layout_from_protocol(*m->display_layout);
  ASSERT_EQ(layout.heads().size(), 2u);
  // Sorted: the head without rectangle is at 0,0.
  EXPECT_EQ(layout.heads()[0].name, "AAA");
  EXPECT_EQ(layout.heads()[0].rect, (zul::display::Rect{0, 0, 0, 0}));
  EXPECT_EQ(layout.heads()[0].dpi, 0u);  // present, 0
  EXPECT_EQ(layout.heads()[1].name, "B");
  EXPECT_EQ(layout.heads()[1].rect, (zul::display::Rect{10, 0, 5, 5}));
  EXPECT_FALSE(layout.heads()[1].primary);
  EXPECT_EQ(layout.heads()[1].dpi, 96u);
  EXPECT_EQ(zul::display::head_id(layout.heads()[1]), g_quark_from_string("B"));
  EXPECT_TRUE(layout.has_dpi_set());
}

// Quarks live as long as the process: a received layout must not intern the
// names a server sends, or every distinct name would grow the table for good.
TEST(DisplayLayoutConversion, ReceivedNamesAreNotInterned) {
  // one head named "ZqQuarkTest", no rectangle
  auto m = decode_ok(hex("A2 01 0F 52 0D 12 0B 5A 71 51 75 61 72 6B 54 65 73 74"));
  ASSERT_EQ(m->msg_case, ZUL__DISPLAY__SERVER_MESSAGE__MSG_DISPLAY_LAYOUT);
  const auto layout = proto::layout_from_protocol(*m->display_layout);
  ASSERT_EQ(layout.heads().size(), 1u);
  EXPECT_EQ(layout.heads()[0].name, "ZqQuarkTest");
  EXPECT_EQ(g_quark_try_string("ZqQuarkTest"), 0u);
  // Asked for, the id is still the name's quark.
  const std::uint32_t id = zul::display::head_id(layout.heads()[0]);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(id, g_quark_try_string("ZqQuarkTest"));
}

// Head ids intern a bounded number of names: a server sending layout after
// layout of new head names, and a consumer asking each head's id, leave the
// process's memory flat.
TEST(DisplayLayoutConversion, HeadIdsOfEndlessNewNamesKeepMemoryFlat) {
  std::uint64_t next_name = 0;
  // One received layout of `count` heads, each named afresh; returns the ids.
  auto receive_ids = [&next_name](std::size_t count) {
    std::vector<std::string> names(count);
    std::vector<Zul__Display__DisplayHead> heads(count);
    std::vector<Zul__Display__DisplayHead *> head_ptrs(count);
    for (std::size_t i = 0; i < count; ++i) {
      names[i] = "ZqFlatHead-" + std::to_string(next_name++);
      zul__display__display_head__init(&heads[i]);
      heads[i].name = names[i].data();
      head_ptrs[i] = &heads[i];
    }
    Zul__Display__DisplayLayout message;
    zul__display__display_layout__init(&message);
    message.n_display_heads = count;
    message.display_heads = head_ptrs.data();
    const auto layout = proto::layout_from_protocol(message);
    std::vector<guint> ids;
    for (const auto &head : layout.heads()) ids.push_back(zul_display_head_get_id(&head));
    return ids;
  };

  // Past the first few thousand names, no name of the server is interned
  // any more, yet equal names keep equal ids and a known name its quark.
  for (int i = 0; i < 10; ++i) receive_ids(1000);
  const std::string late_name = "ZqFlatHead-" + std::to_string(next_name - 1);
  EXPECT_EQ(g_quark_try_string(late_name.c_str()), 0u);
  const auto late_head = zul::display::make_head(late_name, {}, false, std::nullopt);
  EXPECT_EQ(zul::display::head_id(late_head), zul::display::head_id(late_head));
  EXPECT_EQ(g_quark_try_string(late_name.c_str()), 0u);
  EXPECT_EQ(zul::display::head_id(zul::display::make_head("ZqFlatHead-0", {}, false, std::nullopt)),
            g_quark_try_string("ZqFlatHead-0"));
  EXPECT_NE(zul::display::head_id(late_head), 0u);

  // A million more names: interned, they would take some 18 MiB (the names
  // and GLib's quark table); bounded, the heap stays where it was (a few
  // hundred bytes measured).
  const std::size_t before = zul::testing::heap_bytes_in_use();
  std::size_t distinct_ids = 0;
  for (int i = 0; i < 1000; ++i) {
    const auto ids = receive_ids(1000);
    distinct_ids += std::set<guint>(ids.begin(), ids.end()).size();
  }
  const std::size_t after = zul::testing::heap_bytes_in_use();
  const std::size_t growth = after > before ? after - before : 0;
  EXPECT_LT(growth, std::size_t{1} << 20) << "heap grew by " << growth << " bytes";
  EXPECT_GE(distinct_ids, 999000u);  // distinct names still tell their heads apart
}

// ---- protoc as an independent codec -----------------------------------------------

class Protoc : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::string(ZUL_PROTOC).size() > 0 && g_file_test(ZUL_PROTOC, G_FILE_TEST_IS_EXECUTABLE))
        << "protoc not found: install the Debian package protobuf-compiler (scripts/deps/tests/display.txt)";
  }

  // protoc --decode/--encode=<type> of the input; fails the test on error.
  std::string run(const std::string &mode, const std::string &type, const std::string &input) {
    return zul::test::protoc(ZUL_PROTOC, ZUL_DISPLAY_PROTO_DIR, "display.proto", mode, type, input);
  }
  static std::string bytes_text(const std::vector<std::uint8_t> &b) { return std::string(b.begin(), b.end()); }
  static std::vector<std::uint8_t> text_bytes(const std::string &s) { return {s.begin(), s.end()}; }
};

TEST_F(Protoc, DecodesEveryClientVectorAsWeMeantIt) {
  for (const EncodeCase &c : kEncodeCases) {
    Client client;
    c.build(client);
    const auto bytes = proto::encode(client.msg);
    EXPECT_EQ(run("decode", "zul.display.ClientMessage", bytes_text(bytes)), c.protoc_text) << c.name;
    // And protoc writes the same bytes from that text.
    EXPECT_EQ(to_hex(text_bytes(run("encode", "zul.display.ClientMessage", c.protoc_text))), to_hex(bytes)) << c.name;
  }
}

TEST_F(Protoc, EncodesTheServerVectorsWeDecode) {
  struct Vector {
    const char *text;
    const char *bytes;
  };
  for (const Vector &v : {Vector{"handshake_start { negotiation_id: 300 }", "0A 03 08 AC 02"},
                          Vector{"stream_end { stream_id: 3 }", "FA 01 02 08 03"},
                          Vector{"ping { ping_timestamp: 1000 }", "E2 03 03 08 E8 07"}}) {
    const auto bytes = text_bytes(run("encode", "zul.display.ServerMessage", v.text));
    EXPECT_EQ(to_hex(bytes), to_hex(hex(v.bytes))) << v.text;
    EXPECT_TRUE(proto::decode_server_message(bytes).is_ok()) << v.text;
  }
}

TEST_F(Protoc, RichServerMessagesDecodeAsProtocMeantThem) {
  const char *seamless = R"(seamless_data {
  windows {
    id: 77
    window_rect { x: -8 y: -20 width: 640 height: 480 }
    state: WINDOWDATA_STATE_MAXIMIZED
    update: WINDOWDATA_UPDATE_TITLE
    attributes: 24
    window_size_limits { min_width: 100 max_height: 2000 }
    owner_id: 5
    window_restore_position {
      window_state: WINDOWDATA_RESTORESTATE_MINIMIZED
      min_position_x: -32000
      normal_position_rect { x: 1 y: 2 width: 3 height: 4 }
      restore_to_maximized: true
    }
    z_order: 3
    clip_area_type: WINDOWDATA_CLIPAREATYPE_SHAPE
    cliparea_rect_list { x: 0 y: 0 width: 10 height: 10 }
    cliparea_rect_list { x: -5 y: 10 width: 10 height: 10 }
    process_id: 4242
    process_name: "bl\303\251"
    title: "Caf\303\251 \342\200\224 notes"
    icon_small { payload_offset: 16 payload_length: 1024 width: 16 height: 16 format: JPEG }
  }
})";
  auto m = decode_ok(text_bytes(run("encode", "zul.display.ServerMessage", seamless)));
  ASSERT_TRUE(m);
  const std::string text = proto::debug_text(*m);
  for (const char *piece : {"windows: [WindowData { id: 77, window_rect: Some(WindowDataRectangle { x: -8, y: -20, "
                            "width: 640, height: 480 }), state: WindowdataStateMaximized, update: WindowdataUpdateTitle, "
                            "attributes: 24,",
                            "restore_to_maximized: true }), z_order: 3, clip_area_type: WindowdataClipareatypeShape, "
                            "cliparea_bounding_box: None,",
                            "process_name: \"bl\xC3\xA9\", title: \"Caf\xC3\xA9 \xE2\x80\x94 notes\", icon_large: None, "
                            "icon_small: Some(PayloadImage { payload_offset: 16, payload_length: 1024, width: 16, "
                            "height: 16, format: Jpeg }), preview_image: None }] })) }"})
    EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text;
  const auto &w = *m->seamless_data->windows[0];
  EXPECT_EQ(w.window_rect->x, -8);
  EXPECT_EQ(w.window_rect->y, -20);
  EXPECT_EQ(w.state, ZUL__DISPLAY__WINDOW_DATA_STATE__WINDOWDATA_STATE_MAXIMIZED);
  EXPECT_EQ(w.window_restore_position->min_position_x, -32000);
  EXPECT_TRUE(w.window_restore_position->restore_to_maximized);
  ASSERT_EQ(w.n_cliparea_rect_list, 2u);
  EXPECT_EQ(w.cliparea_rect_list[1]->x, -5);
  EXPECT_STREQ(w.process_name, "bl\xC3\xA9");
  EXPECT_STREQ(w.title, "Caf\xC3\xA9 \xE2\x80\x94 notes");
  ASSERT_TRUE(w.icon_small);
  EXPECT_EQ(w.icon_small->format, ZUL__DISPLAY__PAYLOAD_IMAGE_FORMAT__JPEG);
  EXPECT_EQ(w.icon_small->payload_length, 1024u);
  EXPECT_FALSE(w.icon_large);

  const char *capabilities = R"(display_layout_capabilities {
  support_client_resize: true
  max_layout_area: 8294400000
  max_heads: 4
  max_head_resolution { width: 7680 height: 4320 }
  web_client_max_head_resolution { width: 0 height: 0 }
})";
  m = decode_ok(text_bytes(run("encode", "zul.display.ServerMessage", capabilities)));
  ASSERT_TRUE(m);
  EXPECT_EQ(proto::debug_text(*m),
            "ServerMessage { msg: Some(DisplayLayoutCapabilities(DisplayLayoutCapabilities { support_client_resize: "
            "true, support_client_dpi: false, max_layout_area: 8294400000, max_heads: 4, max_head_resolution: "
            "Some(RectSize { width: 7680, height: 4320 }), min_head_resolution: None, web_client_max_head_resolution: "
            "Some(RectSize { width: 0, height: 0 }) })) }");

  const char *codecs = R"(server_codecs {
  codecs { name: "h264" capabilities: "codec_profile_high" capabilities: "subsamp_420" id: 3 }
  codecs { name: "lz4" id: 4 }
})";
  m = decode_ok(text_bytes(run("encode", "zul.display.ServerMessage", codecs)));
  ASSERT_TRUE(m);
  EXPECT_EQ(proto::debug_text(*m),
            "ServerMessage { msg: Some(ServerCodecs(ServerCodecs { codecs: [Codec { name: \"h264\", capabilities: "
            "[\"codec_profile_high\", \"subsamp_420\"], id: 3 }, Codec { name: \"lz4\", capabilities: [], id: 4 }] })) }");

  const char *tiles = R"(tile_update {
  frame_index: 18446744073709551615
  codec_frame_id: 2
  origin_layer: QUALITY_UPDATE
  stream_id: 1
  send_timestamp: -5
  video_recovery: true
  grab_timestamp: 9
  rect { x: 4294967295 y: 1 width: 2 height: 3 }
  clip_region { width: 2 height: 3 }
  tile_units { offset: 0 size: 100 }
})";
  m = decode_ok(text_bytes(run("encode", "zul.display.ServerMessage", tiles)));
  ASSERT_TRUE(m);
  EXPECT_EQ(proto::debug_text(*m),
            "ServerMessage { msg: Some(TileUpdate(TileUpdate { frame_index: 18446744073709551615, codec_frame_id: 2, "
            "origin_layer: QualityUpdate, stream_id: 1, send_timestamp: -5, video_recovery: true, grab_timestamp: 9, "
            "rect: Some(Rect { x: 4294967295, y: 1, width: 2, height: 3 }), clip_region: [Rect { x: 0, y: 0, width: 2, "
            "height: 3 }], tile_units: [TileUnit { offset: 0, size: 100 }] })) }");
}

TEST_F(Protoc, ClientCodecsAndWorkareaAgree) {
  Client c;
  Zul__Display__ClientCodecs__Codec h264 = ZUL__DISPLAY__CLIENT_CODECS__CODEC__INIT;
  char *caps[] = {const_cast<char *>("codec_quality_setting"), const_cast<char *>("subsamp_420")};
  h264.name = const_cast<char *>("h264");
  h264.n_capabilities = 2;
  h264.capabilities = caps;
  Zul__Display__ClientCodecs__Codec *list[] = {&h264};
  c.client_codecs.negotiation_id = 12;
  c.client_codecs.n_codecs = 1;
  c.client_codecs.codecs = list;
  c.client_codecs.prefer_datagrams = true;
  c.msg.msg_case = ZUL__DISPLAY__CLIENT_MESSAGE__MSG_CLIENT_CODECS;
  c.msg.client_codecs = &c.client_codecs;
  EXPECT_EQ(run("decode", "zul.display.ClientMessage", bytes_text(proto::encode(c.msg))),
            "client_codecs {\n  negotiation_id: 12\n  codecs {\n    name: \"h264\"\n    capabilities: "
            "\"codec_quality_setting\"\n    capabilities: \"subsamp_420\"\n  }\n  prefer_datagrams: true\n}\n");

  Client w;
  Zul__Display__Rect r1 = ZUL__DISPLAY__RECT__INIT, r2 = ZUL__DISPLAY__RECT__INIT;
  r2.x = 1920;
  r2.width = 1280;
  Zul__Display__Rect *rects[] = {&r1, &r2};
  w.workarea.n_rects = 2;
  w.workarea.rects = rects;
  w.msg.msg_case = ZUL__DISPLAY__CLIENT_MESSAGE__MSG_WORKAREA_LAYOUT_REQUEST;
  w.msg.workarea_layout_request = &w.workarea;
  EXPECT_EQ(run("decode", "zul.display.ClientMessage", bytes_text(proto::encode(w.msg))),
            "workarea_layout_request {\n  rects {\n  }\n  rects {\n    x: 1920\n    width: 1280\n  }\n}\n");
}

}  // namespace
