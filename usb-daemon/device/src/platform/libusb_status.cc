#include "ivo/platform/libusb_status.hpp"

#include <libusb.h>

namespace ivo::platform {

namespace {

struct ErrorRow {
  int libusb;
  IOReturn io;
};

// A busy interface is another driver's claim: the exclusive-access code the
// proxy retries on. An I/O error is what the kernel reports for protocol
// and transaction errors on the bus.
constexpr ErrorRow kErrors[] = {
    {LIBUSB_SUCCESS, io::kSuccess},
    {LIBUSB_ERROR_IO, io::kNotResponding},
    {LIBUSB_ERROR_INVALID_PARAM, io::kBadArgument},
    {LIBUSB_ERROR_ACCESS, io::kNotPermitted},
    {LIBUSB_ERROR_NO_DEVICE, io::kNoDevice},
    {LIBUSB_ERROR_NOT_FOUND, io::kNotFound},
    {LIBUSB_ERROR_BUSY, io::kExclusiveAccess},
    {LIBUSB_ERROR_TIMEOUT, io::kUsbTransactionTimeout},
    {LIBUSB_ERROR_OVERFLOW, io::kOverrun},
    {LIBUSB_ERROR_PIPE, io::kUsbPipeStalled},
    {LIBUSB_ERROR_INTERRUPTED, io::kAborted},
    {LIBUSB_ERROR_NO_MEM, io::kNoResources},
    {LIBUSB_ERROR_NOT_SUPPORTED, io::kUnsupported},
    {LIBUSB_ERROR_OTHER, io::kError},
};

constexpr ErrorRow kStatuses[] = {
    {LIBUSB_TRANSFER_COMPLETED, io::kSuccess},
    {LIBUSB_TRANSFER_ERROR, io::kNotResponding},
    {LIBUSB_TRANSFER_TIMED_OUT, io::kUsbTransactionTimeout},
    {LIBUSB_TRANSFER_CANCELLED, io::kAborted},
    {LIBUSB_TRANSFER_STALL, io::kUsbPipeStalled},
    {LIBUSB_TRANSFER_NO_DEVICE, io::kNoDevice},
    {LIBUSB_TRANSFER_OVERFLOW, io::kOverrun},
};

template <std::size_t N>
IOReturn lookup(const ErrorRow (&table)[N], int code) {
  for (const ErrorRow &r : table)
    if (r.libusb == code) return r.io;
  return io::kError;
}

}  // namespace

IOReturn ioReturnOfLibusbError(int error) { return lookup(kErrors, error); }
IOReturn ioReturnOfTransferStatus(int status) { return lookup(kStatuses, status); }

}  // namespace ivo::platform
