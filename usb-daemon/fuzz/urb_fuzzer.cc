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
#include "ivo/urb_requests.hpp"
#include "ivo/usb_descriptors.hpp"
#include "ivo/usb_names.hpp"

namespace {

using ivo::urbreq::Answer;

// A server whose slots answer nothing; it keeps the configuration.
struct UrbFuzzSlots : ivo::urbreq::Slots {
  // The only state of the slots: what one handler stores through setCurrentConfiguration is what a
  // later handler gets from currentConfiguration. It is null until then.
  std::shared_ptr<ivo::ConfigurationDescr> config;
  std::shared_ptr<ivo::ConfigurationDescr> currentConfiguration() override { return config; }
  void setCurrentConfiguration(std::shared_ptr<ivo::ConfigurationDescr> c) override { config = std::move(c); }
  int deviceSpeed() override { return 3; }
  std::uint32_t unconfigureDevice(const Answer &) override { return 0; }
  std::uint32_t selectConfiguration(const Answer &, const std::shared_ptr<ivo::ConfigurationDescr> &) override { return 0; }
  std::uint32_t selectInterface(const Answer &, const std::shared_ptr<ivo::InterfaceDescr> &) override { return 0; }
  // From here on, each slot that returns an Answer gives null, so the handlers' own parsing runs
  // but no transfer takes place.
  Answer getConfiguration(const Answer &, const ivo::urb::UrbViews &, std::uint32_t) override { return nullptr; }
  Answer getInterface(const Answer &, const ivo::urb::UrbViews &, std::uint32_t, std::uint16_t) override { return nullptr; }
  Answer getMsFeatureDescriptor(const Answer &, const ivo::urb::UrbViews &, int) override { return nullptr; }
  Answer controlTransfer(const Answer &, const ivo::urb::UrbViews &, bool, const std::uint32_t *) override { return nullptr; }
  Answer bulkOrInterruptTransfer(const Answer &, const ivo::urb::UrbViews &, const std::shared_ptr<ivo::EndpointDescr> &,
                                 std::uint32_t, bool) override {
    return nullptr;
  }
  Answer isochTransfer(const Answer &, const ivo::urb::UrbViews &, const std::shared_ptr<ivo::EndpointDescr> &,
                       bool) override {
    return nullptr;
  }
  Answer featureRequest(const Answer &, const ivo::urb::UrbViews &, std::uint8_t, std::uint8_t) override { return nullptr; }
  Answer vendorOrClassRequest(const Answer &, const ivo::urb::UrbViews &, std::uint8_t, bool) override { return nullptr; }
  Answer descriptorRequest(const Answer &, const ivo::urb::UrbViews &, std::uint8_t, std::uint8_t, std::uint16_t, bool,
                           bool) override {
    return nullptr;
  }
  Answer getStatusRequest(const Answer &, const ivo::urb::UrbViews &, std::uint8_t, std::uint8_t) override { return nullptr; }
  Answer pipeRequest(const Answer &, const std::shared_ptr<ivo::EndpointDescr> &, int) override { return nullptr; }
  void handleIsochRate(const Answer &) override {}
};

// The select-configuration request first (so handles resolve), then the
// handler the second byte picks on the same bytes.
void urb_fuzz_handlers(std::uint8_t layout, std::uint8_t which, std::span<const std::uint8_t> bytes) {
  // Fresh for each input, so no configuration carries over and a failure can be repeated from its
  // input alone.
  UrbFuzzSlots slots;
  // Builds a separate packet with its own copy of the bytes for each call, so changes the first
  // handler makes to its request cannot reach the second.
  auto request = [&] {
    auto r = std::make_shared<ivo::WUNP_in>();
    r->urb64 = layout & 1;
    r->data.bytes().assign(bytes.begin(), bytes.end());
    return r;
  };
  ivo::urbreq::urb_select_configuration(slots, request());
  auto r = request();
  // The same byte also supplies the arguments: bit 0x10 a choice of two, the top two bits a number
  // from 0 to 3. For example, 0x41 is 65, and 65 % 12 picks case 5 with 0x20 and 1.
  switch (which % 12) {
    case 0: ivo::urbreq::urb_select_interface(slots, r); break;
    case 1: ivo::urbreq::urb_control_transfer(slots, r, which & 0x10); break;
    case 2: ivo::urbreq::urb_bulk_or_interrupt_transfer(slots, r); break;
    case 3: ivo::urbreq::urb_isoch_transfer(slots, r); break;
    case 4: ivo::urbreq::urb_control_feature_request(slots, r, "f", which & 0x10, which >> 6); break;
    case 5: ivo::urbreq::urb_control_vendor_or_class_request(slots, r, "v", which & 0x10 ? 0x40 : 0x20, which >> 6); break;
    case 6: ivo::urbreq::urb_control_descriptor_request(slots, r, "d", which & 0x10, which >> 6); break;
    case 7: ivo::urbreq::urb_control_get_status_request(slots, r, "s", which >> 6); break;
    case 8: ivo::urbreq::urb_pipe_request(slots, r, "p", which >> 6); break;
    case 9: ivo::urbreq::urb_get_configuration(slots, r); break;
    case 10: ivo::urbreq::urb_get_interface(slots, r); break;
    default: ivo::urbreq::urb_get_ms_feature_descriptor(slots, r); break;
  }
  // A handler may enlarge the request's data, but to no more than 65536 bytes above
  // kFrameDataLimit.
  if (r->data.size() > ivo::urbreq::kFrameDataLimit + 0x10000) std::abort();
}

}  // namespace

