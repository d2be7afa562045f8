// URB header checks in both layouts, statuses, texts and the frame builder.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "engine_log.hpp"
#include "ivo/urb_helpers.hpp"

namespace {

using ivousbd_engine_test::logHas;
using namespace ivo::urb;

// The size is the number of bytes really there and length is what the URB header claims, so a case
// can make them disagree. The function code goes to byte 16 of the parameters, and its default is
// the one hasURB() accepts.
ivo::WUNP_in urbh_packet(bool urb64, std::size_t size, std::uint16_t length, std::uint32_t code = 0x00220003) {
  ivo::WUNP_in p;
  p.urb64 = urb64;
  p.irp = 77;
  p.majorFunction = ivo::wunp::kIrpMjInternalDeviceControl;
  std::memcpy(p.parameters + 16, &code, 4);
  p.data.bytes().assign(size, 0);
  // The claimed length fills the first two bytes of the URB. It is skipped when they do not exist,
  // so size 0 stays a truly empty buffer.
  if (size >= 2) std::memcpy(p.data.data(), &length, 2);
  return p;
}

// A URB is usable when its header is complete, 24 bytes in the 64-bit layout or 16 in the 32-bit
// one, and the claimed length does not exceed the data. With 72 bytes and a claim of 80 the header
// fits, but the claim fails.
TEST(UrbHelpersTest, HeaderChecksInBothLayouts) {
  (void)ivousbd_engine_test::logPath();
  struct Case {
    bool urb64;
    std::size_t size;
    std::uint16_t length;
    bool usable;
    const char *line;
  } cases[] = {
      {true, 23, 23, false, "getURB: buffer size(23) less than UrbHeader(24) or UrbHeader.Length(23), irp 77"},
      {true, 24, 24, true, nullptr},
      {false, 16, 16, true, nullptr},
      {false, 72, 80, false, "getURB: buffer size(72) less than UrbHeader(16) or UrbHeader.Length(80), irp 77"},
      {false, 0, 0, false, "getURB: buffer size(0) less than UrbHeader(0) or UrbHeader.Length(0), irp 77"},
  };
  for (const Case &c : cases) {
    auto p = urbh_packet(c.urb64, c.size, c.length);
    UrbViews v = getURB(p, "getURB");
    EXPECT_EQ(!v.empty(), c.usable) << c.size;
    if (c.usable) {
      // Only the view of the packet's own layout is filled. Callers can tell the layout by which
      // of the two is not empty.
      EXPECT_EQ((c.urb64 ? v.urb64 : v.urb32).size(), c.size);
      EXPECT_TRUE((c.urb64 ? v.urb32 : v.urb64).empty());
      EXPECT_EQ(p.status, 0u);
    } else {
      EXPECT_EQ(p.status, kStatusInvalidParameter);
      EXPECT_TRUE(logHas(c.line)) << c.line;
    }
  }
  // The URB claims 24 of the 40 bytes, so the transfer data starts at byte 24 and has 40 - 24 = 16
  // bytes.
  auto p = urbh_packet(false, 40, 24);
  p.data.data()[24] = 0x5A;
  auto after = urbTransferData(getURB(p, "t"));
  ASSERT_EQ(after.size(), 16u);
  EXPECT_EQ(after[0], 0x5A);
  EXPECT_TRUE(urbTransferData({}).empty());
}

// hasURB() needs the right major function, the right function code and a usable header. It is more
// than a query: for the 10-byte URB it also sets the packet's status.
TEST(UrbHelpersTest, HasUrbAndStatuses) {
  auto pnp = urbh_packet(false, 16, 16);
  pnp.majorFunction = ivo::wunp::kIrpMjPnp;
  EXPECT_FALSE(hasURB(pnp));
  auto function1 = urbh_packet(false, 16, 16, 0x00220007);
  EXPECT_FALSE(hasURB(function1));
  auto submit = urbh_packet(false, 16, 16);
  EXPECT_TRUE(hasURB(submit));
  auto shortUrb = urbh_packet(true, 10, 10);
  EXPECT_FALSE(hasURB(shortUrb));
  EXPECT_EQ(shortUrb.status, kStatusInvalidParameter);

  auto p = urbh_packet(true, 24, 24);
  // One call sets two statuses: the given value goes into the URB at byte 4, and a value mapped
  // from it becomes the packet's own status. Here 0xC0010000 turns into 0xC0000120.
  setUrbStatus(p, 0xC0010000);
  std::uint32_t urbStatus = 0;
  std::memcpy(&urbStatus, p.data.data() + 4, 4);
  EXPECT_EQ(urbStatus, 0xC0010000u);
  EXPECT_EQ(p.status, 0xC0000120u);
  setUrbStatus(p, 0xC0000004);
  EXPECT_EQ(p.status, 0xC0000001u);
  // A packet without a usable URB still gets the IRP status.
  auto empty = urbh_packet(false, 0, 0);
  setUrbStatus(empty, 0xC0007000);
  EXPECT_EQ(empty.status, 0xC000000Eu);
  EXPECT_EQ(irpStatusOfUsbdStatus(0xC0000E00), 0xC00000BBu);
  EXPECT_EQ(irpStatusOfUsbdStatus(0), 0u);
  setIoControlCode(p, 0x00220013);
  EXPECT_EQ(p.ioControlCode(), 0x00220013u);
}

TEST(UrbHelpersTest, Texts) {
  (void)ivousbd_engine_test::logPath();
  // The second argument says whether the direction is printed. Value 3 has bits 0 and 1 set,
  // giving IN and SHORT_OK; 0xE has bit 0 clear, giving OUT, and the three other flags follow from
  // the highest bit down.
  EXPECT_EQ(transferFlagsText(3, true), "[IN, SHORT_OK]");
  EXPECT_EQ(transferFlagsText(0, false), "[]");
  EXPECT_EQ(transferFlagsText(0xE, true), "[OUT, DEF_PIPE, ISO_ASAP, SHORT_OK]");
  EXPECT_EQ(transferFlagsText(4, false), "[ISO_ASAP]");
  // The two-byte fields are little-endian: bytes 0, 1 make wValue 0x100 and bytes 18, 0 make
  // wLength 18.
  const std::uint8_t setup[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
  EXPECT_EQ(setupPacketText(std::span<const std::uint8_t, 8>(setup)),
            "{bRequestType 0x80, bRequest 0x6, wValue 0x100, wIndex 0, wLength 18}");
  EXPECT_STREQ(pipe_request_function_str(0x1E), "SYNC_RESET_PIPE_AND_CLEAR_STALL");
  // An unknown function still yields a printable text, never null. The number itself appears only
  // in the log.
  EXPECT_STREQ(pipe_request_function_str(7), "pipe_request_function_str: invalid function");
  EXPECT_TRUE(logHas("pipe_request_function_str: invalid function: 7"));
}

// The frame is 8 bytes of transport header, 96 of packet head and 3 of data, 107 in all. The
// payload word counts 99, without the transport header, while the two size words inside the packet
// count all 107. The client flag changes only the type word, and the data starts at byte 8 + 96 =
// 104.
TEST(UrbHelpersTest, FrameBuilder) {
  ivo::WUNP_in p;
  p.irp = 9;
  p.data.bytes() = {1, 2, 3};
  for (bool client : {true, false}) {
    ivo::buffer f = buildWunpFrame(p, 0, client);
    ASSERT_EQ(f.size(), 107u);
    std::uint32_t type = 0, payload = 0, size = 0, need = 0, irp = 0;
    std::memcpy(&type, f.data(), 4);
    std::memcpy(&payload, f.data() + 4, 4);
    std::memcpy(&size, f.data() + 8, 4);
    std::memcpy(&need, f.data() + 12, 4);
    std::memcpy(&irp, f.data() + 8 + 20, 4);
    EXPECT_EQ(type, client ? 0u : 1u);
    EXPECT_EQ(payload, 99u);
    EXPECT_EQ(size, 107u);
    EXPECT_EQ(need, 107u);
    EXPECT_EQ(irp, 9u);
    EXPECT_EQ(f.data()[104], 1);
    EXPECT_EQ(f.data()[106], 3);
  }
}

}  // namespace
