// Fuzz target over every way outside bytes reach ML-DSA: public keys and
// signatures of the three sets through verification (pure and external mu,
// any length), expanded private keys through the consistency check and the
// key object's imports. A sanitizer report or an abort is a finding.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include <quzlc/bytestring.h>
#include <quzlc/err.h>
#include <quzlc/mldsa.h>
#include <quzlc/pqdsa.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const int which = data[0] % 3;
  const int nid = 994 + which;
  const PQDSA *d = PQDSA_find_dsa_by_nid(nid);
  const uint8_t mode = data[1];
  data += 2;
  size -= 2;
  // Inputs are cut from the fuzz data and padded with zeros to full size,
  // in exact-size buffers so that any read past them is caught.
  auto take = [&](size_t want) {
    std::vector<uint8_t> v(want, 0);
    const size_t n = size < want ? size : want;
    if (n) memcpy(v.data(), data, n);
    data += n;
    size -= n;
    return v;
  };
  switch (mode % 4) {
    case 0: {
      std::vector<uint8_t> pk = take(d->public_key_len);
      std::vector<uint8_t> sig = take(d->signature_len);
      std::vector<uint8_t> msg(data, data + size);
      d->method->verify(pk.data(), sig.data(), sig.size(), msg.data(), msg.size(), msg.data(),
                        msg.size() > 255 ? 255 : msg.size());
      d->method->verify(pk.data(), sig.data(), sig.size() - (mode & 1), nullptr, 0, nullptr, 0);
      break;
    }
    case 1: {
      std::vector<uint8_t> pk = take(d->public_key_len);
      std::vector<uint8_t> sig = take(d->signature_len);
      std::vector<uint8_t> mu = take(64);
      d->method->extmu_verify(pk.data(), sig.data(), sig.size(), mu.data(), mu.size());
      break;
    }
    case 2: {
      std::vector<uint8_t> sk = take(d->private_key_len);
      std::vector<uint8_t> pk(d->public_key_len);
      d->method->pack_pk_from_sk(pk.data(), sk.data());
      break;
    }
    default: {
      PQDSA_KEY *key = PQDSA_KEY_new();
      if (key == nullptr || !PQDSA_KEY_init(key, d)) {
        PQDSA_KEY_free(key);
        break;
      }
      const size_t seed_len = size > 0 ? data[0] % 40 : 0;
      std::vector<uint8_t> seed = take(seed_len);
      std::vector<uint8_t> sk(data, data + size);
      CBS cs, ck;
      CBS_init(&cs, seed.data(), seed.size());
      CBS_init(&ck, sk.data(), sk.size());
      PQDSA_KEY_set_raw_keypair_from_both(key, &cs, &ck);
      CBS_init(&ck, sk.data(), sk.size());
      PQDSA_KEY_set_raw_private_key(key, &ck);
      CBS_init(&cs, seed.data(), seed.size());
      PQDSA_KEY_set_raw_keypair_from_seed(key, &cs);
      PQDSA_KEY_free(key);
      ERR_clear_error();
      break;
    }
  }
  return 0;
}
