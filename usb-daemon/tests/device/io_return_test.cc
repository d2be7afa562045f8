#include <cstring>
#include <libusb.h>
#include <vector>

#include <gtest/gtest.h>

#include "ivo/io_return.hpp"
#include "ivo/platform/libusb_status.hpp"
#include "device_log.hpp"

namespace {

using namespace ivo;

TEST(IoReturnMapsTest, BothMapsHaveEveryRow) {
  EXPECT_EQ(ioReturnToUsbdTableSize(), 33u);
  EXPECT_EQ(usbdToIOReturnTableSize(), 35u);  // every row of the table
}

// Every row of both maps, the values the peers read: a status mistyped in
// one row changes what the remote host's driver makes of a failed transfer.
TEST(IoReturnMapsTest, EveryRowOfBothTables) {
  struct Case {
    std::uint32_t from, to;
  };
  const Case to_usbd[] = {
      {0xE00002C2, 0x80000300},  // kIOReturnBadArgument -> INVALID_PARAMETER
      {0xE00002C7, 0xC0000E00},  // kIOReturnUnsupported -> NOT_SUPPORTED
      {0xE00002D5, 0x80000400},  // kIOReturnBusy -> ERROR_BUSY
      {0xE0004051, 0xC0006000},  // kIOUSBTransactionTimeout -> TIMEOUT
      {0xE00002EC, 0x80000700},  // kIOReturnNoBandwidth -> NO_BANDWIDTH
      {0xE00002ED, 0xC0000005},  // kIOReturnNotResponding -> DEV_NOT_RESPONDING
      {0xE00002DB, 0xC0003000},  // kIOReturnNoSpace -> BUFFER_TOO_SMALL
      {0xE00002C0, 0xC0007000},  // kIOReturnNoDevice -> DEVICE_GONE
      {0xE00002BE, 0xC0001000},  // kIOReturnNoResources -> INSUFFICIENT_RESOURCES
      {0xE000404E, 0xC0004000},  // kIOUSBInterfaceNotFound -> INTERFACE_NOT_FOUND
      {0xE0004057, 0xC0100009},  // kIOUSBEndpointNotFound -> BAD_ENDPOINT_ADDRESS
      {0xE0004061, 0x80000600},  // kIOUSBUnknownPipeErr -> INVALID_PIPE_HANDLE
      {0xE0004056, 0xC0000F00},  // kIOUSBConfigNotFound -> INVALID_CONFIGURATION_DESCRIPTOR
      {0xE00002EB, 0xC0010000},  // kIOReturnAborted -> CANCELED
      {0xE0004050, 0xC0010000},  // kIOUSBTransactionReturned -> CANCELED
      {0xE000404F, 0xC0000004},  // kIOUSBPipeStalled -> STALL_PID
      {0xE0005000, 0xC0000004},  // IOUSBHost pipe stalled -> STALL_PID
      {0xE00002EE, 0xC0000A00},  // kIOReturnIsoTooOld -> BAD_START_FRAME
      {0xE00002EF, 0xC0000A00},  // kIOReturnIsoTooNew -> BAD_START_FRAME
      {0xE000400E, 0xC0000A00},  // kIOUSBNotSent1Err -> BAD_START_FRAME
      {0xE000400F, 0xC0000A00},  // kIOUSBNotSent2Err -> BAD_START_FRAME
      {0xE0004001, 0xC0000001},  // kIOUSBCRCErr -> CRC
      {0xE0004002, 0xC0000002},  // kIOUSBBitstufErr -> BTSTUFF
      {0xE0004003, 0xC0000003},  // kIOUSBDataToggleErr -> DATA_TOGGLE_MISMATCH
      {0xE0004007, 0xC0000007},  // kIOUSBWrongPIDErr -> UNEXPECTED_PID
      {0xE0004006, 0xC0000006},  // kIOUSBPIDCheckErr -> PID_CHECK_FAILURE
      {0xE000400C, 0xC000000C},  // kIOUSBBufferOverrunErr -> BUFFER_OVERRUN
      {0xE000400D, 0xC000000D},  // kIOUSBBufferUnderrunErr -> BUFFER_UNDERRUN
      {0xE00002E8, 0xC0000008},  // kIOReturnOverrun -> DATA_OVERRUN
      {0xE00002E7, 0xC0000009},  // kIOReturnUnderrun -> DATA_UNDERRUN
      {0xE00002E9, 0x80000800},  // kIOReturnDeviceError -> INTERNAL_HC_ERROR
      {0xE000400A, 0xC000000A},  // kIOUSBReserved1Err -> RESERVED1
      {0xE000400B, 0xC000000B},  // kIOUSBReserved2Err -> RESERVED2
  };
  for (const Case &c : to_usbd) EXPECT_EQ(ioReturnToUsbdStatus(io::code(c.from)), c.to) << std::hex << c.from;
  const Case to_io[] = {
      {0x80000300, 0xE00002C2},  // INVALID_PARAMETER -> kIOReturnBadArgument
      {0xC0000E00, 0xE00002C7},  // NOT_SUPPORTED -> kIOReturnUnsupported
      {0x80000400, 0xE00002D5},  // ERROR_BUSY -> kIOReturnBusy
      {0xC0006000, 0xE0004051},  // TIMEOUT -> kIOUSBTransactionTimeout
      {0x80000700, 0xE00002EC},  // NO_BANDWIDTH -> kIOReturnNoBandwidth
      {0xC0000005, 0xE00002ED},  // DEV_NOT_RESPONDING -> kIOReturnNotResponding
      {0xC0000011, 0xE00002ED},  // XACT_ERROR -> kIOReturnNotResponding
      {0xC0003000, 0xE00002DB},  // BUFFER_TOO_SMALL -> kIOReturnNoSpace
      {0xC0007000, 0xE00002C0},  // DEVICE_GONE -> kIOReturnNoDevice
      {0xC0001000, 0xE00002BE},  // INSUFFICIENT_RESOURCES -> kIOReturnNoResources
      {0xC0004000, 0xE000404E},  // INTERFACE_NOT_FOUND -> kIOUSBInterfaceNotFound
      {0x80000600, 0xE0004061},  // INVALID_PIPE_HANDLE -> kIOUSBUnknownPipeErr
      {0xC0100009, 0xE0004057},  // BAD_ENDPOINT_ADDRESS -> kIOUSBEndpointNotFound
      {0xC0000F00, 0xE0004056},  // INVALID_CONFIGURATION_DESCRIPTOR -> kIOUSBConfigNotFound
      {0xC0010000, 0xE00002EB},  // CANCELED -> kIOReturnAborted
      {0xC0000004, 0xE000404F},  // STALL_PID -> kIOUSBPipeStalled
      {0xC0000030, 0xE000404F},  // ENDPOINT_HALTED -> kIOUSBPipeStalled
      {0xC0000A00, 0xE00002EE},  // BAD_START_FRAME -> kIOReturnIsoTooOld
      {0x80000900, 0xE00002E7},  // ERROR_SHORT_TRANSFER -> kIOReturnUnderrun
      {0xC0000B00, 0xE00002BC},  // ISOCH_REQUEST_FAILED -> kIOReturnError
      {0xC0050000, 0xE00002EE},  // ISO_NOT_ACCESSED_LATE -> kIOReturnIsoTooOld
      {0xC0000001, 0xE0004001},  // CRC -> kIOUSBCRCErr
      {0xC0000002, 0xE0004002},  // BTSTUFF -> kIOUSBBitstufErr
      {0xC0000003, 0xE0004003},  // DATA_TOGGLE_MISMATCH -> kIOUSBDataToggleErr
      {0xC0000007, 0xE0004007},  // UNEXPECTED_PID -> kIOUSBWrongPIDErr
      {0xC0000006, 0xE0004006},  // PID_CHECK_FAILURE -> kIOUSBPIDCheckErr
      {0xC000000C, 0xE000400C},  // BUFFER_OVERRUN -> kIOUSBBufferOverrunErr
      {0xC000000D, 0xE000400D},  // BUFFER_UNDERRUN -> kIOUSBBufferUnderrunErr
      {0xC0000012, 0xE00002E8},  // BABBLE_DETECTED -> kIOReturnOverrun
      {0xC0000008, 0xE00002E8},  // DATA_OVERRUN -> kIOReturnOverrun
      {0xC0000009, 0xE00002E7},  // DATA_UNDERRUN -> kIOReturnUnderrun
      {0xC0009000, 0xE00002E9},  // HUB_INTERNAL_ERROR -> kIOReturnDeviceError
      {0x80000800, 0xE00002E9},  // INTERNAL_HC_ERROR -> kIOReturnDeviceError
      {0xC000000A, 0xE000400A},  // RESERVED1 -> kIOUSBReserved1Err
      {0xC000000B, 0xE000400B},  // RESERVED2 -> kIOUSBReserved2Err
  };
  for (const Case &c : to_io)
    EXPECT_EQ(static_cast<std::uint32_t>(usbdStatusToIOReturn(c.from)), c.to) << std::hex << c.from;
}

TEST(IoReturnMapsTest, ToUsbdStatus) {
  struct Case {
    std::uint32_t io, usbd;
  } cases[] = {
      {0, 0},
      {0x12345678, 0x80000300},
      {0xE0004050, 0xC0010000},  // transaction returned: canceled
      {0xE00002EB, 0xC0010000},
      {0xE0005000, 0xC0000004},
      {0xE00002C0, 0xC0007000},
      {0xE000400F, 0xC0000A00},
      {0xE00002E9, 0x80000800},
  };
  for (const Case &c : cases) EXPECT_EQ(ioReturnToUsbdStatus(io::code(c.io)), c.usbd) << std::hex << c.io;
}

TEST(IoReturnMapsTest, IsoStatusRule) {
  struct Case {
    std::uint32_t io, usbd;
  } cases[] = {
      {0, 0},
      {0xE00002E7, 0},           // underrun is success
      {0xE00002E8, 0xC0000012},  // babble
      {0xE00002ED, 0xC0000011},
      {0xE00002EE, 0xC0050000},
      {0xE000400E, 0xC0020000},
      {0xE000400F, 0xC0040000},
      {0xE000404F, 0xC0000030},
      {0xE0005000, 0xC0000030},
      {0xE00002C0, 0xC0007000},  // the general map for the rest
  };
  for (const Case &c : cases) EXPECT_EQ(ioReturnToUsbdIsoStatus(io::code(c.io)), c.usbd) << std::hex << c.io;
}

TEST(IoReturnMapsTest, FromUsbdStatus) {
  struct Case {
    std::uint32_t usbd, io;
  } cases[] = {
      {0, 0},
      {0x40000000, 0},  // pending
      {0x7FFFFFFF, 0},
      {0xC0000030, 0xE000404F},
      {0xC0000999, 0xE00002BC},
      {0xC0000011, 0xE00002ED},
      {0x80000900, 0xE00002E7},
      {0xC0009000, 0xE00002E9},
      {0xC0000012, 0xE00002E8},
  };
  for (const Case &c : cases) EXPECT_EQ(usbdStatusToIOReturn(c.usbd), io::code(c.io)) << std::hex << c.usbd;
}

TEST(IoReturnMapsTest, Names) {
  EXPECT_EQ(ioReturnName(io::code(0xE0005000)), "kIOUSBPipeStalled");
  EXPECT_EQ(ioReturnName(io::code(0xE000404F)), "kIOUSBPipeStalled");
  EXPECT_EQ(ioReturnName(io::code(0xE00002E7)), "kIOReturnUnderrun");
  EXPECT_EQ(ioReturnName(io::code(0xE0004050)), "kIOUSBTransactionReturned");
  EXPECT_EQ(ioReturnName(io::code(0xE00002BC)), "kIOReturn?");
  EXPECT_EQ(ioReturnName(0), "kIOReturn?");
}

TEST(IoReturnMapsTest, ShowAlertLogsAndRefuses) {
  ivousbd_device_test::logPath();
  EXPECT_EQ(showAlert(nullptr), -1);
  EXPECT_EQ(showAlert("crash"), -1);
  EXPECT_TRUE(ivousbd_device_test::logHas("not showing the '?' alert: this build reports failures in the log only"));
  EXPECT_TRUE(ivousbd_device_test::logHas("not showing the 'crash' alert"));
}

// A 64-bit isochronous URB of `n` packets with the given offsets.
std::vector<std::uint8_t> isoch_urb(std::uint32_t tbl, std::vector<std::uint32_t> offsets, std::uint32_t lastLength) {
  std::vector<std::uint8_t> urb(140 + 12 * offsets.size(), 0);
  auto put = [&](std::size_t at, std::uint32_t v) { std::memcpy(&urb[at], &v, 4); };
  put(36, tbl);
  put(132, static_cast<std::uint32_t>(offsets.size()));
  for (std::size_t i = 0; i < offsets.size(); ++i) put(140 + 12 * i, offsets[i]);
  put(140 + 12 * (offsets.size() - 1) + 4, lastLength);
  return urb;
}

TEST(IsochPackingTest, PacksReceivedBytesFromTheStart) {
  auto bytes = isoch_urb(576, {0, 192, 384}, 0);
  IsochUrb urb(bytes, kIsochUrb64);
  auto frames = isochFramesOf(urb);
  ASSERT_EQ(frames.size(), 3u);
  for (const auto &f : frames) {
    EXPECT_EQ(f.requestCount, 192u);
    EXPECT_EQ(f.status, io::code(0xFFFFFFFF));
  }
  EXPECT_EQ(isochTotal(frames), 576u);

  std::vector<std::uint8_t> in(576);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i / 192 + 1);
  frames[0] = {0, 192, 100};
  frames[1] = {0, 192, 0};
  frames[2] = {io::kUnderrun, 192, 192};
  std::vector<std::uint8_t> out(576, 0);
  EXPECT_EQ(completeIsochFrames(0, frames, in, out, urb), 292u);
  EXPECT_EQ(urb.length(0), 100u);
  EXPECT_EQ(urb.length(1), 0u);
  EXPECT_EQ(urb.length(2), 192u);
  for (std::size_t i = 0; i < 292; ++i) ASSERT_EQ(out[i], i < 100 ? 1 : 3) << i;
  EXPECT_EQ(out[292], 0);
}

