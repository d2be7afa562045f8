// The descriptor model from select-configuration requests in both layouts
// and device descriptors: handles, counts, default transfer sizes, packet
// sizes, what is written back, the index of pipe handles, the dumps.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "engine_log.hpp"
#include "ivo/usb_descriptors.hpp"

namespace {

using ivousbd_engine_test::logHas;

struct DescrPipe {
  std::uint16_t maxPacket = 0;
  std::uint8_t address = 0, interval = 0;
  std::uint32_t type = 2, maxTransfer = 0xFFFFFFFF, flags = 0;
};
struct DescrIface {
  std::uint8_t number = 0, alternate = 0;
  std::vector<DescrPipe> pipes;
};

void descr_put(std::vector<std::uint8_t> &v, std::size_t at, std::size_t n, std::uint64_t value) {
  for (std::size_t i = 0; i < n; ++i) v[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}
std::uint64_t descr_get(const std::vector<std::uint8_t> &v, std::size_t at, std::size_t n) {
  std::uint64_t x = 0;
  for (std::size_t i = 0; i < n; ++i) x |= static_cast<std::uint64_t>(v[at + i]) << (8 * i);
  return x;
}

// A select-configuration URB in the layout asked for.
std::vector<std::uint8_t> descr_select_urb(const std::vector<DescrIface> &ifaces, bool is64) {
  std::size_t head = is64 ? 40 : 24, rhead = is64 ? 24 : 16, psize = is64 ? 24 : 20;
  std::vector<std::uint8_t> u(head, 0);
  for (const DescrIface &i : ifaces) {
    std::size_t n = i.pipes.size();
    std::size_t size = rhead + psize * (n ? n : 1);
    std::size_t at = u.size();
    u.resize(at + size, 0);
    descr_put(u, at, 2, size);
    u[at + 2] = i.number;
    u[at + 3] = i.alternate;
    descr_put(u, at + (is64 ? 16 : 12), 4, n);
    for (std::size_t k = 0; k < n; ++k) {
      std::size_t p = at + rhead + k * psize;
      const DescrPipe &d = i.pipes[k];
      descr_put(u, p, 2, d.maxPacket);
      u[p + 2] = d.address;
      u[p + 3] = d.interval;
      descr_put(u, p + 4, 4, d.type);
      descr_put(u, p + (is64 ? 16 : 12), 4, d.maxTransfer);
      descr_put(u, p + (is64 ? 20 : 16), 4, d.flags);
    }
  }
  descr_put(u, 0, 2, u.size());
  return u;
}

// A configuration descriptor: interface 0 with bulk 0x81 (wMaxPacketSize
// given) and 0x02, interface 1 with an interrupt IN endpoint.
std::vector<std::uint8_t> descr_config(std::uint16_t bulkMax = 512, std::uint8_t interfaces = 2) {
  std::vector<std::uint8_t> c = {9, 2, 0, 0, interfaces, 1, 0, 0x80, 50};
  auto add = [&](std::initializer_list<std::uint8_t> d) { c.insert(c.end(), d); };
  add({9, 4, 0, 0, 2, 8, 6, 0x50, 0});
  add({7, 5, 0x81, 2, static_cast<std::uint8_t>(bulkMax), static_cast<std::uint8_t>(bulkMax >> 8), 0});
  add({7, 5, 0x02, 2, 0x00, 0x02, 0});
  add({9, 4, 1, 0, 1, 3, 1, 1, 0});
  add({9, 0x21, 0x11, 1, 0, 1, 0x22, 0x3F, 0});  // a HID descriptor between
  add({7, 5, 0x83, 3, 8, 0, 10});
  descr_put(c, 2, 2, c.size());
  return c;
}

ivo::urb::UrbViews descr_views(std::vector<std::uint8_t> &u, bool is64) {
  std::span<std::uint8_t> s(u);
  return is64 ? ivo::urb::UrbViews{{}, s} : ivo::urb::UrbViews{s, {}};
}

std::vector<DescrIface> descr_two_interfaces() {
  return {{0, 0, {{0, 0x81}, {0, 0x02}}}, {1, 0, {{0, 0x83, 0, 3}}}};
}

class DescriptorModelTest : public ::testing::TestWithParam<bool> {};

TEST_P(DescriptorModelTest, CreateUpdateApplyInEitherLayout) {
  (void)ivousbd_engine_test::logPath();
  bool is64 = GetParam();
  auto urb = descr_select_urb(descr_two_interfaces(), is64);
  auto cd = descr_config();
  auto config = ivo::ConfigurationDescr::create(descr_views(urb, is64), cd, 3);
  ASSERT_TRUE(config);
  ASSERT_EQ(config->getNumInterfaces(), 2u);
  auto i0 = config->interfaceAt(0);
  auto e0 = i0->endpointAt(0);
  // Handles in creation order: configuration, interface, its endpoints.
  EXPECT_EQ(i0->handle, config->handle + 1);
  EXPECT_EQ(e0->handle, config->handle + 2);
  EXPECT_EQ(config->findEndpoint(e0->handle), e0);
  EXPECT_FALSE(config->findEndpoint(config->handle));
  EXPECT_FALSE(config->interfaceAt(2));
  EXPECT_EQ(e0->MaximumTransferSize, 3424256u);  // bulk, asked 0xFFFFFFFF
  EXPECT_EQ(config->interfaceAt(1)->endpointAt(0)->MaximumTransferSize, 4194304u);

  ASSERT_TRUE(config->updateFrom(cd));
  EXPECT_EQ(i0->Class, 8);
  EXPECT_EQ(i0->Protocol, 0x50);
  EXPECT_EQ(e0->MaximumPacketSize, 512);
  EXPECT_EQ(e0->EndpointAddress, 0x81);
  auto intIn = config->interfaceAt(1)->endpointAt(0);
  EXPECT_EQ(intIn->Interval, 10);  // found past the HID descriptor
  EXPECT_EQ(intIn->PipeType, 3u);

  ASSERT_TRUE(config->applyTo(descr_views(urb, is64)));
  std::size_t handleSize = is64 ? 8 : 4;
  EXPECT_EQ(descr_get(urb, is64 ? 32 : 20, handleSize), config->handle & (is64 ? ~0ull : 0xFFFFFFFFull));
  std::size_t rec = is64 ? 40 : 24, pipe = rec + (is64 ? 24 : 16);
  EXPECT_EQ(descr_get(urb, rec + 8, handleSize), i0->handle);
  EXPECT_EQ(urb[rec + 4], 8);
  EXPECT_EQ(descr_get(urb, pipe, 2), 512u);
  EXPECT_EQ(descr_get(urb, pipe + 8, handleSize), e0->handle);
  EXPECT_EQ(descr_get(urb, pipe + (is64 ? 16 : 12), 4), 3424256u);
  if (!is64) {
    EXPECT_EQ(urb[pipe + 12 - 1], 0);  // the 4-byte handle did not spill
  }

  std::vector<std::uint8_t> record;
  i0->asInterface(record, is64);
  EXPECT_EQ(record.size(), is64 ? 72u : 56u);
  EXPECT_EQ(descr_get(record, 0, 2), record.size());
  EXPECT_EQ(descr_get(record, is64 ? 16 : 12, 4), 2u);
  std::string dump = config->toString();
  EXPECT_EQ(dump.rfind("CONFIGURATION #1(Handle ", 0), 0u) << dump;
  EXPECT_NE(dump.find("INTERFACE #1("), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Layouts, DescriptorModelTest, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "Urb64" : "Urb32"; });

TEST(DescriptorModel, CountsAndRecordsThatDoNotHold) {
  (void)ivousbd_engine_test::logPath();
  auto cd = descr_config(512, 3);
  auto urb = descr_select_urb(descr_two_interfaces(), true);
  EXPECT_FALSE(ivo::ConfigurationDescr::create(descr_views(urb, true), cd, 3));
  EXPECT_TRUE(logHas("ConfigurationDescr::create(): iface_cnt(2) != cd.bNumInterfaces(3)"));
  // A record of length 0: no records at all.
  auto zero = descr_select_urb(descr_two_interfaces(), true);
  descr_put(zero, 40, 2, 0);
  EXPECT_TRUE(ivo::selectConfigurationRecords(descr_views(zero, true)).empty());
  // A record that claims more pipes than it holds builds nothing.
  auto many = descr_select_urb(descr_two_interfaces(), true);
  descr_put(many, 40 + 16, 4, 1000);
  EXPECT_FALSE(ivo::ConfigurationDescr::create(descr_views(many, true), descr_config(), 3));
  // 127 records are too many.
  std::vector<DescrIface> lots(127);
  auto big = descr_select_urb(lots, false);
  EXPECT_TRUE(ivo::selectConfigurationRecords(descr_views(big, false)).empty());
}

TEST(DescriptorModel, DefaultTransferAndPacketSizes) {
  struct Case {
    std::uint32_t type;
    std::uint8_t address;
    int speed;
    std::uint32_t want;
  } cases[] = {
      {2, 0x81, 3, 3424256}, {3, 0x81, 3, 4194304}, {1, 0x81, 3, 1024},
      {1, 0x81, 2, 256},     {0, 0x00, 2, 4096},    {0, 0x01, 2, 65536},
  };
  for (const Case &c : cases) {
    auto urb = descr_select_urb({{0, 0, {{0, c.address, 0, c.type}}}}, true);
    std::vector<std::uint8_t> cd = {9, 2, 25, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 1, 0xFF, 0, 0, 0,
                                    7, 5, c.address, static_cast<std::uint8_t>(c.type), 64, 0, 1};
    auto config = ivo::ConfigurationDescr::create(descr_views(urb, true), cd, c.speed);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->interfaceAt(0)->endpointAt(0)->MaximumTransferSize, c.want) << c.type << " " << c.speed;
  }
  for (auto [speed, raw, want] : {std::tuple{3, 0x0C00, 2048}, {3, 0x1400, 3072}, {2, 0x1400, 0x1400}}) {
    auto urb = descr_select_urb(descr_two_interfaces(), true);
    auto cd = descr_config(static_cast<std::uint16_t>(raw));
    auto config = ivo::ConfigurationDescr::create(descr_views(urb, true), cd, speed);
    ASSERT_TRUE(config && config->updateFrom(cd));
    auto ep = config->interfaceAt(0)->endpointAt(0);
    EXPECT_EQ(ep->MaximumPacketSize, want) << speed << " " << raw;
    EXPECT_EQ(ep->wMaxPacketSize, raw);
  }
}

TEST(DescriptorModel, ChangeMaxPacketAndAlternateAny) {
  auto ifaces = descr_two_interfaces();
  ifaces[0].pipes[0].maxPacket = 512;
  ifaces[0].pipes[0].flags = 1;  // the peer sets the packet size
  auto urb = descr_select_urb(ifaces, true);
  auto cd = descr_config(64);
  auto config = ivo::ConfigurationDescr::create(descr_views(urb, true), cd, 3);
  ASSERT_TRUE(config && config->updateFrom(cd));
  auto ep = config->interfaceAt(0)->endpointAt(0);
  EXPECT_EQ(ep->MaximumPacketSize, 512);
  EXPECT_NE(ep->toString().find(", CHANGE_MAX_PACKET"), std::string::npos);
  EXPECT_TRUE(config->applyTo(descr_views(urb, true)));
  auto other = urb;
  descr_put(other, 40 + 24, 2, 256);  // another size
  EXPECT_FALSE(config->applyTo(descr_views(other, true)));
  auto noFlag = urb;
  descr_put(noFlag, 40 + 24 + 20, 4, 0);
  EXPECT_FALSE(config->applyTo(descr_views(noFlag, true)));
  // The fresh record has no flag: it cannot carry this interface.
  std::vector<std::uint8_t> record;
  config->interfaceAt(0)->asInterface(record, true);
  EXPECT_TRUE(record.empty());

  // Alternate setting 255 in a record matches the first interface of that
  // number (which was made from the same record).
  auto anyAlt = descr_select_urb({{0, 255, {}}}, true);
  std::vector<std::uint8_t> cd1 = {9, 2, 18, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 0xFF, 0, 0, 0};
  auto c2 = ivo::ConfigurationDescr::create(descr_views(anyAlt, true), cd1, 2);
  ASSERT_TRUE(c2);
  EXPECT_TRUE(c2->applyTo(descr_views(anyAlt, true)));
}

TEST(DescriptorModel, ReplaceInterfaceRebuildsTheIndex) {
  auto urb = descr_select_urb(descr_two_interfaces(), true);
  auto cd = descr_config();
  auto config = ivo::ConfigurationDescr::create(descr_views(urb, true), cd, 3);
  ASSERT_TRUE(config);
  auto oldIface = config->interfaceAt(1);
  auto oldEp = oldIface->endpointAt(0);
  auto sel = descr_select_urb({{1, 0, {}}}, true);
  ivo::InterfaceRecord record{std::span<std::uint8_t>(sel).subspan(40), true};
  auto fresh = ivo::InterfaceDescr::create(config, record);
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(fresh->updateFrom(cd));  // endpoints made from the descriptors
  ASSERT_EQ(fresh->getNumEndpoints(), 1u);
  EXPECT_EQ(fresh->endpointAt(0)->EndpointAddress, 0x83);
  EXPECT_EQ(config->replaceIface(fresh), oldIface);
  EXPECT_FALSE(config->findEndpoint(oldEp->handle));
  EXPECT_EQ(config->findEndpoint(fresh->endpointAt(0)->handle), fresh->endpointAt(0));
  auto none = ivo::InterfaceDescr::create(config, {std::span<std::uint8_t>(sel).subspan(40), true});
  none->InterfaceNumber = 9;
  EXPECT_FALSE(config->replaceIface(none));
}

TEST(DescriptorModel, Dumps) {
  ivo::EndpointDescr ep;
  ep.handle = 26;
  ep.EndpointAddress = 0x81;
  ep.PipeType = 2;
  ep.MaximumTransferSize = 3424256;
  ep.MaximumPacketSize = 512;
  ep.wMaxPacketSize = 512;
  EXPECT_EQ(ep.toString(),
            "ENDPOINT(Handle 1a, EndpointAddress 81(#1), BULK IN, MaxTransferSize 344000, MaxPacketSize "
            "200(wMaxPacketSize 200), Interval 0) ");
  auto cd = descr_config();
  std::string text = ivo::describeConfigDescriptor(cd);
  EXPECT_EQ(text.rfind("config(bLength 9, DT_CONFIG, wTotalLength 57, bNumInterfaces 2, TotalInterfaces(with Alt) 2, "
                       "bConfigurationValue 1, iConfiguration 0, bmAttributes 128, bMaxPower 50) interface(bLength 9, "
                       "DT_INTERFACE, bInterfaceNumber 0",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("endpoint(bLength 7, DT_ENDPOINT, bEndpointAddress 131(#3), INT IN, bmAttributes 3, "
                      "wMaxPacketSize 8, bInterval 10) "),
            std::string::npos)
      << text;
  auto bad = cd;
  bad[1] = 3;
  EXPECT_EQ(ivo::describeConfigDescriptor(bad), "bad usb_config_descriptor");
  EXPECT_EQ(ivo::describeInterfaceDescriptor(cd, 0), "bad usb_interface_descriptor");
  EXPECT_EQ(ivo::describeEndpointDescriptor(cd, 9), "bad usb_endpoint_descriptor");
}

}  // namespace
