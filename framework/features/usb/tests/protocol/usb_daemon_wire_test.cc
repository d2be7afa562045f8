// The daemon's socket formats without sockets: spec helpers, notification
// parsing, control and data frames through the buffered readers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/usb_daemon_wire.hpp"
#include "support/log_capture.hpp"

namespace {

namespace dw = zul::features::usb::daemon;
using wuk::net::IoErrorKind;

void usb_wire_feed(dw::FrameBuffer &b, std::string_view s) {
  b.append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(s.data()), s.size()));
}

std::string usb_wire_frame(std::string_view text) { return dw::control_frame(text).value(); }

std::size_t usb_wire_warnings(zul::testing::LogCapture &logs, const std::string &text) {
  zul::log::flush();
  std::size_t n = 0;
  for (const auto &r : logs.records())
    if (r.target == "ZUL:usb-daemon" && r.level == zul::log::Level::Warn && r.message == text) ++n;
  return n;
}

TEST(UsbSpecHelpers, EscapeSplitAndFields) {
  EXPECT_EQ(dw::escape("a,b\\c"), "a\\,b\\\\c");
  EXPECT_EQ(dw::unescape("a\\,b\\\\c"), "a,b\\c");
  EXPECT_EQ(dw::unescape("x\\"), "x\\");
  struct Row {
    std::string text;
    std::size_t max;
    std::vector<std::string> want;
  };
  for (const Row &r : {Row{"a\\,b,c", 13, {"a\\,b", "c"}}, Row{"a,b,c,d", 3, {"a", "b", "c,d"}},
                       Row{"", 13, {""}}, Row{"a,b", 0, {"a,b"}}, Row{"a,b", 1, {"a,b"}}, Row{"a,", 13, {"a", ""}},
                       Row{"a\\", 13, {"a\\"}}, Row{",,", 13, {"", "", ""}}})
    EXPECT_EQ(dw::split_escaped(r.text, r.max), r.want) << r.text << " max " << r.max;

  const std::string spec = ",,7700,usb1,1-2.3,Flash Drive,Flash Drive,,,,,";
  EXPECT_EQ(dw::build_local_device_spec("1-2.3", "Flash Drive", 7700), spec);
  EXPECT_EQ(dw::build_local_device_spec("20", "Cam, HD", 7701), ",,7701,usb20,20,Cam\\, HD,Cam\\, HD,,,,,");
  EXPECT_EQ(dw::port_from_spec(spec), 7700);
  EXPECT_EQ(dw::devname_from_spec(spec), "1-2.3");
  EXPECT_EQ(dw::devicename_from_spec(",,7701,usb20,20,Cam\\, HD,Cam\\, HD,,,,,"), "Cam, HD");
  EXPECT_EQ(dw::port_from_spec(",, +7702 ,x"), 7702);
  EXPECT_EQ(dw::port_from_spec(",,65536,x"), std::nullopt);
  EXPECT_EQ(dw::port_from_spec(",,abc,x"), std::nullopt);
  EXPECT_EQ(dw::port_from_spec("a,b"), std::nullopt);
  EXPECT_EQ(dw::devname_from_spec("a,b,c,d"), "");
  EXPECT_EQ(dw::devicename_from_spec("a,b,c,d,e,f"), "");

  struct IdRow {
    std::string spec;
    std::optional<std::int32_t> want;
  };
  for (const IdRow &r : {IdRow{spec + ",id=5", 5}, IdRow{spec, std::nullopt}, IdRow{spec + ",id=", std::nullopt},
                         IdRow{"id=-7", -7}, IdRow{"x, id=+9 ", 9}, IdRow{"x,id=2147483648", std::nullopt},
                         IdRow{"x,id=5x", std::nullopt}, IdRow{"x,ID=5", std::nullopt}})
    EXPECT_EQ(dw::device_id_from_spec(r.spec), r.want) << r.spec;
}

