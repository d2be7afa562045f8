// The main channel dispatcher's fuzz seeds, replayed in the ordinary test
// run: every kind of server message under each negotiated version, through
// the fuzz target's stand-in host and through a real channel without a
// stream (its answers are refused and end it, as a broken writer would).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include <zul/zul-channel-utils.h>

#include "channel/main_channel_private.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

namespace mc = zul::session::main_channel;

// Calls `run` with every seed under every minor version 0..9 (the first
// byte); returns the number of seed files.
int replay_seeds(const std::function<void(const std::vector<uint8_t> &)> &run) {
  const std::filesystem::path dir = std::filesystem::path(ZUL_SESSION_TEST_DIR) / "../main/fuzz/corpus/main_channel";
  int files = 0;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    // Every minor version: the gates change which entries are refused.
    for (uint8_t minor = 0; minor < 10; ++minor) {
      if (!bytes.empty()) bytes[0] = minor;
      run(bytes);
    }
    files++;
  }
  return files;
}

TEST(MainChannelFuzzSeeds, ReplayWithoutFault) {
  const int files = replay_seeds(
      [](const std::vector<uint8_t> &bytes) { EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0); });
  EXPECT_GT(files, 10);
}

TEST(MainChannelFuzzSeeds, ReplayThroughChannelWithoutFault) {
  const int files = replay_seeds([](const std::vector<uint8_t> &bytes) {
    if (bytes.empty()) return;
    auto *message = reinterpret_cast<Zul__Main__ServerMessage *>(
        protobuf_c_message_unpack(&zul__main__server_message__descriptor, zul_protobuf_c_allocator_get_default(),
                                  bytes.size() - 1, bytes.data() + 1));
    if (message == nullptr) return;
    mc::CreateParams params;
    params.session_id = "s";
    params.authentication_token = "t";
    ZulMainChannel *channel = mc::create(params);
    ZulProtocolVersion *version = zul_protocol_version_new(1, bytes[0] % 10);
    mc::set_properties(channel, 7, nullptr, *version, "");
    zul_protocol_version_free(version);
    mc::on_message(channel, message);
    protobuf_c_message_free_unpacked(&message->base, zul_protobuf_c_allocator_get_default());
    g_object_unref(channel);
  });
  EXPECT_GT(files, 10);
}

}  // namespace