TEST(IsochPackingTest, FrameStatuses) {
  auto bytes = isoch_urb(300, {0, 100, 200}, 100);
  IsochUrb urb(bytes, kIsochUrb64);
  auto frames = isochFramesOf(urb);
  frames[0] = {io::kUsbNotSent1Err, 100, 50};
  frames[1] = {io::kOverrun, 100, 100};
  frames[2] = {0, 100, 10};
  std::vector<std::uint8_t> in(300, 7), out(300, 0);
  EXPECT_EQ(completeIsochFrames(0, frames, in, out, urb), 10u);
  EXPECT_EQ(urb.length(0), 0u);
  EXPECT_EQ(urb.status(0), 0u);
  EXPECT_EQ(urb.length(1), 0u);
  EXPECT_EQ(urb.status(1), usbd::kBabbleDetected);
  EXPECT_EQ(urb.length(2), 10u);
}

TEST(IsochPackingTest, AbortAndOtherFailures) {
  auto bytes = isoch_urb(300, {0, 100, 200}, 100);
  IsochUrb urb(bytes, kIsochUrb64);
  for (std::uint32_t i = 0; i < 3; ++i) {
    urb.setLength(i, 55);
    urb.setStatus(i, 0xC0000001);
  }
  auto frames = isochFramesOf(urb);
  std::vector<std::uint8_t> in(300), out(300);
  EXPECT_EQ(completeIsochFrames(io::kNoDevice, frames, in, out, urb), 0u);
  EXPECT_EQ(urb.length(1), 55u);  // left as they are
  EXPECT_EQ(completeIsochFrames(io::kAborted, frames, in, out, urb), 0u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(urb.length(i), 0u);
    EXPECT_EQ(urb.status(i), 0u);
  }
}