TEST(UsbNotifications, KeywordsTable) {
  zul::testing::LogCapture logs{zul::log::Level::Debug};
  auto n = dw::parse_notification("device_info 1-2.3,1,8,6,80,0,2385,5734,0,Flash\\, Drive,Maker,SN,2");
  ASSERT_TRUE(n);
  const auto &d = std::get<dw::DeviceInfoReport>(*n).device;
  EXPECT_EQ(d.devname, "1-2.3");
  EXPECT_EQ(d.product, "Flash, Drive");
  EXPECT_EQ(d.device_class, 8u);
  EXPECT_EQ(d.device_subclass, 6u);
  EXPECT_EQ(d.device_protocol, 80u);
  EXPECT_EQ(d.vendor_id, 2385u);
  EXPECT_EQ(d.product_id, 5734u);
  EXPECT_EQ(d.name, "");
  EXPECT_EQ(d.state, dw::ExportState::Local);
  // A number that does not parse gives 0; whitespace around one is fine.
  n = dw::parse_notification("device_info x,1,abc, 6 ,+80,0,-1,99999999999,0,P,V,S,2");
  ASSERT_TRUE(n);
  const auto &e = std::get<dw::DeviceInfoReport>(*n).device;
  EXPECT_EQ(e.device_class, 0u);
  EXPECT_EQ(e.device_subclass, 6u);
  EXPECT_EQ(e.device_protocol, 80u);
  EXPECT_EQ(e.vendor_id, 0u);
  EXPECT_EQ(e.product_id, 0u);

  EXPECT_FALSE(dw::parse_notification("device_info a,b,c,d,e,f,g,h,i,j,k,l"));
  EXPECT_EQ(usb_wire_warnings(logs, "Could not parse device_info, dropping it (12 of 13 fields): a,b,c,d,e,f,g,h,i,j,k,l"), 1u);

  n = dw::parse_notification("device_added 1-2\\,3,7,Flash\\\\Drive");
  ASSERT_TRUE(n);
  EXPECT_EQ(std::get<dw::DeviceAdded>(*n).devname, "1-2,3");
  EXPECT_EQ(std::get<dw::DeviceAdded>(*n).name, "Flash\\Drive");
  EXPECT_FALSE(dw::parse_notification("device_added 1-2,7"));
  EXPECT_EQ(usb_wire_warnings(logs, "Could not parse device_added, dropping it: 1-2,7"), 1u);
  n = dw::parse_notification("device_removed 1-2,0,X");
  ASSERT_TRUE(n);
  EXPECT_EQ(std::get<dw::DeviceRemoved>(*n).devname, "1-2");
  EXPECT_FALSE(dw::parse_notification("device_removed ,0,X"));
  EXPECT_EQ(usb_wire_warnings(logs, "Could not parse device_removed, dropping it: ,0,X"), 1u);

  EXPECT_TRUE(std::holds_alternative<dw::PluggedEol>(*dw::parse_notification("plugged_eol")));
  EXPECT_TRUE(std::holds_alternative<dw::PluggedEol>(*dw::parse_notification("plugged_eol whatever")));

  const std::string spec = ",,7700,usb1,1-2.3,Flash Drive,Flash Drive,,,,,";
  n = dw::parse_notification("shared " + spec + ",id=5");
  EXPECT_EQ(std::get<dw::Shared>(*n).spec, spec + ",id=5");
  EXPECT_EQ(std::get<dw::Shared>(*n).id, 5);
  n = dw::parse_notification("acquired " + spec);
  EXPECT_EQ(std::get<dw::Acquired>(*n).id, std::nullopt);
  EXPECT_EQ(std::get<dw::Unshared>(*dw::parse_notification("unshared a\\,b")).spec, "a\\,b");
  EXPECT_EQ(std::get<dw::Released>(*dw::parse_notification("released x")).spec, "x");
  EXPECT_EQ(std::get<dw::Version>(*dw::parse_notification("version 2.1 beta")).text, "2.1 beta");

  EXPECT_EQ(std::get<dw::NotAuthorized>(*dw::parse_notification("error not_authorized denied")).reason, "denied");
  EXPECT_EQ(std::get<dw::NotAuthorized>(*dw::parse_notification("error not_authorized  unshare ")).reason, "unshare");
  EXPECT_EQ(std::get<dw::NotAuthorized>(*dw::parse_notification("error not_authorized")).reason, "");
  EXPECT_EQ(std::get<dw::NotAuthorized>(*dw::parse_notification("error  not_authorized ")).reason, "");
  EXPECT_EQ(std::get<dw::Error>(*dw::parse_notification("error something")).text, "something");
  EXPECT_EQ(std::get<dw::Error>(*dw::parse_notification("error not_authorizedX")).text, "not_authorizedX");
  // Keywords compare exactly.
  EXPECT_FALSE(dw::parse_notification("Shared x"));
  EXPECT_EQ(usb_wire_warnings(logs,
                              "Ignoring unrecognised daemon notification 'Shared'. If the daemon has added a "
                              "notification this build does not parse, the information in it is being dropped: "
                              "Shared x"),
            1u);
}

