// Fuzz target of the ML-DSA key object's imports, the envelope layer's
// readers of a private key: seed alone, expanded private key alone, and both
// together, for the three parameter sets. The key starts out holding a valid
// key pair. An import must succeed only with inputs of the set's exact
// lengths, and then hold what key generation from the seed gives, or the
// private key as given with the public key derived from it; a refused import
// must leave the key as it was. Besides raw inputs, two modes apply the fuzz
// data as (offset, xor) edits to a valid private key, so that the
// consistency check is passed or failed late. A sanitizer report or an
// abort is a finding.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <quzlc/bytestring.h>
#include <quzlc/err.h>
#include <quzlc/pqdsa.h>

namespace {

using Bytes = std::vector<uint8_t>;

struct Valid {
  Bytes seed, pk, sk;
};

const Valid &valid(const PQDSA *d, int which) {
  static Valid v[3];
  Valid &x = v[which];
  if (x.pk.empty()) {
    x.seed.assign(d->keygen_seed_len, static_cast<uint8_t>(0x51 + which));
    x.pk.resize(d->public_key_len);
    x.sk.resize(d->private_key_len);
    if (!d->method->keypair_internal(x.pk.data(), x.sk.data(), x.seed.data())) abort();
  }
  return x;
}

// Three bytes an edit: a 16-bit offset (modulo the size) and a mask.
Bytes edited(const Bytes &base, const uint8_t *data, size_t size) {
  Bytes out = base;
  for (size_t i = 0; i + 3 <= size; i += 3) {
    const size_t off = (data[i] | (size_t{data[i + 1]} << 8)) % out.size();
    out[off] ^= data[i + 2];
  }
  return out;
}

bool holds(const PQDSA_KEY *key, const Bytes &pk, const Bytes &sk, const Bytes *seed) {
  if (key->public_key == nullptr || key->private_key == nullptr) return false;
  if (memcmp(key->public_key, pk.data(), pk.size()) != 0 || memcmp(key->private_key, sk.data(), sk.size()) != 0) {
    return false;
  }
  if (seed == nullptr) return key->seed == nullptr;
  return key->seed != nullptr && memcmp(key->seed, seed->data(), seed->size()) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const int which = data[0] % 3;
  const int mode = data[1] % 5;
  data += 2;
  size -= 2;
  const PQDSA *d = PQDSA_find_dsa_by_nid(NID_MLDSA44 + which);
  if (d == nullptr || PQDSA_find_asn1_by_nid(d->nid) == nullptr) abort();
  const Valid &v = valid(d, which);

  PQDSA_KEY *key = PQDSA_KEY_new();
  if (key == nullptr || !PQDSA_KEY_init(key, d)) abort();
  CBS start;
  CBS_init(&start, v.seed.data(), v.seed.size());
  if (!PQDSA_KEY_set_raw_keypair_from_seed(key, &start) || !holds(key, v.pk, v.sk, &v.seed)) abort();

  Bytes seed, sk;
  switch (mode) {
    case 0:  // a seed of any length
      seed.assign(data, data + size);
      break;
    case 1:  // a private key of any length
      sk.assign(data, data + size);
      break;
    case 2:  // an edited private key
      sk = edited(v.sk, data, size);
      break;
    case 3: {  // a seed (first byte: its length) and a private key of any length
      const size_t n = size > 0 ? data[0] % 40 : 0;
      const size_t take = n + 1 < size ? n : (size > 0 ? size - 1 : 0);
      seed.assign(data + (size > 0 ? 1 : 0), data + (size > 0 ? 1 : 0) + take);
      sk.assign(data + (size > 0 ? 1 + take : 0), data + size);
      break;
    }
    default:  // the valid seed with an edited private key
      seed = v.seed;
      sk = edited(v.sk, data, size);
      break;
  }

  CBS cs, ck;
  CBS_init(&cs, seed.data(), seed.size());
  CBS_init(&ck, sk.data(), sk.size());
  int ok = 0;
  Bytes want_pk(d->public_key_len), want_sk(d->private_key_len);
  const Bytes *want_seed = nullptr;
  switch (mode) {
    case 0:
      ok = PQDSA_KEY_set_raw_keypair_from_seed(key, &cs);
      if (ok) {
        if (seed.size() != d->keygen_seed_len) abort();
        if (!d->method->keypair_internal(want_pk.data(), want_sk.data(), seed.data())) abort();
        want_seed = &seed;
      }
      break;
    case 1:
    case 2:
      ok = PQDSA_KEY_set_raw_private_key(key, &ck);
      if (ok) {
        if (sk.size() != d->private_key_len || !d->method->pack_pk_from_sk(want_pk.data(), sk.data())) abort();
        want_sk = sk;
      }
      break;
    default:
      ok = PQDSA_KEY_set_raw_keypair_from_both(key, &cs, &ck);
      if (ok) {
        // Accepted only when the private key gives the seed's public key.
        if (seed.size() != d->keygen_seed_len || sk.size() != d->private_key_len) abort();
        if (!d->method->keypair_internal(want_pk.data(), want_sk.data(), seed.data())) abort();
        Bytes derived(d->public_key_len);
        if (!d->method->pack_pk_from_sk(derived.data(), sk.data()) || derived != want_pk) abort();
        want_sk = sk;
        want_seed = &seed;
      }
      break;
  }
  if (ok ? !holds(key, want_pk, want_sk, want_seed) : !holds(key, v.pk, v.sk, &v.seed)) abort();
  PQDSA_KEY_free(key);
  ERR_clear_error();
  return 0;
}
