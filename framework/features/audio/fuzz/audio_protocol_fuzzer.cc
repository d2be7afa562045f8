// libFuzzer target: one server message body of the audio channel, decoded
// through the checked walker with a counting allocator.
//
// Properties: once the decoded message is freed nothing stays allocated, and
// the decoded message never holds more than four times the input's size
// plus 64 KiB at its peak; a failed decode is a text naming the decoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "protocol/protocol.h"

namespace {

struct AudioFuzzCounts {
  std::size_t live = 0;
  std::size_t peak = 0;
};

// Each block carries its size in front of it.
void *audio_fuzz_alloc(void *data, std::size_t size) {
  auto *counts = static_cast<AudioFuzzCounts *>(data);
  auto *block = static_cast<std::max_align_t *>(std::malloc(sizeof(std::max_align_t) + size));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  counts->live += size;
  if (counts->live > counts->peak) counts->peak = counts->live;
  return block + 1;
}

void audio_fuzz_free(void *data, void *pointer) {
  if (pointer == nullptr) return;
  auto *counts = static_cast<AudioFuzzCounts *>(data);
  auto *block = static_cast<std::max_align_t *>(pointer) - 1;
  std::size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  counts->live -= size;
  std::free(block);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  AudioFuzzCounts counts;
  ProtobufCAllocator allocator{audio_fuzz_alloc, audio_fuzz_free, &counts};
  std::string error;
  ProtobufCMessage *message =
      zul::features::audio::protocol::decode_server_message_into(data, size, &allocator, error);
  if (message == nullptr) {
    if (error.rfind("failed to decode Protobuf message", 0) != 0) std::abort();
  } else {
    protobuf_c_message_free_unpacked(message, &allocator);
  }
  if (counts.live != 0) std::abort();
  if (counts.peak > 4 * size + 64 * 1024) std::abort();
  return 0;
}