TEST(UsbControlFrames, OutgoingHeaders) {
  EXPECT_EQ(usb_wire_frame("unshare_all"), "000Bunshare_all");
  EXPECT_EQ(usb_wire_frame("plugged_devices"), "000Fplugged_devices");
  EXPECT_EQ(usb_wire_frame(std::string(65535, 'x')).substr(0, 4), "FFFF");
  auto r = dw::control_frame(std::string(65536, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(r.error().text(), "control command length 65536 exceeds maximum");
}

TEST(UsbControlFrames, ReaderSplitsJoinsAndFails) {
  dw::FrameBuffer b(4096);
  const std::string f = usb_wire_frame("plugged_eol");
  usb_wire_feed(b, f.substr(0, 6));
  EXPECT_TRUE(dw::take_notifications(b, false).value().empty());
  usb_wire_feed(b, f.substr(6) + usb_wire_frame("version 1") + usb_wire_frame("device_removed 3"));
  auto r = dw::take_notifications(b, false);
  ASSERT_EQ(r.value().size(), 3u);
  EXPECT_TRUE(std::holds_alternative<dw::PluggedEol>(r.value()[0]));
  EXPECT_TRUE(std::holds_alternative<dw::Version>(r.value()[1]));
  EXPECT_TRUE(std::holds_alternative<dw::DeviceRemoved>(r.value()[2]));
  EXPECT_EQ(b.pending_size(), 0u);
  // Lower-case and "+" headers parse.
  usb_wire_feed(b, "000aversion 12+00Bplugged_eol");
  EXPECT_EQ(dw::take_notifications(b, false).value().size(), 2u);
  // A frame's invalid UTF-8 becomes U+FFFD.
  usb_wire_feed(b, "000Eversion \xff" "abcde");
  EXPECT_EQ(std::get<dw::Version>(dw::take_notifications(b, false).value()[0]).text, "\xEF\xBF\xBD" "abcde");

  // A bad header fails this poll and the next; what came before is gone.
  usb_wire_feed(b, usb_wire_frame("plugged_eol") + "zzzzplugged_eol");
  for (int i = 0; i < 2; ++i) {
    auto bad = dw::take_notifications(b, false);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), IoErrorKind::InvalidData);
    EXPECT_EQ(b.pending_size(), 15u);
  }
  dw::FrameBuffer c(4096);
  usb_wire_feed(c, "\xff\xff\xff\xff");
  EXPECT_EQ(dw::take_notifications(c, false).error().kind(), IoErrorKind::InvalidData);
  dw::FrameBuffer d(4096);
  usb_wire_feed(d, "-001x");
  EXPECT_EQ(dw::take_notifications(d, false).error().kind(), IoErrorKind::InvalidData);
}

TEST(UsbControlFrames, EndOfFileHandsOutBufferedFramesOnce) {
  dw::FrameBuffer b(4096);
  usb_wire_feed(b, usb_wire_frame("plugged_eol") + "00");
  EXPECT_EQ(dw::take_notifications(b, true).value().size(), 1u);
  auto r = dw::take_notifications(b, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::ConnectionReset);
  EXPECT_EQ(r.error().text(), "daemon control socket closed");
}

std::string usb_wire_data(std::uint32_t length, std::int32_t id, std::size_t payload, char fill = 'p') {
  std::string s(8, '\0');
  std::memcpy(s.data(), &length, 4);
  std::memcpy(s.data() + 4, &id, 4);
  return s + std::string(payload, fill);
}

TEST(UsbDataFrames, LengthsTable) {
  zul::testing::LogCapture logs{zul::log::Level::Debug};
  dw::FrameBuffer b(65536);
  // 99: dropped with the warning; 100: a 96-byte payload.
  usb_wire_feed(b, usb_wire_data(99, 1, 95) + usb_wire_data(100, -2, 96, 'q'));
  auto r = dw::take_data_messages(b, false);
  ASSERT_EQ(r.value().size(), 1u);
  EXPECT_EQ(r.value()[0].device_id, -2);
  EXPECT_EQ(r.value()[0].payload, std::vector<std::uint8_t>(96, 'q'));
  EXPECT_EQ(usb_wire_warnings(logs,
                              "Data socket frame too short (99 bytes, expected at least 100 for a device id plus a "
                              "WUNP header). If the daemon is a build without the device id in its framing, the two "
                              "halves are mismatched and must be updated together."),
            1u);
  // 4194304 is the largest: it waits for its bytes.
  dw::FrameBuffer big(65536);
  usb_wire_feed(big, usb_wire_data(4194304, 9, 10));
  EXPECT_TRUE(dw::take_data_messages(big, false).value().empty());
  usb_wire_feed(big, std::string(4194304 - 4 - 10, 'z'));
  auto full = dw::take_data_messages(big, false);
  ASSERT_EQ(full.value().size(), 1u);
  EXPECT_EQ(full.value()[0].payload.size(), 4194300u);
  // 4194305 fails the poll, messages of the poll discarded, the length kept.
  dw::FrameBuffer over(65536);
  usb_wire_feed(over, usb_wire_data(100, 1, 96) + usb_wire_data(4194305, 1, 0));
  for (int i = 0; i < 2; ++i) {
    auto bad = dw::take_data_messages(over, false);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), IoErrorKind::InvalidData);
    EXPECT_EQ(bad.error().text(), "data message length 4194305 exceeds maximum");
    EXPECT_EQ(over.pending_size(), 8u);
  }
  // End of file: buffered frames once, then the reset.
  dw::FrameBuffer eof(65536);
  usb_wire_feed(eof, usb_wire_data(100, 4, 96) + "\x01\x00");
  EXPECT_EQ(dw::take_data_messages(eof, true).value().size(), 1u);
  auto closed = dw::take_data_messages(eof, true);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), IoErrorKind::ConnectionReset);
  EXPECT_EQ(closed.error().text(), "daemon data socket closed");
}

TEST(UsbDataFrames, OutgoingHeader) {
  const auto h = dw::data_frame_header(-1, 96);
  EXPECT_EQ(std::vector<std::uint8_t>(h.begin(), h.end()),
            (std::vector<std::uint8_t>{100, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}));
}

}  // namespace
