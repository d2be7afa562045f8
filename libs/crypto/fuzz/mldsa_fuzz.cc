// Fuzz target over every way outside bytes reach ML-DSA: public keys and
// signatures of the three sets through verification (pure and external mu),
// expanded private keys through the consistency check, and the key object's
// imports. Besides raw inputs, most modes start from a valid key pair and
// signature and apply the fuzz data as (offset, xor) edits, so that the
// hint decoding, UseHint and the commitment check are reached. A sanitizer
// report or an abort is a finding.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include <quzlc/bytestring.h>
#include <quzlc/err.h>
#include <quzlc/mldsa.h>
#include <quzlc/pqdsa.h>

namespace {

struct Valid {
  std::vector<uint8_t> pk, sk, sig, seed;
};

const uint8_t kMsg[3] = {'f', 'u', 'z'};

const Valid &valid(const PQDSA *d, int which) {
  static Valid v[3];
  Valid &x = v[which];
  if (x.pk.empty()) {
    x.pk.resize(d->public_key_len);
    x.sk.resize(d->private_key_len);
    x.sig.resize(d->signature_len);
    x.seed.assign(32, static_cast<uint8_t>(which + 1));
    d->method->keypair_internal(x.pk.data(), x.sk.data(), x.seed.data());
    size_t len = 0;
    d->method->sign(x.sk.data(), x.sig.data(), &len, kMsg, sizeof(kMsg), nullptr, 0);
  }
  return x;
}

// Applies edits of three bytes each: a 16-bit offset (reduced modulo the
// size, or into the last `tail` bytes when tail is non-zero) and a mask.
void edit(std::vector<uint8_t> &buf, const uint8_t *data, size_t size, size_t tail) {
  for (size_t i = 0; i + 3 <= size; i += 3) {
    size_t off = data[i] | (size_t{data[i + 1]} << 8);
    off = tail != 0 ? buf.size() - 1 - off % tail : off % buf.size();
    buf[off] ^= data[i + 2];
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const int which = data[0] % 3;
  const PQDSA *d = PQDSA_find_dsa_by_nid(994 + which);
  const uint8_t mode = data[1];
  data += 2;
  size -= 2;
  const Valid &v = valid(d, which);
  const size_t hint_area = 80;  // at least omega + K for every set
  switch (mode % 6) {
    case 0: {  // raw public key, signature and message (exact-size buffers)
      std::vector<uint8_t> pk(d->public_key_len), sig(d->signature_len);
      size_t n = size < pk.size() ? size : pk.size();
      memcpy(pk.data(), data, n);
      data += n;
      size -= n;
      n = size < sig.size() ? size : sig.size();
      memcpy(sig.data(), data, n);
      data += n;
      size -= n;
      std::vector<uint8_t> msg(data, data + size);
      d->method->verify(pk.data(), sig.data(), sig.size(), msg.data(), msg.size(), nullptr, 0);
      break;
    }
    case 1:    // edits of a valid signature anywhere
    case 2: {  // edits of its hint area
      std::vector<uint8_t> sig = v.sig;
      edit(sig, data, size, mode % 6 == 2 ? hint_area : 0);
      d->method->verify(v.pk.data(), sig.data(), sig.size(), kMsg, sizeof(kMsg), nullptr, 0);
      break;
    }
    case 3: {  // edits of the public key
      std::vector<uint8_t> pk = v.pk;
      edit(pk, data, size, 0);
      d->method->verify(pk.data(), v.sig.data(), v.sig.size(), kMsg, sizeof(kMsg), nullptr, 0);
      uint8_t mu[64] = {};
      d->method->extmu_verify(pk.data(), v.sig.data(), v.sig.size(), mu, sizeof(mu));
      break;
    }
    case 4: {  // edits of the private key: consistency check and import
      std::vector<uint8_t> sk = v.sk;
      edit(sk, data, size, 0);
      std::vector<uint8_t> pk(d->public_key_len);
      d->method->pack_pk_from_sk(pk.data(), sk.data());
      PQDSA_KEY *key = PQDSA_KEY_new();
      if (key != nullptr && PQDSA_KEY_init(key, d)) {
        CBS cs, ck;
        CBS_init(&cs, v.seed.data(), v.seed.size());
        CBS_init(&ck, sk.data(), sk.size());
        PQDSA_KEY_set_raw_keypair_from_both(key, &cs, &ck);
        CBS_init(&ck, sk.data(), sk.size());
        PQDSA_KEY_set_raw_private_key(key, &ck);
      }
      PQDSA_KEY_free(key);
      ERR_clear_error();
      break;
    }
    default: {  // imports of any length
      PQDSA_KEY *key = PQDSA_KEY_new();
      if (key != nullptr && PQDSA_KEY_init(key, d)) {
        const size_t seed_len = size > 0 ? data[0] % 40 : 0;
        const size_t n = seed_len < size ? seed_len : size;
        std::vector<uint8_t> seed(data, data + n), sk(data + n, data + size);
        CBS cs, ck;
        CBS_init(&cs, seed.data(), seed.size());
        CBS_init(&ck, sk.data(), sk.size());
        PQDSA_KEY_set_raw_keypair_from_both(key, &cs, &ck);
        CBS_init(&ck, sk.data(), sk.size());
        PQDSA_KEY_set_raw_private_key(key, &ck);
        CBS_init(&cs, seed.data(), seed.size());
        PQDSA_KEY_set_raw_keypair_from_seed(key, &cs);
      }
      PQDSA_KEY_free(key);
      ERR_clear_error();
      break;
    }
  }
  return 0;
}
