// What the remote stack puts in a URB request and what a device gives as a
// configuration descriptor: the URB header checks and status writes in the
// layout the first byte picks, a select-configuration request's model, and
// every walker over the rest taken as a configuration descriptor.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "ivo/urb_helpers.hpp"
#include "ivo/usb_descriptors.hpp"
#include "ivo/usb_names.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  ivo::WUNP_in p;
  p.urb64 = data[0] & 1;
  p.majorFunction = ivo::wunp::kIrpMjInternalDeviceControl;
  ivo::urb::setIoControlCode(p, ivo::wunp::kIoctlInternalUsbSubmitUrb);
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  p.data.bytes().assign(rest.begin(), rest.end());
  ivo::urb::UrbViews views = ivo::urb::getURB(p, "fuzz");
  auto after = ivo::urb::urbTransferData(views);
  if (!views.empty() && after.size() > p.data.size()) std::abort();
  // A select-configuration request: the model from its records and the
  // descriptor after the URB.
  if (!views.empty() && ivo::usb::validateConfigDescriptor(after) > 0) {
    if (auto config = ivo::ConfigurationDescr::create(views, after, data[0] >> 4)) {
      (void)config->updateFrom(after);
      (void)config->applyTo(views);
      (void)config->toString();
      std::vector<std::uint8_t> record;
      for (const auto &iface : config->interfaces) iface->asInterface(record, data[0] & 1);
    }
    (void)ivo::describeConfigDescriptor(after);
  }
  (void)ivo::urb::hasURB(p);
  ivo::urb::setUrbStatus(p, 0xC0000004);
  (void)ivo::urb::buildWunpFrame(p, 0, data[0] & 2);

  int count = ivo::usb::validateConfigDescriptor(rest);
  if (count > 0) {
    // Every interface the walk counted can be stepped over.
    auto at = ivo::usb::firstInterface(rest, true);
    for (int i = 0; at && *at < rest.size() && i < count; ++i) {
      while (at && *at < rest.size() && !ivo::usb::isInterfaceDescriptor(rest, *at)) at = ivo::usb::nextDescriptor(rest, *at);
      if (!at || *at >= rest.size()) break;
      if (auto body = ivo::usb::interfaceBody(rest, *at); !body || *body > rest.size()) std::abort();
      at = ivo::usb::nextInterface(rest, *at);
    }
  }
  if (rest.size() >= 2) (void)ivo::usb::findInterface(rest, rest[0], rest[1]);
  return 0;
}