// The first byte steers the run: bit 0 picks the URB layout, bit 1 goes to buildWunpFrame and the
// high four bits to ConfigurationDescr::create. So 0x31 means urb64 set, bit 1 clear and the value
// 3. All later bytes serve first as a URB, then as a bare configuration descriptor, then as
// handler input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  ivo::WUNP_in p;
  p.urb64 = data[0] & 1;
  p.majorFunction = ivo::wunp::kIrpMjInternalDeviceControl;
  ivo::urb::setIoControlCode(p, ivo::wunp::kIoctlInternalUsbSubmitUrb);
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  // A copy, because the status write below changes the packet while the fuzzer's input must stay
  // unmodified; rest is read again afterwards.
  p.data.bytes().assign(rest.begin(), rest.end());
  ivo::urb::UrbViews views = ivo::urb::getURB(p, "fuzz");
  auto after = ivo::urb::urbTransferData(views);
  // The transfer data is a part of the packet's data, so it can never be the longer of the two.
  if (!views.empty() && after.size() > p.data.size()) std::abort();
  // A select-configuration request: the model from its records and the
  // descriptor after the URB.
  if (!views.empty() && ivo::usb::validateConfigDescriptor(after) > 0) {
    // Creation may fail even on a validated descriptor; the model steps are then skipped.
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
  // Kept after the model steps, since views and after were taken from p before this write.
  ivo::urb::setUrbStatus(p, 0xC0000004);
  (void)ivo::urb::buildWunpFrame(p, 0, data[0] & 2);

  int count = ivo::usb::validateConfigDescriptor(rest);
  if (count > 0) {
    // Every interface the walk counted can be stepped over.
    auto at = ivo::usb::firstInterface(rest, true);
    // i counts interfaces, not descriptors: the inner loop skips whatever lies between them. The
    // offset is tested for presence before each use, as a step may yield none.
    for (int i = 0; at && *at < rest.size() && i < count; ++i) {
      while (at && *at < rest.size() && !ivo::usb::isInterfaceDescriptor(rest, *at)) at = ivo::usb::nextDescriptor(rest, *at);
      // Running out of descriptors before count is reached ends the walk without an abort.
      if (!at || *at >= rest.size()) break;
      // A body offset equal to rest.size() is allowed: the interface descriptor is then the last
      // thing in the input.
      if (auto body = ivo::usb::interfaceBody(rest, *at); !body || *body > rest.size()) std::abort();
      at = ivo::usb::nextInterface(rest, *at);
    }
  }
  // Outside the count check, so the search also runs over bytes that failed validation. The first
  // two bytes are both the search values and the start of the searched data.
  if (rest.size() >= 2) (void)ivo::usb::findInterface(rest, rest[0], rest[1]);
  // The handler byte is the input's second and the request starts at the third, so a two-byte
  // input gives the handlers an empty request.
  if (rest.size() >= 1) urb_fuzz_handlers(data[0], rest[0], rest.subspan(1));
  return 0;
}
