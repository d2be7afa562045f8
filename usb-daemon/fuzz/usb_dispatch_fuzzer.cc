// The server translator's whole request path on a simulated device: each
// input is a run of redirection packets ([u16 length][packet], either URB
// layout as the packet's flags say), parsed and dispatched in order by a
// fresh server, which is then shut down with whatever is still on the
// device.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "ivo/log.hpp"
#include "ivo/net.hpp"
#include "ivo/platform/sim_usb_device.hpp"
#include "ivo/usb_server.hpp"

namespace {

constexpr const char *kDispatchFuzzScript = R"(device vid=0x046d pid=0xc52b serial="F1"
interface 0 class=8 subclass=6 protocol=0x50 function=mass-storage blocks=64
endpoint 0x81 bulk
endpoint 0x02 bulk
interface 1 class=0xff function=loopback
endpoint 0x83 bulk maxpacket=64
endpoint 0x04 bulk maxpacket=64
interface 2 class=1 subclass=2 function=audio-source
interface 2 alt=1 class=1 subclass=2 function=audio-source
endpoint 0x86 isochronous maxpacket=192 interval=1
)";

struct DispatchFuzzWorld {
  std::shared_ptr<ivo::platform::SimUsbBus> bus = std::make_shared<ivo::platform::SimUsbBus>();
  std::shared_ptr<ivo::USBDeviceProxy> proxy;
  DispatchFuzzWorld() {
    ivo::log::setLogLevel(0);
    std::shared_ptr<ivo::platform::SimUsbDevice> sim = ivo::platform::SimUsbDevice::fromScript(kDispatchFuzzScript);
    sim->setLocationID(0x09990000);
    bus->plug("9-9", sim);
    proxy = std::make_shared<ivo::USBDeviceProxy>("fuzz", bus);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static DispatchFuzzWorld *world = new DispatchFuzzWorld();
  world->proxy->OpenDevice("9-9");
  auto net = std::make_shared<ivo::Net>(1, ivo::Net::Role::Server, 0x09990000,
                                        ivo::serverTranslatorFactory(world->proxy));
  if (net->startLocalDelivery({"fuzz", "9-9"}, nullptr, nullptr, [](const ivo::buffer &) { return 0; }, nullptr) != 0)
    return 0;
  std::size_t at = 0;
  while (size - at >= 2) {
    std::size_t n = data[at] | static_cast<std::size_t>(data[at + 1]) << 8;
    at += 2;
    if (n > size - at) n = size - at;
    ivo::buffer packet;
    packet.bytes().assign(data + at, data + at + n);
    net->deliverLocalPacket(packet);
    at += n;
  }
  net->destroy();
  return 0;
}
