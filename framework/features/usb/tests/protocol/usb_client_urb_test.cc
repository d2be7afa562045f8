// The client's URB builders, device model and answer analysis.
#include <gtest/gtest.h>

#include <vector>

#include "protocol/usb_client_urb.hpp"
#include "support/log_capture.hpp"

namespace {

namespace ur = zul::features::usb::urb;
using Bytes = std::vector<std::uint8_t>;

std::uint32_t urb_test_u32(const Bytes &b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t urb_test_u16(const Bytes &b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8); }
std::uint64_t urb_test_u64(const Bytes &b, std::size_t at) {
  return urb_test_u32(b, at) | static_cast<std::uint64_t>(urb_test_u32(b, at + 4)) << 32;
}
void urb_test_put(Bytes &b, std::size_t at, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A transfer request record: pipe word from type, endpoint and direction.
Bytes urb_test_request(std::uint32_t type, std::uint32_t endpoint, bool in, std::uint32_t length, const Bytes &tail) {
  Bytes b(32, 0);
  b.insert(b.end(), tail.begin(), tail.end());
  urb_test_put(b, 0, b.size(), 4);
  urb_test_put(b, 20, type << 30 | endpoint << 15 | (in ? 0x80u : 0u), 4);
  urb_test_put(b, 28, length, 4);
  return b;
}

Bytes urb_test_control(const Bytes &setup, const Bytes &out = {}) {
  Bytes tail = setup;
  tail.insert(tail.end(), out.begin(), out.end());
  const std::uint32_t length = setup[6] | setup[7] << 8;
  return urb_test_request(2, 0, (setup[0] & 0x80) != 0, length, tail);
}

TEST(UsbClientUrb, ControlFunctionsAndFlags) {
  ur::ClientUrbState client;
  client.model.pipe_handles[0] = 0xabc;
  struct Row {
    Bytes setup;
    std::uint16_t function;
    std::uint32_t flags;
    std::uint64_t pipe;
  };
  for (const Row &r : {Row{{0xC1, 0x01, 0, 0, 2, 0, 0x10, 0}, 0x0018, 0x0B, 0xabc},
                       Row{{0x22, 0x01, 0, 0, 0x81, 0, 0, 0}, 0x001C, 0x0A, 0xabc},
                       Row{{0x21, 0x09, 0, 2, 0, 0, 0, 0}, 0x001B, 0x0A, 0xabc},
                       Row{{0x40, 0x01, 0, 0, 0, 0, 0, 0}, 0x0017, 0x0A, 0xabc},
                       Row{{0xE0, 0x01, 0, 0, 0, 0, 0, 0}, 0x0008, 0x0B, 0xabc},
                       Row{{0x80, 0x06, 3, 3, 9, 4, 0xff, 0}, 0x000B, 0, 0},
                       Row{{0x81, 0x06, 0, 0x22, 0, 0, 0x40, 0}, 0x0028, 0, 0},
                       Row{{0x82, 0x06, 0, 0, 0, 0, 2, 0}, 0x0024, 0, 0},
                       Row{{0x00, 0x07, 0, 1, 0, 0, 0, 0}, 0x000C, 0, 0},
                       Row{{0x80, 0x08, 0, 0, 0, 0, 1, 0}, 0x0026, 0, 0},
                       Row{{0x81, 0x0A, 0, 0, 0, 0, 1, 0}, 0x0027, 0, 0},
                       Row{{0x00, 0x03, 1, 0, 0, 0, 0, 0}, 0x0008, 0x0A, 0xabc},
                       // A recipient other than device, interface or endpoint has no function.
                       Row{{0x23, 0x03, 0, 0, 1, 0, 0, 0}, 0x0000, 0x0A, 0xabc}}) {
    const Bytes urb = ur::buildControlUrb(client, urb_test_control(r.setup));
    ASSERT_EQ(urb.size(), 136u);
    EXPECT_EQ(urb_test_u16(urb, 0), 136u);
    EXPECT_EQ(urb_test_u16(urb, 2), r.function) << std::hex << int(r.setup[0]) << "/" << int(r.setup[1]);
    EXPECT_EQ(urb_test_u32(urb, 32), r.flags);
    EXPECT_EQ(urb_test_u64(urb, 24), r.pipe);
    EXPECT_EQ(urb_test_u32(urb, 36), static_cast<std::uint32_t>(r.setup[6] | r.setup[7] << 8));
    EXPECT_EQ(urb_test_u64(urb, 40), 32u);
    EXPECT_EQ(Bytes(urb.begin() + 128, urb.end()), r.setup);
  }
  // OUT data follows the setup bytes; request 0xFE carries zeros instead.
  const Bytes out = {1, 2, 3};
  Bytes urb = ur::buildControlUrb(client, urb_test_control({0x21, 0x09, 0, 2, 0, 0, 3, 0}, out));
  EXPECT_EQ(Bytes(urb.begin() + 136, urb.end()), out);
  urb = ur::buildControlUrb(client, urb_test_control({0x01, 0xFE, 5, 5, 5, 5, 3, 0}, out));
  EXPECT_EQ(urb_test_u16(urb, 2), 0x001B);
  EXPECT_EQ(urb_test_u32(urb, 32), 0x0Au);
  EXPECT_EQ(Bytes(urb.begin() + 128, urb.end()), (Bytes{0, 0xFE, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(UsbClientUrb, BulkIsochronousAndPipeRequests) {
  ur::ClientUrbState client;
  client.model.setPipeHandle(0x81, 0x1111);
  client.model.setPipeHandle(0x02, 0x2222);
  EXPECT_EQ(client.model.pipe_handles[17], 0x1111u);
  EXPECT_EQ(client.model.pipe_handles[2], 0x2222u);
  EXPECT_EQ(client.model.handle_map.at(0x1111), 0x81);
  Bytes urb = ur::buildBulkUrb(client, urb_test_request(3, 1, true, 512, {}));
  ASSERT_EQ(urb.size(), 128u);
  EXPECT_EQ(urb_test_u16(urb, 2), 0x0009);
  EXPECT_EQ(urb_test_u64(urb, 24), 0x1111u);
  EXPECT_EQ(urb_test_u32(urb, 32), 3u);
  EXPECT_EQ(urb_test_u32(urb, 36), 512u);
  urb = ur::buildBulkUrb(client, urb_test_request(3, 2, false, 4, {9, 8, 7, 6}));
  ASSERT_EQ(urb.size(), 132u);
  EXPECT_EQ(urb_test_u32(urb, 32), 0u);
  EXPECT_EQ(urb_test_u64(urb, 24), 0x2222u);
  // An unknown pipe leaves 0 for the server to answer.
  EXPECT_EQ(urb_test_u64(ur::buildBulkUrb(client, urb_test_request(3, 5, true, 8, {})), 24), 0u);

  // Isochronous OUT with packets of 10, 20 and 30 bytes.
  client.model.setPipeHandle(0x03, 0x3333);
  Bytes tail(16, 0);
  urb_test_put(tail, 0, 1234, 4);
  urb_test_put(tail, 8, 3, 4);
  for (std::uint16_t len : {10, 20, 30}) {
    Bytes d(8, 0);
    urb_test_put(d, 4, len, 2);
    tail.insert(tail.end(), d.begin(), d.end());
  }
  tail.insert(tail.end(), 60, 0x5a);
  urb = ur::buildIsochUrb(client, urb_test_request(0, 3, false, 60, tail));
  ASSERT_EQ(urb.size(), 152u + 24 + 60);
  EXPECT_EQ(urb_test_u16(urb, 0), 176u);
  EXPECT_EQ(urb_test_u16(urb, 2), 0x000A);
  EXPECT_EQ(urb_test_u64(urb, 24), 0x3333u);
  EXPECT_EQ(urb_test_u32(urb, 32), 2u);
  EXPECT_EQ(urb_test_u32(urb, 128), 1234u);
  EXPECT_EQ(urb_test_u32(urb, 132), 3u);
  EXPECT_EQ(urb_test_u32(urb, 140), 0u);
  EXPECT_EQ(urb_test_u32(urb, 152), 10u);
  EXPECT_EQ(urb_test_u32(urb, 164), 30u);
  Bytes none(16, 0);
  urb = ur::buildIsochUrb(client, urb_test_request(0, 3, true, 0, none));
  EXPECT_EQ(urb.size(), 152u);
  EXPECT_EQ(urb_test_u32(urb, 32), 3u);
  // A record too short for its kind builds nothing.
  EXPECT_TRUE(ur::buildIsochUrb(client, urb_test_request(0, 3, true, 0, {})).empty());
  EXPECT_TRUE(ur::buildControlUrb(client, urb_test_request(2, 0, true, 0, {0x80})).empty());

  urb = ur::buildPipeRequest(ur::kUrbSyncResetPipe, 0x3333, 7);
  ASSERT_EQ(urb.size(), 40u);
  EXPECT_EQ(urb_test_u16(urb, 0), 40u);
  EXPECT_EQ(urb_test_u16(urb, 2), 0x0030);
  EXPECT_EQ(urb_test_u64(urb, 24), 0x3333u);
  EXPECT_STREQ(ur::pipe_request_function_str(0x001E), "SYNC_RESET_PIPE_AND_CLEAR_STALL");
  EXPECT_STREQ(ur::pipe_request_function_str(5), "pipe_request_function_str: invalid function");
}

// A configuration descriptor: configuration 1, interface 0 (two bulk
// endpoints of 1024 bytes), interface 1 alternate 0 and 1 (one endpoint).
Bytes urb_test_config_descriptor() {
  return {9, 2, 55, 0, 2, 1, 0, 0x80, 50,
          9, 4, 0, 0, 2, 8, 6, 80, 0,
          7, 5, 0x81, 2, 0x00, 0x04, 0,
          7, 5, 0x02, 2, 0x00, 0x04, 0,
          9, 4, 1, 0, 0, 3, 0, 0, 0,
          9, 4, 1, 1, 1, 3, 0, 0, 0,
          7, 5, 0x83, 3, 8, 0, 10};
}

Bytes urb_test_descriptor_answer(std::uint8_t type, const Bytes &descriptors) {
  Bytes a(136, 0);
  urb_test_put(a, 0, 136, 2);
  urb_test_put(a, 2, 0x000B, 2);
  urb_test_put(a, 24, 0x9999, 8);
  const Bytes setup = {0x80, 6, 0, type, 0, 0, 0xff, 0};
  std::copy(setup.begin(), setup.end(), a.begin() + 128);
  a.insert(a.end(), descriptors.begin(), descriptors.end());
  return a;
}

TEST(UsbClientUrb, LearnsConfigurationsAndSelects) {
  zul::testing::LogCapture logs{zul::log::Level::Debug};
  ur::ClientUrbState client;
  Bytes answer = urb_test_descriptor_answer(2, urb_test_config_descriptor());
  ur::analyseControlAnswer(client, answer, answer.size(), 32);
  EXPECT_EQ(client.model.pipe_handles[0], 0x9999u);
  ASSERT_TRUE(client.model.configurations.count(1));
  const auto &entry = client.model.configurations.at(1);
  EXPECT_EQ(entry.descriptor_request, 32u);
  EXPECT_EQ(entry.buffer, urb_test_config_descriptor());
  EXPECT_EQ(client.model.endpointCount(1, 0, 0), 2);
  EXPECT_EQ(client.model.endpointCount(1, 1, 0), 0);
  EXPECT_EQ(client.model.endpointCount(1, 1, 1), 1);
  // Without speed patching nothing was rewritten.
  EXPECT_EQ(answer[136 + 18 + 4], 0x00);
  EXPECT_EQ(answer[136 + 18 + 5], 0x04);

  // SET_CONFIGURATION 1: two records (2 and 0 pipes), then the descriptor.
  Bytes urb = ur::buildControlUrb(client, urb_test_control({0x00, 0x09, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(client.model.configuration, 1);
  EXPECT_EQ(client.model.modelText(), "actconfig #1, ifnum #0, altnum #0");
  const std::size_t length = 40 + (24 + 48) + 24;
  ASSERT_EQ(urb.size(), length + urb_test_config_descriptor().size());
  EXPECT_EQ(urb_test_u16(urb, 0), length);
  EXPECT_EQ(urb_test_u16(urb, 2), 0x0000);
  EXPECT_EQ(urb_test_u64(urb, 24), 32u);
  EXPECT_EQ(urb_test_u16(urb, 40), 72u);
  EXPECT_EQ(urb_test_u32(urb, 40 + 16), 2u);
  EXPECT_EQ(urb[112 + 2], 1);
  // Configuration 0: a 40-byte URB and interface 0.0.
  ur::ClientUrbState bare;
  urb = ur::buildControlUrb(bare, urb_test_control({0x00, 0x09, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(urb.size(), 40u);
  EXPECT_EQ(urb_test_u16(urb, 0), 40u);

  // The server's answer: handle 0x77, interface 0 with pipes 0x81 and 0x02.
  Bytes sel(40 + 72, 0);
  urb_test_put(sel, 0, sel.size(), 2);
  urb_test_put(sel, 32, 0x77, 8);
  urb_test_put(sel, 40, 72, 2);
  urb_test_put(sel, 40 + 16, 2, 4);
  sel[40 + 24 + 2] = 0x81;
  urb_test_put(sel, 40 + 24 + 8, 0x501, 8);
  sel[40 + 48 + 2] = 0x02;
  urb_test_put(sel, 40 + 48 + 8, 0x502, 8);
  ur::analyseControlAnswer(client, sel, sel.size(), 0);
  EXPECT_EQ(client.model.configurations.at(1).handle, 0x77u);
  EXPECT_EQ(client.model.pipe_handles[17], 0x501u);
  EXPECT_EQ(client.model.pipe_handles[2], 0x502u);

  // SET_INTERFACE 1.1 carries the handle and the learned pipe count.
  urb = ur::buildControlUrb(client, urb_test_control({0x01, 0x0B, 1, 0, 1, 0, 0, 0}));
  ASSERT_EQ(urb.size(), 32u + 48);
  EXPECT_EQ(urb_test_u16(urb, 2), 0x0001);
  EXPECT_EQ(urb_test_u64(urb, 24), 0x77u);
  EXPECT_EQ(urb_test_u16(urb, 32), 48u);
  EXPECT_EQ(urb[34], 1);
  EXPECT_EQ(urb[35], 1);
  EXPECT_EQ(urb_test_u32(urb, 48), 1u);
}

// The pipe count of a SELECT_INTERFACE answer sizes the next SET_INTERFACE
// URB: a count the record does not hold, or no device can have, is not
// learned (0x6AAAAAAA pipes made a URB of 40 GB).
TEST(UsbClientUrb, AnInterfaceAnswersPipeCountIsBounded) {
  struct Case {
    std::uint32_t pipes;
    std::uint16_t record_length;
    std::int32_t learned;  // the count the model keeps
  };
  const Case cases[] = {
      {0x6AAAAAAA, 48, 0},
      {0xFFFFFFFF, 48, 0},
      {31, 24 + 24 * 31, 0},
      {2, 48, 0},
      {1, 48, 1},
      {30, 24 + 24 * 30, 30},
  };
  for (const Case &c : cases) {
    ur::ClientUrbState client;
    client.model.configuration = 1;
    client.model.configurationEntry(1).handle = 0x77;
    Bytes sel(32 + std::max<std::size_t>(c.record_length, 24), 0);
    urb_test_put(sel, 0, sel.size(), 2);
    urb_test_put(sel, 2, 0x0001, 2);
    urb_test_put(sel, 32, c.record_length, 2);
    sel[34] = 1;
    sel[35] = 1;
    urb_test_put(sel, 32 + 16, c.pipes, 4);
    ur::analyseControlAnswer(client, sel, sel.size(), 0);
    EXPECT_EQ(client.model.endpointCount(1, 1, 1), c.learned) << c.pipes;
    const Bytes urb = ur::buildControlUrb(client, urb_test_control({0x01, 0x0B, 1, 0, 1, 0, 0, 0}));
    EXPECT_EQ(urb.size(), 32u + 24 + 24 * static_cast<std::size_t>(c.learned)) << c.pipes;
  }
}

TEST(UsbClientUrb, BrokenAnswersStopTheWalk) {
  zul::testing::LogCapture logs{zul::log::Level::Debug};
  ur::ClientUrbState client;
  client.model.configuration = 1;
  // A record of length 20: nothing learned after it.
  Bytes sel(40 + 24 + 24, 0);
  urb_test_put(sel, 0, sel.size(), 2);
  urb_test_put(sel, 32, 0x77, 8);
  urb_test_put(sel, 40, 20, 2);
  ur::analyseControlAnswer(client, sel, sel.size(), 0);
  EXPECT_TRUE(client.model.configurations.at(1).interfaces.empty());
  zul::log::flush();
  bool logged = false;
  for (const auto &r : logs.records()) logged |= r.message == "Too short interface descriptor received";
  EXPECT_TRUE(logged);
  // Handle 0: unconfigured.
  Bytes zero(40, 0);
  urb_test_put(zero, 0, 40, 2);
  ur::analyseControlAnswer(client, zero, zero.size(), 0);
  EXPECT_EQ(client.model.configurations.at(1).handle, 0x77u);

  // A zero-length descriptor in the middle ends the learning there.
  Bytes d = urb_test_config_descriptor();
  d[18] = 0;
  Bytes answer = urb_test_descriptor_answer(2, d);
  ur::ClientUrbState fresh;
  ur::analyseControlAnswer(fresh, answer, answer.size(), 32);
  EXPECT_EQ(fresh.model.endpointCount(1, 0, 0), 0);
  EXPECT_EQ(fresh.model.configurations.at(1).interfaces.size(), 1u);
}

TEST(UsbClientUrb, DeviceDescriptorsAndSpeedPatching) {
  // A SuperSpeed device descriptor passes unchanged here; only the ids are kept.
  const Bytes device = {18, 1, 0x20, 0x03, 0, 0, 0, 9, 0x51, 0x09, 0x66, 0x16, 0, 1, 1, 2, 3, 1};
  Bytes answer = urb_test_descriptor_answer(1, device);
  ur::ClientUrbState client;
  client.speed_patch = 3;
  ur::analyseControlAnswer(client, answer, answer.size(), 0);
  EXPECT_EQ(client.speed_patch, 0u);
  EXPECT_EQ(client.model.vendor_product, 0x16660951u);
  EXPECT_EQ(Bytes(answer.begin() + 136, answer.end()), device);
  Bytes config = urb_test_descriptor_answer(2, urb_test_config_descriptor());
  ur::analyseControlAnswer(client, config, config.size(), 32);
  EXPECT_EQ(config[136 + 18 + 5], 0x04);

  // With descriptor patching: the device is made high-speed, bulk
  // endpoints above 512 bytes come down to 512.
  ur::ClientUrbState patching;
  patching.no_kext_mode = false;
  ur::analyseControlAnswer(patching, answer, answer.size(), 0);
  EXPECT_EQ(patching.speed_patch, 3u);
  EXPECT_EQ(answer[136 + 2], 0x10);
  EXPECT_EQ(answer[136 + 3], 0x02);
  EXPECT_EQ(answer[136 + 7], 64);
  ur::analyseControlAnswer(patching, config, config.size(), 32);
  EXPECT_EQ(urb_test_u16(config, 136 + 18 + 4), 0x200);
  EXPECT_EQ(urb_test_u16(config, 136 + 25 + 4), 0x200);
  EXPECT_EQ(urb_test_u16(config, 136 + 50 + 4), 8);  // interrupt: untouched
}

}  // namespace
