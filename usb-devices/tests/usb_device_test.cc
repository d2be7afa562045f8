// Infrastructure classes, cleaning, labels and filter strings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "core/usb_device.hpp"

using zul::usb_devices::clean;
using zul::usb_devices::UsbDevice;

// The class is compared as a whole signed 64-bit number: 0x109 is 265, whose low byte is 9, and -9
// differs from a hub only in sign, so narrowing the value or dropping its sign would fail here.
TEST(UsbDevice, InfrastructureIsHubAndBillboard) {
  const struct {
    std::int64_t base;
    bool infrastructure;
  } cases[] = {{9, true}, {17, true}, {0, false}, {8, false}, {239, false}, {3, false}, {-9, false}, {0x109, false}};
  for (const auto &c : cases) {
    UsbDevice d;
    d.baseClass = c.base;
    EXPECT_EQ(d.isInfrastructure(), c.infrastructure) << c.base;
  }
}

// Each comma, hash, quote, backslash, control, format or separator character turns into one space,
// and only then are the ends trimmed. Inner runs are not collapsed, and an invalid UTF-8 byte
// comes out as U+FFFD.
TEST(UsbDevice, Clean) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"Keyboard", "Keyboard"},
      {"a,b#c\"d\\e", "a b c d e"},
      {"a\tb\nc\rd", "a b c d"},
      {"\tKey\n", "Key"},
      {"  runs  inside  stay  ", "runs  inside  stay"},
      {"a\xE2\x80\x8E" "b", "a b"},            // U+200E LEFT-TO-RIGHT MARK (Cf)
      {"\xEF\xBB\xBFname", "name"},            // U+FEFF (Cf) at the front becomes a space, then goes
      {"a\xC2\x85" "b", "a b"},                // U+0085 NEXT LINE (Cc)
      {"\xE3\x80\x80wide\xE2\x80\x83", "wide"},  // U+3000 and U+2003 (Zs) at the ends
      {std::string("a\0b", 3), "a b"},
      {"\x01\x02\x7F", ""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad\xFF", "bad\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(clean(c.in), c.out) << c.in;
}

// Each text is judged after cleaning, so a name of ",,#" counts as empty and the manufacturer is
// used. With both empty, the label is "USB device " and the cleaned devname, even when that is
// empty too.
TEST(UsbDevice, LabelFallsThrough) {
  const struct {
    const char *what;
    std::string name, manufacturer, devname;
    std::string label;
  } cases[] = {
      {"name", "Keyboard", "Apple", "1-2", "Keyboard"},
      {"name of spaces", "   ", "Apple", "1-2", "Apple"},
      {"name of a tab and a line break", "\t\n", "Apple", "1-2", "Apple"},
      {"name of commas", ",,#", "Apple", "1-2", "Apple"},
      {"manufacturer of control characters", "", "\x01\x02\x1F", "1-2", "USB device 1-2"},
      {"spec cleaned", "", "", "usb,1\\2#3", "USB device usb 1 2 3"},
      {"everything empty", "", "", "", "USB device "},
      {"name with a comma", "Key,board", "", "1-2", "Key board"},
  };
  for (const auto &c : cases) {
    // The initializer is positional and starts with devname, while the table starts with the name;
    // swapped strings would still compile.
    UsbDevice d{c.devname, c.name, c.manufacturer, 3, 1, 1, 1452, 641};
    EXPECT_EQ(d.label(), c.label) << c.what;
  }
}

// The numbers are written in signed decimal up to both 64-bit limits. In the flash drive's name,
// comma, space and quote become three spaces.
TEST(UsbDevice, FilterString) {
  const struct {
    UsbDevice device;
    std::string filter;
  } cases[] = {
      {{"1-2", "Keyboard", "Apple", 3, 1, 1, 1452, 641}, "Keyboard,3,1,1,1452,641,0,0"},
      {{"2-1", "Flash, \"Drive\" #1", "", 8, 6, 80, 2385, 5736}, "Flash   Drive   1,8,6,80,2385,5736,0,0"},
      {{"3-4", "", "", 9, 0, 3, 7531, 3}, "USB device 3-4,9,0,3,7531,3,0,0"},
      {{"", "", "", 0, 0, 0, 0, 0}, "USB device ,0,0,0,0,0,0,0"},
      {{"x", "n", "", -1, 0, 0, 65535, 1}, "n,-1,0,0,65535,1,0,0"},
      {{"x", "n", "", 255, 255, 255, INT64_MAX, INT64_MIN}, "n,255,255,255,9223372036854775807,-9223372036854775808,0,0"},
  };
  for (const auto &c : cases) EXPECT_EQ(c.device.filterString(), c.filter) << c.filter;
}

TEST(UsbDevice, VendorIdIsNeverHexadecimal) {
  UsbDevice d{"1-2", "K", "", 3, 1, 1, 1452, 641};
  const std::string f = d.filterString();
  // The commas on both sides make this match a whole field; 1452 is 0x5AC, looked for below in
  // both letter cases.
  EXPECT_NE(f.find(",1452,"), std::string::npos);
  EXPECT_EQ(f.find("5ac"), std::string::npos);
  EXPECT_EQ(f.find("5AC"), std::string::npos);
}

TEST(UsbDevice, FilterStringHasEightFields) {
  // Whatever the texts, cleaning leaves no comma in the label.
  UsbDevice d{"a,b,c", ",,,", ",\\,", 1, 2, 3, 4, 5};
  const std::string f = d.filterString();
  // Name and manufacturer clean to nothing, so the label is "USB device a b c" and the seven
  // commas are all separators.
  EXPECT_EQ(std::count(f.begin(), f.end(), ','), 7);
  EXPECT_TRUE(f.ends_with(",0,0"));
}

TEST(UsbDevice, EqualityIsAllEightFields) {
  const UsbDevice a{"1-2", "K", "M", 3, 1, 1, 1452, 641};
  EXPECT_EQ(a, a);
  UsbDevice b = a;
  b.productId = 642;
  EXPECT_NE(a, b);
  // Starting again from a leaves the manufacturer as the only difference. It is absent from the
  // filter string here, since the name is "K", yet must still count.
  b = a;
  b.manufacturer = "N";
  EXPECT_NE(a, b);
}
