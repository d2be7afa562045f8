/*
 * Wraps libsodium's X25519 and Ed25519 calls in functions over byte vectors, giving the tests a
 * second implementation to compare with. A static object initialises the library before the tests
 * run, and wrappers size their outputs before passing raw pointers. Key and signature lengths are
 * not checked, so callers must supply full-size inputs.
 */
#include <sodium.h>

#include "test_util.h"

namespace c25519_oracle {

namespace {
struct Init {
  Init() {
    // sodium_init returns 1 if already initialised, so only negative values mean failure.
    if (sodium_init() < 0) abort();
  }
} init;
}  // namespace

bool sodium_x25519(const Bytes &priv, const Bytes &peer, Bytes *out) {
  out->assign(32, 0);
  return crypto_scalarmult(out->data(), priv.data(), peer.data()) == 0;
}
void sodium_x25519_base(const Bytes &priv, Bytes *out) {
  out->assign(32, 0);
  crypto_scalarmult_base(out->data(), priv.data());
}
void sodium_ed25519_keypair(const Bytes &seed, Bytes *pub, Bytes *priv64) {
  pub->assign(32, 0);
  priv64->assign(64, 0);
  crypto_sign_seed_keypair(pub->data(), priv64->data(), seed.data());
}
void sodium_ed25519_sign(const Bytes &priv64, const Bytes &msg, Bytes *sig) {
  sig->assign(64, 0);
  crypto_sign_detached(sig->data(), nullptr, msg.data(), msg.size(), priv64.data());
}
bool sodium_ed25519_verify(const Bytes &pub, const Bytes &msg, const Bytes &sig) {
  return crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), pub.data()) == 0;
}
bool sodium_ed25519ph_verify(const Bytes &pub, const Bytes &msg, const Bytes &sig) {
  crypto_sign_state st;
  crypto_sign_init(&st);
  crypto_sign_update(&st, msg.data(), msg.size());
  Bytes s = sig;
  return crypto_sign_final_verify(&st, s.data(), pub.data()) == 0;
}

}  // namespace c25519_oracle
