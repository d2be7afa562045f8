// libFuzzer entry point; the body is usb_fuzz_data_frames (usb_fuzz_drivers.cc).
#include "usb_fuzz_drivers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, unsigned long size) {
  zul::features::usb::fuzz::usb_fuzz_data_frames(data, size);
  return 0;
}
