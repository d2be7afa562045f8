// Framing, taking frames from a byte stream, argument splitting, device
// records and message classification, each against literal wire bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/control_protocol.hpp"

namespace cp = zul::usb_devices::ControlProtocol;
using zul::usb_devices::UsbDevice;

namespace {

// Starts a test with a partly filled buffer; the view's size is used, so the bytes need no
// terminating NUL.
wuk::BytesMut protocol_test_buffer(std::string_view bytes) {
  wuk::BytesMut b;
  b.extend(bytes.data(), bytes.size());
  return b;
}

// Copies what is still in the buffer without consuming it, so that a test can compare the leftover
// bytes.
std::string protocol_test_rest(wuk::BytesMut &b) { return std::string(reinterpret_cast<const char *>(b.data()), b.size()); }

// The 13 fields of a keyboard's "device_info", escaped as the daemon writes them.
constexpr std::string_view kProtocolKeyboard = "1-2,272,3,1,1,8,1452,641,256,Keyboard,Apple\\, Inc.,SER1,1";

}  // namespace

// The body has 15 bytes, written 000F, and the four header digits bring the frame to 19.
TEST(ControlFrame, PluggedDevicesIsNineteenBytes) {
  const wuk::Bytes f = cp::frame("plugged_devices");
  EXPECT_EQ(f.size(), 19u);
  EXPECT_EQ(f.view(), "000Fplugged_devices");
}

// 171 is 10 * 16 + 11, so its header 00AB holds letters and would show a lower-case digit.
TEST(ControlFrame, HeaderIsUpperCaseAndCountsBytes) {
  // An empty message still gets its header, and the length counts the body alone.
  EXPECT_EQ(cp::frame("").view(), std::string_view("0000"));
  EXPECT_EQ(cp::frame(std::string(171, 'x')).view().substr(0, 4), "00AB");
  // "é" is two bytes of UTF-8.
  EXPECT_EQ(cp::frame("\xC3\xA9").view(), "0002\xC3\xA9");
}

// One scripted byte stream: reads[i] is appended and the next call must return takes[i], so both
// vectors need the same length.
struct TakeCase {
  const char *what;
  std::vector<std::string> reads;               // appended one after another, takeMessages after each
  std::vector<std::vector<std::string>> takes;  // what each call returns ({"<none>"}: no list)
  std::string left;                             // bytes left in the buffer after the last call
};

class TakeMessages : public ::testing::TestWithParam<TakeCase> {};

// Plays a case's reads in order and compares the outcome after each, then checks the bytes that
// remain.
TEST_P(TakeMessages, Splits) {
  const TakeCase &c = GetParam();
  // One buffer serves all reads of a case: what a call leaves behind is the beginning of the frame
  // that the next read completes.
  wuk::BytesMut buffer;
  // The loop indexes takes by the position in reads, so unequal lengths must end the test here.
  ASSERT_EQ(c.reads.size(), c.takes.size());
  for (std::size_t i = 0; i < c.reads.size(); ++i) {
    buffer.extend(c.reads[i].data(), c.reads[i].size());
    auto got = cp::takeMessages(buffer);
    if (c.takes[i] == std::vector<std::string>{"<none>"}) {
      EXPECT_FALSE(got.has_value()) << c.what << " read " << i;
    } else {
      // ASSERT rather than EXPECT, because the next check dereferences the result.
      ASSERT_TRUE(got.has_value()) << c.what << " read " << i;
      EXPECT_EQ(*got, c.takes[i]) << c.what << " read " << i;
    }
  }
  // After a failed call this also shows that nothing was consumed: the good frames before the bad
  // header are still in the buffer.
  EXPECT_EQ(protocol_test_rest(buffer), c.left) << c.what;
}

