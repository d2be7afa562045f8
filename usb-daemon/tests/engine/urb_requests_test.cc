// The URB handlers' size checks, handle lookups and fix-ups, against a
// server whose slots record what reaches them.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "engine_log.hpp"
#include "ivo/urb_requests.hpp"

namespace {

using ivousbd_engine_test::logHas;
using namespace ivo::urbreq;

// Takes the place of the server behind the URB handlers. Most slots note their name in calls, and
// some also keep the arguments the handler worked out, so a test can see both that a request got
// through and in what shape. The current configuration is really stored, because the handlers look
// up pipe and interface handles in it.
struct RecordingSlots : Slots {
  std::shared_ptr<ivo::ConfigurationDescr> config;
  std::vector<std::string> calls;
  std::uint32_t flagsSeen = 0;
  bool outSeen = false;
  std::uint8_t bmSeen = 0;
  std::uint32_t timeoutSeen = 0;

  std::shared_ptr<ivo::ConfigurationDescr> currentConfiguration() override { return config; }
  void setCurrentConfiguration(std::shared_ptr<ivo::ConfigurationDescr> c) override { config = std::move(c); }
  int deviceSpeed() override { return 3; }
  std::uint32_t unconfigureDevice(const Answer &) override {
    calls.push_back("unconfigure");
    return 0;
  }
  std::uint32_t selectConfiguration(const Answer &, const std::shared_ptr<ivo::ConfigurationDescr> &) override {
    calls.push_back("select_configuration");
    return 0;
  }
  std::uint32_t selectInterface(const Answer &, const std::shared_ptr<ivo::InterfaceDescr> &) override {
    calls.push_back("select_interface");
    return 0;
  }
  // These three hand the request straight back as its answer and leave no trace in calls.
  Answer getConfiguration(const Answer &r, const ivo::urb::UrbViews &, std::uint32_t) override { return r; }
  Answer getInterface(const Answer &r, const ivo::urb::UrbViews &, std::uint32_t, std::uint16_t) override { return r; }
  Answer getMsFeatureDescriptor(const Answer &r, const ivo::urb::UrbViews &, int) override { return r; }
  // A null answer means that the reply comes later. A missing timeout is recorded as 0, so a test
  // that wants to see one has to use another value.
  Answer controlTransfer(const Answer &, const ivo::urb::UrbViews &, bool out, const std::uint32_t *t) override {
    calls.push_back("control");
    outSeen = out;
    timeoutSeen = t ? *t : 0;
    return nullptr;
  }
  Answer bulkOrInterruptTransfer(const Answer &, const ivo::urb::UrbViews &u,
                                 const std::shared_ptr<ivo::EndpointDescr> &, std::uint32_t, bool out) override {
    calls.push_back("bulk");
    outSeen = out;
    // The flags are read from the URB as the handler left them, not as the test wrote them. Byte
    // 32 is their place in the 64-bit layout, so only 64-bit requests may be sent to this slot.
    std::memcpy(&flagsSeen, u.urb64.data() + 32, 4);
    return nullptr;
  }
  Answer isochTransfer(const Answer &, const ivo::urb::UrbViews &, const std::shared_ptr<ivo::EndpointDescr> &,
                       bool out) override {
    calls.push_back("isoch");
    outSeen = out;
    return nullptr;
  }
  Answer featureRequest(const Answer &, const ivo::urb::UrbViews &, std::uint8_t bm, std::uint8_t) override {
    calls.push_back("feature");
    bmSeen = bm;
    return nullptr;
  }
  Answer vendorOrClassRequest(const Answer &, const ivo::urb::UrbViews &, std::uint8_t bm, bool out) override {
    calls.push_back("vendor");
    bmSeen = bm;
    outSeen = out;
    return nullptr;
  }
  Answer descriptorRequest(const Answer &, const ivo::urb::UrbViews &, std::uint8_t bm, std::uint8_t, std::uint16_t,
                           bool, bool) override {
    calls.push_back("descriptor");
    bmSeen = bm;
    return nullptr;
  }
  Answer getStatusRequest(const Answer &, const ivo::urb::UrbViews &, std::uint8_t, std::uint8_t) override {
    calls.push_back("status");
    return nullptr;
  }
  Answer pipeRequest(const Answer &, const std::shared_ptr<ivo::EndpointDescr> &, int) override {
    calls.push_back("pipe");
    return nullptr;
  }
  void handleIsochRate(const Answer &) override { calls.push_back("rate"); }
};

// Stores the low n bytes of the value, least significant first: two bytes of 0x1234 become 0x34,
// 0x12. There is no bounds check, so the vector must already reach to at + n.
void urbq_put(std::vector<std::uint8_t> &v, std::size_t at, std::size_t n, std::uint64_t value) {
  for (std::size_t i = 0; i < n; ++i) v[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A request whose data is `bytes` (its URB Length set to `length`).
Answer urbq_request(std::vector<std::uint8_t> bytes, bool is64, std::uint16_t length) {
  // The irp is fixed at 5, which is the number the expected log lines carry. The length overwrites
  // the first two bytes, so the data needs at least two.
  auto r = std::make_shared<ivo::WUNP_in>();
  r->urb64 = is64;
  r->irp = 5;
  urbq_put(bytes, 0, 2, length);
  r->data.bytes() = std::move(bytes);
  return r;
}

// The URB status is at byte 4 in both layouts, so this needs no layout argument, only at least 8
// bytes of data.
std::uint32_t urbq_status(const Answer &r) {
  std::uint32_t s = 0;
  std::memcpy(&s, r->data.data() + 4, 4);
  return s;
}

// A 64-bit select-configuration URB for one interface with a bulk IN and
// an isochronous OUT pipe, followed by its configuration descriptor.
std::vector<std::uint8_t> urbq_select(bool withDescriptor, bool nullPointer = true) {
  // 40 bytes of fixed part, a 24-byte interface entry and two 24-byte pipe entries make 112, the
  // URB length used by the tests. The interface entry starts at 40 and claims 24 + 48 = 72 bytes;
  // the pipes start at 64 and 88.
  std::vector<std::uint8_t> u(40 + 24 + 2 * 24, 0);
  urbq_put(u, 40, 2, 72);
  urbq_put(u, 40 + 16, 4, 2);
  urbq_put(u, 40 + 24 + 2, 1, 0x81);
  urbq_put(u, 40 + 24 + 4, 4, 2);
  urbq_put(u, 40 + 48 + 2, 1, 0x02);
  urbq_put(u, 40 + 48 + 4, 4, 1);
  if (!nullPointer) urbq_put(u, 24, 8, 0x1234);
  if (withDescriptor) {
    // The descriptor's total length of 32 is 9 for the configuration, 9 for the interface and 7
    // for each of the two endpoints. Endpoint addresses and types must agree with the pipe entries
    // above. Changing any descriptor means correcting the total, or the length check refuses it.
    std::vector<std::uint8_t> cd = {9, 2, 32, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 2, 0xFF, 0, 0, 0,
                                    7, 5, 0x81, 2, 0, 2, 0, 7, 5, 0x02, 1, 0xC0, 0, 1};
    u.insert(u.end(), cd.begin(), cd.end());
  }
  return u;
}

class UrbRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override { (void)ivousbd_engine_test::logPath(); }
  // Selects the configuration of urbq_select; the bulk IN pipe's handle.
  std::uint64_t configure() {
    // The URB claims 112 of the 144 bytes, so the handler finds the 32 descriptor bytes behind it.
    // Going through the real handler also gives the endpoints the handles that later tests look
    // up.
    auto r = urbq_request(urbq_select(true), true, 112);
    urb_select_configuration(slots, r);
    EXPECT_TRUE(slots.config);
    // EXPECT_TRUE does not end the function, so a missing configuration returns 0 here and is not
    // dereferenced.
    return slots.config ? slots.config->interfaceAt(0)->endpointAt(0)->handle : 0;
  }
  RecordingSlots slots;
};

// Four requests share one set of slots: nothing to select, a good descriptor, one with a wrong
// length and one with a wrong count. The two bad ones end with different statuses, which shows the
// length is checked before the content.
TEST_F(UrbRequestsTest, SelectConfiguration) {
  // A null descriptor and nothing after the URB unconfigures.
  auto none = urbq_request(urbq_select(false), true, 112);
  urb_select_configuration(slots, none);
  EXPECT_EQ(slots.calls, std::vector<std::string>{"unconfigure"});
  EXPECT_TRUE(logHas("null usb_config_descriptor -> unconfigure device, irp 5"));
  // A null pointer with a descriptor behind the URB selects it.
  std::uint64_t bulk = configure();
  EXPECT_EQ(slots.calls.back(), "select_configuration");
  EXPECT_NE(bulk, 0u);
  // wTotalLength disagreeing with the bytes: refused before validation.
  auto longer = urbq_select(true);
  // One extra byte makes 145 in all and leaves 33 behind the URB, while the descriptor still says
  // 32.
  longer.push_back(0);
  auto r = urbq_request(longer, true, 112);
  urb_select_configuration(slots, r);
  EXPECT_TRUE(logHas("cfg check #3: incorrect length of input buffer 145, irp 5"));
  EXPECT_EQ(urbq_status(r), kUsbdInvalidParameter);
  // A broken descriptor.
  auto broken = urbq_select(true);
  // The total length is still right, so this one passes the length check. It fails in validation,
  // as only two endpoints follow the interface that claims three.
  broken[112 + 9 + 4] = 3;  // the interface claims 3 endpoints
  auto b = urbq_request(broken, true, 112);
  urb_select_configuration(slots, b);
  EXPECT_EQ(urbq_status(b), kUsbdInvalidConfigurationDescriptor);
  EXPECT_TRUE(logHas("Wrong usb_config_descriptor, error -4, irp 5"));
}

TEST_F(UrbRequestsTest, SelectInterfaceNeedsTheCurrentConfiguration) {
  // 32 bytes of fixed part and an interface entry of 24 + 24 bytes with room for one pipe. The
  // configuration handle stays 0, and with nothing configured even that must not match.
  std::vector<std::uint8_t> u(32 + 48, 0);
  urbq_put(u, 32, 2, 48);
  auto r = urbq_request(u, true, 80);
  urb_select_interface(slots, r);
  EXPECT_EQ(urbq_status(r), kUsbdInvalidParameter);
  EXPECT_TRUE(logHas("Wrong configuration handle 0x0, irp 5"));
}

TEST_F(UrbRequestsTest, SelectInterfaceReplacesTheInterface) {
  configure();
  // Holding the old interface keeps it alive after the replacement, so its pipe handle can still
  // be read for the last check.
  auto old = slots.config->interfaceAt(0);
  std::vector<std::uint8_t> u(32 + 72, 0);
  // The handle at byte 24 must be that of the current configuration. The interface entry at 32 is
  // 24 + 2 * 24 = 72 bytes long, so the URB has 104.
  urbq_put(u, 24, 8, slots.config->getHandle());
  urbq_put(u, 32, 2, 72);
  urbq_put(u, 32 + 16, 4, 2);
  auto r = urbq_request(u, true, 104);
  urb_select_interface(slots, r);
  EXPECT_EQ(urbq_status(r), 0u);
  EXPECT_EQ(slots.calls.back(), "select_interface");
  auto fresh = slots.config->interfaceAt(0);
  ASSERT_NE(fresh, old);
  ASSERT_EQ(r->data.size(), 104u);
  std::uint64_t pipeHandle = 0;
  // The first pipe entry starts at 32 + 24 = 56 and its handle is 8 bytes in, at 64. The handler
  // writes the new handles back here for the requester, who must use them from now on.
  std::memcpy(&pipeHandle, r->data.data() + 32 + 24 + 8, 8);
  EXPECT_EQ(pipeHandle, fresh->endpointAt(0)->handle);
  EXPECT_EQ(r->data.data()[32 + 24 + 2], 0x81);
  // Handles of the replaced interface must stop resolving, or a late request could reach a pipe
  // that is no longer selected.
  EXPECT_FALSE(slots.config->findEndpoint(old->endpointAt(0)->handle));
}

TEST_F(UrbRequestsTest, BulkTakesTheEndpointsDirection) {
  std::uint64_t bulk = configure();
  // The transfer flags at byte 32 stay 0, which says OUT, while endpoint 0x81 is IN. The endpoint
  // wins: the slot is told IN and finds bit 0 already set in the URB.
  std::vector<std::uint8_t> u(128, 0);
  urbq_put(u, 24, 8, bulk);
  urbq_put(u, 36, 4, 512);
  auto r = urbq_request(u, true, 128);
  EXPECT_FALSE(urb_bulk_or_interrupt_transfer(slots, r));
  EXPECT_EQ(slots.calls.back(), "bulk");
  EXPECT_FALSE(slots.outSeen);
  EXPECT_EQ(slots.flagsSeen & 1, 1u);
  // An unknown handle, a TransferBufferLength beyond a frame.
  urbq_put(u, 24, 8, bulk + 1000);
  auto bad = urbq_request(u, true, 128);
  urb_bulk_or_interrupt_transfer(slots, bad);
  EXPECT_EQ(urbq_status(bad), kUsbdInvalidPipeHandle);
  urbq_put(u, 24, 8, bulk);
  // The size is refused before any slot is called, so calls must not grow. The pipe handle is
  // valid again here, which leaves the length as the only reason.
  urbq_put(u, 36, 4, 0xFFFFFFF0u);
  auto huge = urbq_request(u, true, 128);
  std::size_t before = slots.calls.size();
  urb_bulk_or_interrupt_transfer(slots, huge);
  EXPECT_EQ(urbq_status(huge), kUsbdInvalidParameter);
  EXPECT_EQ(slots.calls.size(), before);
  // One byte short of the URB.
  auto shortUrb = urbq_request(std::vector<std::uint8_t>(127, 0), true, 127);
  urb_bulk_or_interrupt_transfer(slots, shortUrb);
  EXPECT_TRUE(logHas("URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER incorrect length of input buffer 127, irp 5"));
}

// The pipe is the second endpoint of the interface, the isochronous OUT one. Each request differs
// from the good one in a single point: its length, the order of the offsets or the last offset.
TEST_F(UrbRequestsTest, IsochronousSizesAndOffsets) {
  configure();
  std::uint64_t isoOut = slots.config->interfaceAt(0)->endpointAt(1)->handle;
  // 32-bit, 8 packets: the URB must be at least 96 + 12 * 7 = 180 bytes.
  auto make32 = [&](std::uint16_t length, std::uint32_t tbl, std::vector<std::uint32_t> offsets) {
    // The vector holds the URB and behind it tbl bytes of transfer data. In this layout the pipe
    // handle is a four-byte field at 16, the data length is at 24 and the packet count at 76.
    std::vector<std::uint8_t> u(length + tbl, 0);
    urbq_put(u, 16, 4, isoOut);
    urbq_put(u, 24, 4, tbl);
    urbq_put(u, 76, 4, offsets.size());
    // Packet entries start at byte 84 and are 12 bytes apart, so the eighth offset is at 84 + 84 =
    // 168. The second condition keeps the writes inside the URB part.
    for (std::size_t i = 0; i < offsets.size() && 84 + 12 * i + 4 <= length; ++i) urbq_put(u, 84 + 12 * i, 4, offsets[i]);
    return urbq_request(u, false, length);
  };
  // One byte below the 180 needed for 8 packets. The log gives the whole buffer, 179 + 64 = 243.
  auto shortUrb = make32(179, 64, {0, 8, 16, 24, 32, 40, 48, 56});
  urb_isoch_transfer(slots, shortUrb);
  EXPECT_TRUE(logHas("ISOCH: bad TransferBuffer offset -  incorrect length of input buffer 243, irp 5"));
  auto ok = make32(180, 64, {0, 8, 16, 24, 32, 40, 48, 56});
  EXPECT_FALSE(urb_isoch_transfer(slots, ok));
  EXPECT_EQ(slots.calls.back(), "rate");  // an OUT answered later is paced
  EXPECT_TRUE(slots.outSeen);
  // Offsets may not go back: the fourth is 4 after 16.
  auto backwards = make32(180, 64, {0, 8, 16, 4, 32, 40, 48, 56});
  urb_isoch_transfer(slots, backwards);
  EXPECT_EQ(urbq_status(backwards), kUsbdInvalidParameter);
  // The last packet would start at 65, beyond the 64 bytes of data.
  auto beyond = make32(180, 64, {0, 8, 16, 24, 32, 40, 48, 65});
  urb_isoch_transfer(slots, beyond);
  EXPECT_EQ(urbq_status(beyond), kUsbdInvalidParameter);
}

TEST_F(UrbRequestsTest, VendorRequestsAreCutOrExtended) {
  // An IN request should carry no data, yet 10 bytes follow the 136-byte URB. They are cut off,
  // and the TransferBufferLength of 64 is left to say how much is wanted.
  std::vector<std::uint8_t> in(136 + 10, 0);
  urbq_put(in, 32, 4, 1);   // IN
  urbq_put(in, 36, 4, 64);  // TransferBufferLength
  auto r = urbq_request(in, true, 136);
  urb_control_vendor_or_class_request(slots, r, "URB_FUNCTION_VENDOR_DEVICE", 0x40, 0);
  EXPECT_EQ(r->data.size(), 136u);
  EXPECT_TRUE(logHas("!!! changing unexpected buffer size 146 to 136"));
  // The handler builds the request type from its arguments and the direction: 0x40 with the IN bit
  // 0x80 gives 0xC0.
  EXPECT_EQ(slots.bmSeen, 0xC0);
  std::uint32_t flags = 0;
  std::memcpy(&flags, r->data.data() + 32, 4);
  // The request had only bit 0 set. The handler adds 0x02 and 0x08, the SHORT_OK and DEF_PIPE
  // flags, which makes 0x0B.
  EXPECT_EQ(flags, 0x0Bu);
  // The opposite case, in the 32-bit layout: flags of 0 mean OUT, 16 bytes are announced and none
  // are there. The buffer grows to 80 + 16 = 96 bytes, so a slot can read the announced length.
  std::vector<std::uint8_t> out(80, 0);
  urbq_put(out, 24, 4, 16);
  auto o = urbq_request(out, false, 80);
  urb_control_vendor_or_class_request(slots, o, "URB_FUNCTION_CLASS_INTERFACE", 0x20, 1);
  EXPECT_EQ(o->data.size(), 96u);
  EXPECT_TRUE(slots.outSeen);
  // The type 0x20 and the recipient 1 combine to 0x21, and the IN bit stays clear for OUT.
  EXPECT_EQ(slots.bmSeen, 0x21);
}

TEST_F(UrbRequestsTest, StandardLengthsOneByteShort) {
  // The handlers take different arguments, so lambdas fill in the extra ones and give them all one
  // signature. The name must be the one the handler logs, as it is part of the expected line.
  struct Case {
    const char *name;
    std::function<Answer(Slots &, const Answer &)> handler;
  } cases[] = {
      {"URB_FUNCTION_CONTROL_TRANSFER", [](Slots &s, const Answer &r) { return urb_control_transfer(s, r, false); }},
      {"URB_FUNCTION_SET_FEATURE_TO_DEVICE",
       [](Slots &s, const Answer &r) { return urb_control_feature_request(s, r, "URB_FUNCTION_SET_FEATURE_TO_DEVICE", true, 0); }},
      {"URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE",
       [](Slots &s, const Answer &r) {
         return urb_control_descriptor_request(s, r, "URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE", true, 0);
       }},
      {"URB_FUNCTION_GET_CONFIGURATION", urb_get_configuration},
      {"URB_FUNCTION_GET_INTERFACE", urb_get_interface},
  };
  for (bool is64 : {true, false}) {
    // The full URB is 136 bytes in the 64-bit layout and 80 in the 32-bit one. Length field and
    // buffer are both one short, so they agree with each other and only the size for the function
    // is wrong.
    std::uint16_t length = is64 ? 135 : 79;
    for (const Case &c : cases) {
      auto r = urbq_request(std::vector<std::uint8_t>(length, 0), is64, length);
      c.handler(slots, r);
      EXPECT_EQ(urbq_status(r), kUsbdInvalidParameter) << c.name << is64;
      EXPECT_TRUE(logHas(std::string(c.name) + " incorrect length of input buffer " + std::to_string(length)))
          << c.name;
    }
  }
  // No recording slot was reached. The slots for the configuration and interface requests record
  // nothing, so for those two the status and the log line are the proof.
  EXPECT_TRUE(slots.calls.empty());
}

TEST_F(UrbRequestsTest, ControlPipeStatusAndFeature) {
  // A control OUT whose data is missing.
  std::vector<std::uint8_t> u(136, 0);
  // The length of 8 is given twice, at byte 36 of the URB and as wLength of the setup packet that
  // starts at 128. With the 136-byte URB the buffer should therefore have 144 bytes.
  urbq_put(u, 36, 4, 8);
  urbq_put(u, 128, 1, 0x21);  // class OUT
  urbq_put(u, 134, 2, 8);
  auto r = urbq_request(u, true, 136);
  urb_control_transfer(slots, r, true);
  EXPECT_TRUE(logHas("URB_FUNCTION_CONTROL_TRANSFER_EX OUT: buffer is 136 bytes, expected 144"));
  // The 8 data bytes are now there, while the URB's own length stays 136, because data behind a
  // URB is not counted in it.
  u.resize(144);
  // The timeout at byte 56 belongs to the extended form, chosen by the last argument, true. The
  // slot must receive the value from the URB.
  urbq_put(u, 56, 4, 500);
  auto ok = urbq_request(u, true, 136);
  urb_control_transfer(slots, ok, true);
  EXPECT_EQ(slots.calls.back(), "control");
  EXPECT_EQ(slots.timeoutSeen, 500u);
  // A pipe request before any configuration.
  auto pipe = urbq_request(std::vector<std::uint8_t>(40, 0), true, 40);
  urb_pipe_request(slots, pipe, "URB_FUNCTION_ABORT_PIPE", 0);
  EXPECT_EQ(urbq_status(pipe), kUsbdInvalidPipeHandle);
  // GET_STATUS wants two bytes.
  std::vector<std::uint8_t> st(80 + 4, 0);
  // All 4 announced bytes are present, so the refusal comes from the announced length alone.
  urbq_put(st, 24, 4, 4);
  auto status = urbq_request(st, false, 80);
  urb_control_get_status_request(slots, status, "URB_FUNCTION_GET_STATUS_FROM_DEVICE", 0);
  EXPECT_EQ(urbq_status(status), kUsbdInvalidParameter);
  auto feature = urbq_request(std::vector<std::uint8_t>(80, 0), false, 80);
  urb_control_feature_request(slots, feature, "URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT", false, 2);
  EXPECT_EQ(slots.calls.back(), "feature");
  // Clearing a feature sends no data, so the type byte is just the recipient, 2, with no direction
  // bit.
  EXPECT_EQ(slots.bmSeen, 2);
}

}  // namespace
