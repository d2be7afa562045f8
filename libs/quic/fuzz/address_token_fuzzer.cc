// Address-token validation: each input is XORed onto a token just made for a
// fixed client (an all-zero input is that token), or taken as it is when its
// length is not a token's. A token validates only when every covered byte
// and the key bit are the made token's, and never twice.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "quic/address_token.h"
#include "quic/providers.h"

using namespace quic;
using namespace quic::address_token;

namespace {
struct FuzzClock final : quic::Clock {
  Timestamp t = Timestamp::from_micros(1);
  Timestamp get_time() const override { return t; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static FuzzClock clock;
  static provider::random::Generator rng;
  static Format format = Provider(Duration::from_secs(1)).start(clock);
  clock.t = clock.t + Duration::from_millis(1);
  const SocketAddress client = SocketAddress::from(SocketAddressV6::create(IpV6Address{{0x20, 0x01, 0x0d, 0xb8}}, 4433));
  const uint8_t scid[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint8_t odcid[12] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  Context cx{client, Bytes(scid, sizeof scid), rng};
  std::vector<uint8_t> made(TOKEN_LEN);
  if (!format.generate_retry_token(cx, Bytes(odcid, sizeof odcid), made)) std::abort();
  std::vector<uint8_t> token(data, data + size);
  if (size == TOKEN_LEN) {
    for (size_t i = 0; i < TOKEN_LEN; ++i) token[i] ^= made[i];
  }
  auto id = format.validate_token(cx, token);
  if (id) {
    if (token.size() != TOKEN_LEN || (token[0] & 0xe0) != (made[0] & 0xe0)) std::abort();
    for (size_t i = 2; i < TOKEN_LEN; ++i)
      if (token[i] != made[i]) std::abort();
    if (id->len() < 8 || id->len() > 20) std::abort();
    if (format.validate_token(cx, token)) std::abort();  // accepted at most once
  }
  return 0;
}