// A table is built in a function of its own: INSTANTIATE_TEST_SUITE_P
// repeats its arguments in code that never runs (its argument checks), so
// cases written inside it would be compiled twice.
std::vector<TakeMessages::ParamType> take_messages_cases() {
  // 000B is 11, the length of plugged_eol, and the digits are accepted in either case. A header is
  // judged only once four bytes are there, so "G" alone waits while "XYZW" fails. In the
  // ill-formed cases E2 82 is one truncated character and yields one U+FFFD, whereas ED, A0, 80
  // and C0 yield one each; the frame length counts the bytes before this replacement.
  return {
      TakeCase{"one frame", {"000Bplugged_eol"}, {{"plugged_eol"}}, ""},
      TakeCase{"fewer than four bytes wait", {"00"}, {{}}, "00"},
      TakeCase{"split inside the header", {"00", "0Bplugged_eol"}, {{}, {"plugged_eol"}}, ""},
      TakeCase{"split inside the body", {"000Bplug", "ged_eol"}, {{}, {"plugged_eol"}}, ""},
      TakeCase{"several frames in one read", {"0001a0002bc0003def"}, {{"a", "bc", "def"}}, ""},
      TakeCase{"a partial frame stays after whole ones", {"0001a0003de", "f"}, {{"a"}, {"def"}}, ""},
      TakeCase{"lower-case digits", {"000bplugged_eol"}, {{"plugged_eol"}}, ""},
      TakeCase{"mixed-case digits", {"000aABCDEFGHIJ000Ax123456789"}, {{"ABCDEFGHIJ", "x123456789"}}, ""},
      TakeCase{"length 0 is an empty message", {"00000001z"}, {{"", "z"}}, ""},
      TakeCase{"a space in the header", {"00 1a"}, {{"<none>"}}, "00 1a"},
      TakeCase{"a sign in the header", {"+001a"}, {{"<none>"}}, "+001a"},
      TakeCase{"a bad header after good frames drops them", {"0001a0001bXYZW"}, {{"<none>"}}, "0001a0001bXYZW"},
      TakeCase{"a bad header waits for its fourth byte", {"0001aG"}, {{"a"}}, "G"},
      TakeCase{"ill-formed UTF-8: one U+FFFD per maximal subpart", {"0005a\xE2\x82" "b\x80"}, {{"a\xEF\xBF\xBD" "b\xEF\xBF\xBD"}}, ""},
      TakeCase{"surrogates and overlongs", {"0004\xED\xA0\x80" "\xC0"}, {{"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}, ""}};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TakeMessages,
    ::testing::ValuesIn(take_messages_cases()));

// FFFF is 65535, the largest length four hexadecimal digits can give.
TEST(TakeMessages, LargestBodyWaitsForAllOfIt) {
  wuk::BytesMut buffer = protocol_test_buffer("FFFF");
  // One byte short of the announced length, so the first call has to wait.
  std::string body(65534, 'q');
  buffer.extend(body.data(), body.size());
  auto got = cp::takeMessages(buffer);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  // The header stays in the buffer with the partial body; if it were consumed early, the next call
  // would read body bytes as a length.
  EXPECT_EQ(buffer.size(), 4u + 65534u);
  // The 65535th byte completes the frame, and the call after it empties the buffer.
  buffer.put_u8('q');
  got = cp::takeMessages(buffer);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].size(), 65535u);
  EXPECT_EQ(buffer.size(), 0u);
}

// A backslash makes the next byte literal, and a comma without one separates fields, so an empty
// input is still one field and "," is two. In the input a\\\,b the first two backslashes give one
// backslash and the third keeps the comma, which makes a single field. A lone backslash at the end
// is dropped.
TEST(SplitEscaped, Cases) {
  const struct {
    std::string_view in;
    std::vector<std::string> out;
  } cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a,b", {"a", "b"}},
      {",", {"", ""}},
      {"a\\,b,c", {"a,b", "c"}},
      {"a\\\\,b", {"a\\", "b"}},
      {"a\\\\\\,b", {"a\\,b"}},
      {"ab\\", {"ab"}},
      {"\\x", {"x"}},
      {"caf\\\xC3\xA9", {"caf\xC3\xA9"}},
  };
  for (const auto &c : cases) EXPECT_EQ(cp::splitEscaped(c.in), c.out) << c.in;
}

// Counting fields from 0, the record takes the spec from 0, class, subclass and protocol from 2 to
// 4, vendor and product from 6 and 7, and the names from 9 and 10.
TEST(DeviceRecord, ReadsTheFieldsItUses) {
  auto d = cp::device(kProtocolKeyboard);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (UsbDevice{"1-2", "Keyboard", "Apple, Inc.", 3, 1, 1, 1452, 641}));
}