TEST(IsochPackingTest, PeerUrbCannotReachPastItsBuffers) {
  // Offsets going backwards ask for nothing rather than for 4 GiB; a count
  // beyond the entries the URB carries is cut; the 32-bit layout reads its
  // own offsets.
  auto bytes = isoch_urb(100, {50, 10, 0}, 0);
  IsochUrb urb(bytes, kIsochUrb64);
  auto frames = isochFramesOf(urb);
  EXPECT_EQ(frames[0].requestCount, 0u);
  EXPECT_EQ(frames[2].requestCount, 100u);
  std::uint32_t many = 1000000;
  std::memcpy(&bytes[132], &many, 4);
  EXPECT_EQ(IsochUrb(bytes, kIsochUrb64).packetsCarried(), 3u);
  frames = {{0, 1000, 1000}};
  std::vector<std::uint8_t> in(10, 1), out(4, 0);
  EXPECT_EQ(completeIsochFrames(0, frames, in, out, urb), 4u);

  std::vector<std::uint8_t> u32(84 + 24, 0);
  std::uint32_t tbl = 64, n = 2, second = 16;
  std::memcpy(&u32[24], &tbl, 4);
  std::memcpy(&u32[76], &n, 4);
  std::memcpy(&u32[84 + 12], &second, 4);
  auto f32 = isochFramesOf(IsochUrb(u32, kIsochUrb32));
  ASSERT_EQ(f32.size(), 2u);
  EXPECT_EQ(f32[0].requestCount, 16u);
  EXPECT_EQ(f32[1].requestCount, 48u);
}

