// libusb's error codes and transfer statuses as the device-access
// interface's result codes, in one table each. Codes libusb may add later
// read as kIOReturnError.
#pragma once

#include "ivo/io_return.hpp"

namespace ivo::platform {

// A libusb_error (0 or negative).
IOReturn ioReturnOfLibusbError(int error);
// A libusb_transfer_status, of a whole transfer or of one isochronous packet.
IOReturn ioReturnOfTransferStatus(int status);

}  // namespace ivo::platform