// Numbers are decimal with at most one sign, must fill the whole field and must fit 64 signed
// bits: 9223372036854775808 is one too many. A bad number rejects the whole record, but only in a
// field that is used. The names are trimmed of tabs and Unicode spaces, here an em space and a
// no-break space, while the spec keeps its spaces because it identifies the device.
TEST(DeviceRecord, Cases) {
  const struct {
    const char *what;
    std::string in;
    std::optional<UsbDevice> out;
  } cases[] = {
      {"12 fields", "1-2,272,3,1,1,8,1452,641,256,Keyboard,Apple,SER1", std::nullopt},
      {"14 fields: extra ignored", std::string(kProtocolKeyboard) + ",more", UsbDevice{"1-2", "Keyboard", "Apple, Inc.", 3, 1, 1, 1452, 641}},
      {"empty class", "1-2,272,,1,1,8,1452,641,256,K,M,S,1", std::nullopt},
      {"non-numeric class", "1-2,272,x3,1,1,8,1452,641,256,K,M,S,1", std::nullopt},
      {"hexadecimal vendor", "1-2,272,3,1,1,8,0x5ac,641,256,K,M,S,1", std::nullopt},
      {"a sign alone", "1-2,272,+,1,1,8,1,2,256,K,M,S,1", std::nullopt},
      {"two signs", "1-2,272,+-3,1,1,8,1,2,256,K,M,S,1", std::nullopt},
      {"space around a number", "1-2,272, 3,1,1,8,1,2,256,K,M,S,1", std::nullopt},
      {"signed numbers", "s,0,+3,-1,007,8,-9223372036854775808,9223372036854775807,0,K,M,S,1",
       UsbDevice{"s", "K", "M", 3, -1, 7, INT64_MIN, INT64_MAX}},
      {"out of range", "s,0,3,1,1,8,9223372036854775808,1,0,K,M,S,1", std::nullopt},
      {"unused fields are not read", "s,x,3,1,1,y,1,2,z,K,M,S,w", UsbDevice{"s", "K", "M", 3, 1, 1, 1, 2}},
      {"names lose spaces and tabs at the ends", "s,0,3,1,1,8,1,2,0, \t Key board\t ,\xE2\x80\x83Maker\xC2\xA0,S,1",
       UsbDevice{"s", "Key board", "Maker", 3, 1, 1, 1, 2}},
      {"a line break is not trimmed", "s,0,3,1,1,8,1,2,0,\nK\n,M,S,1", UsbDevice{"s", "\nK\n", "M", 3, 1, 1, 1, 2}},
      {"the spec is kept exactly", " a\\,b ,0,3,1,1,8,1,2,0,K,M,S,1", UsbDevice{" a,b ", "K", "M", 3, 1, 1, 1, 2}},
      {"no arguments", "", std::nullopt},
  };
  for (const auto &c : cases) EXPECT_EQ(cp::device(c.in), c.out) << c.what;
}

// Leading spaces are skipped, then the command name runs to the first space and is compared with
// its case. A tab therefore does not end the name, and plugged_eolx is not the end marker. A
// device_info whose record does not parse counts as any other message, so one odd record is no
// failure.
TEST(Classify, Cases) {
  const UsbDevice keyboard{"1-2", "Keyboard", "Apple, Inc.", 3, 1, 1, 1452, 641};
  const std::string info = "device_info " + std::string(kProtocolKeyboard);
  const struct {
    std::string in;
    cp::Reply out;
  } cases[] = {
      {info, cp::DeviceReply{keyboard}},
      {"   " + info, cp::DeviceReply{keyboard}},
      // The rest keeps its leading space: the spec then begins with one.
      {"device_info  " + std::string(kProtocolKeyboard), cp::DeviceReply{UsbDevice{" 1-2", "Keyboard", "Apple, Inc.", 3, 1, 1, 1452, 641}}},
      {"device_info", cp::OtherReply{}},
      {"device_info ", cp::OtherReply{}},
      {"device_info 1-2,272,3,1,1,8,1452,641,256,Keyboard,Apple,SER1", cp::OtherReply{}},
      {"device_info\t" + std::string(kProtocolKeyboard), cp::OtherReply{}},
      {"Device_info " + std::string(kProtocolKeyboard), cp::OtherReply{}},
      {"plugged_eol", cp::EndReply{}},
      {"plugged_eol extra,args", cp::EndReply{}},
      {" plugged_eol", cp::EndReply{}},
      {"plugged_eolx", cp::OtherReply{}},
      {"PLUGGED_EOL", cp::OtherReply{}},
      {"error not_authorized denied", cp::RefusedReply{}},
      {"error not_authorized no_policy", cp::RefusedReply{}},
      {"error not_authorized", cp::RefusedReply{}},
      {"error  not_authorized denied", cp::OtherReply{}},
      {"error unknown_command", cp::OtherReply{}},
      {"error", cp::OtherReply{}},
      {"device_added 1-2", cp::OtherReply{}},
      {"", cp::OtherReply{}},
      {"    ", cp::OtherReply{}},
  };
  for (const auto &c : cases) EXPECT_EQ(cp::classify(c.in), c.out) << '"' << c.in << '"';
}

// Covers the variable set, empty and unset, in that order, each call reading the environment
// afresh.
TEST(SocketPath, DaemonDirectoryFromTheEnvironment) {
  ASSERT_EQ(setenv("ZUL_USB_DAEMON_DIR", "/tmp/some where", 1), 0);
  EXPECT_EQ(cp::socketPath(), "/tmp/some where/control");
  // An empty value counts as unset; otherwise the path would be "/control".
  ASSERT_EQ(setenv("ZUL_USB_DAEMON_DIR", "", 1), 0);
  EXPECT_EQ(cp::socketPath(), std::string(cp::defaultSocketDir()) + "/control");
  // Also leaves the variable unset for tests that run later in this process.
  ASSERT_EQ(unsetenv("ZUL_USB_DAEMON_DIR"), 0);
  EXPECT_EQ(cp::socketPath(), std::string(cp::defaultSocketDir()) + "/control");
  EXPECT_TRUE(cp::defaultSocketDir().starts_with("/run/"));
  EXPECT_TRUE(cp::defaultSocketDir().ends_with(".usb-host-daemon"));
}