TEST(LibusbStatusTest, ErrorsAndTransferStatuses) {
  using platform::ioReturnOfLibusbError;
  using platform::ioReturnOfTransferStatus;
  struct Case {
    int code;
    IOReturn io;
  };
  for (const Case &c : {Case{LIBUSB_SUCCESS, 0}, Case{LIBUSB_ERROR_BUSY, io::kExclusiveAccess},
                        Case{LIBUSB_ERROR_NO_DEVICE, io::kNoDevice}, Case{LIBUSB_ERROR_PIPE, io::kUsbPipeStalled},
                        Case{LIBUSB_ERROR_TIMEOUT, io::kUsbTransactionTimeout},
                        Case{LIBUSB_ERROR_ACCESS, io::kNotPermitted}, Case{LIBUSB_ERROR_NO_MEM, io::kNoResources},
                        Case{LIBUSB_ERROR_OTHER, io::kError}, Case{-1000, io::kError}})
    EXPECT_EQ(ioReturnOfLibusbError(c.code), c.io) << c.code;
  for (const Case &c : {Case{LIBUSB_TRANSFER_COMPLETED, 0}, Case{LIBUSB_TRANSFER_CANCELLED, io::kAborted},
                        Case{LIBUSB_TRANSFER_STALL, io::kUsbPipeStalled}, Case{LIBUSB_TRANSFER_NO_DEVICE, io::kNoDevice},
                        Case{LIBUSB_TRANSFER_OVERFLOW, io::kOverrun},
                        Case{LIBUSB_TRANSFER_TIMED_OUT, io::kUsbTransactionTimeout}, Case{99, io::kError}})
    EXPECT_EQ(ioReturnOfTransferStatus(c.code), c.io) << c.code;
  // Through to the remote stack: a stalled transfer is STALL_PID.
  EXPECT_EQ(ioReturnToUsbdStatus(ioReturnOfTransferStatus(LIBUSB_TRANSFER_STALL)), usbd::kStallPid);
}

}  // namespace
