// The allow-list's text forms and matching rule.
#include <gtest/gtest.h>

#include "protocol/usb_allowlist.hpp"

namespace {

namespace al = zul::features::usb::allowlist;
namespace dw = zul::features::usb::daemon;
using Info = zul::features::usb::UsbDeviceInfo;

dw::LocalUsbDevice usb_allowlist_device(std::string name, std::uint32_t c, std::uint32_t s, std::uint32_t p,
                                        std::uint32_t v, std::uint32_t pid) {
  dw::LocalUsbDevice d;
  d.name = std::move(name);
  d.device_class = c;
  d.device_subclass = s;
  d.device_protocol = p;
  d.vendor_id = v;
  d.product_id = pid;
  return d;
}

TEST(UsbAllowlist, FilterStrings) {
  struct Row {
    std::string name;
    std::string want;
  };
  for (const Row &r : {Row{"Flash Drive, 64GB", "Flash_Drive__64GB,8,6,80,2385,5734,0,0"},
                       Row{"", ",8,6,80,2385,5734,0,0"},
                       Row{"a\tb c,d", "a_b_c_d,8,6,80,2385,5734,0,0"},
                       Row{"Caméra\xC2\xA0HD\xE2\x80\x83X\xE3\x80\x80Y\xC2\x85Z\xE2\x80\xA8W",
                           "Caméra_HD_X_Y_Z_W,8,6,80,2385,5734,0,0"},
                       Row{"\xE1\x9A\x80\xE2\x81\x9F\xE2\x80\xAF\n\r\v\f", "_______,8,6,80,2385,5734,0,0"},
                       // Not white space: zero-width space, U+180E.
                       Row{"a\xE2\x80\x8B" "b\xE1\xA0\x8E", "a\xE2\x80\x8B" "b\xE1\xA0\x8E,8,6,80,2385,5734,0,0"}})
    EXPECT_EQ(al::filter_string(usb_allowlist_device(r.name, 8, 6, 80, 2385, 5734)), r.want) << r.name;
  EXPECT_EQ(al::filter_string(usb_allowlist_device("", 3, 1, 2, 1133, 49195)), ",3,1,2,1133,49195,0,0");
}

TEST(UsbAllowlist, EntryForms) {
  constexpr std::uint32_t any = al::kAny;
  struct Row {
    Info entry;
    std::string want;
  };
  for (const Row &r : {Row{{"", 3, 1, any, 0x046d, any}, "0x046d:* class=3/1/*"},
                       Row{{"", any, any, any, any, any}, "*:* class=*/*/*"},
                       Row{{"", 0, 0, 0, 1, 0}, "0x0001:0x0000 class=0/0/0"},
                       Row{{"", 255, 0, 0, 0x12345, 0xc52b}, "0x12345:0xc52b class=255/0/0"}})
    EXPECT_EQ(al::format_entry(r.entry), r.want);
}

TEST(UsbAllowlist, Matching) {
  constexpr std::uint32_t any = al::kAny;
  const auto dev = usb_allowlist_device("Mouse", 3, 1, 2, 0x046d, 0xc52b);
  struct Row {
    Info entry;
    bool want;
  };
  for (const Row &r : {Row{{"", any, any, any, any, any}, true},
                       Row{{"x", 3, 1, 2, 0x046d, 0xc52b, true, true}, true},
                       Row{{"", any, any, any, 0x046d, 0xc52c}, false},
                       Row{{"", any, any, any, 0x046d, any}, true},
                       Row{{"", 8, any, any, any, any}, false},
                       Row{{"", any, 2, any, any, any}, false},
                       Row{{"", any, any, 1, any, any}, false},
                       Row{{"", any, any, any, 0x046e, any}, false}})
    EXPECT_EQ(al::entry_matches(r.entry, dev), r.want) << al::format_entry(r.entry);
}

}  // namespace
