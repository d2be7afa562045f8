// Shared helpers of the key envelope tests: owned envelopes and contexts,
// key export for the oracle, and the error queue.
#pragma once

#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <quzlc/bytestring.h>
#include <quzlc/ec.h>
#include <quzlc/err.h>
#include <quzlc/evp.h>
#include <quzlc/mem.h>
#include <quzlc/rsa.h>

namespace evp_test {

using Bytes = std::vector<uint8_t>;

struct PkeyFree {
  void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX *p) const { EVP_MD_CTX_free(p); }
};
using UniquePkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using UniquePkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using UniqueMdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The reason of the newest error record (0 when none); the queue is emptied.
inline int LastReason() {
  uint32_t last = 0;
  for (uint32_t e; (e = ERR_get_error()) != 0;) last = e;
  return last == 0 ? 0 : ERR_GET_REASON(last);
}

// A library and reason pair, as FirstError gives it.
inline std::pair<int, int> Err(int lib, int reason) { return {lib, reason}; }

// Library and reason of the oldest record; the queue is emptied.
inline std::pair<int, int> FirstError() {
  uint32_t first = ERR_get_error();
  ERR_clear_error();
  return {first == 0 ? 0 : ERR_GET_LIB(first), first == 0 ? 0 : ERR_GET_REASON(first)};
}

inline Bytes CbbBytes(CBB *cbb) {
  uint8_t *data;
  size_t len;
  if (!CBB_finish(cbb, &data, &len)) return {};
  Bytes out(data, data + len);
  ZIDUVUD_free(data);
  return out;
}

inline Bytes RsaDer(const EVP_PKEY *pkey) {
  CBB cbb;
  CBB_init(&cbb, 0);
  if (!RSA_marshal_private_key(&cbb, EVP_PKEY_get0_RSA(pkey))) {
    CBB_cleanup(&cbb);
    return {};
  }
  return CbbBytes(&cbb);
}

inline Bytes EcDer(const EVP_PKEY *pkey) {
  CBB cbb;
  CBB_init(&cbb, 0);
  if (!EC_KEY_marshal_private_key(&cbb, EVP_PKEY_get0_EC_KEY(pkey), 0)) {
    CBB_cleanup(&cbb);
    return {};
  }
  return CbbBytes(&cbb);
}

inline Bytes RawPrivate(const EVP_PKEY *pkey) {
  Bytes out(32);
  size_t len = out.size();
  if (!EVP_PKEY_get_raw_private_key(pkey, out.data(), &len)) return {};
  out.resize(len);
  return out;
}

inline UniquePkey Generate(int type, int curve_nid = 0, int rsa_bits = 0) {
  UniquePkeyCtx ctx(EVP_PKEY_CTX_new_id(type, nullptr));
  if (!ctx || !EVP_PKEY_keygen_init(ctx.get())) return nullptr;
  if (curve_nid != 0 && !EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), curve_nid)) {
    return nullptr;
  }
  if (rsa_bits != 0 && !EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), rsa_bits)) return nullptr;
  EVP_PKEY *pkey = nullptr;
  if (!EVP_PKEY_keygen(ctx.get(), &pkey)) return nullptr;
  return UniquePkey(pkey);
}

}  // namespace evp_test
