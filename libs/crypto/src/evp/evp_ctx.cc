// Key operation contexts: method lookup, the operation state machine, the
// control interface, and digest signing and verification.
#include <string.h>

#include <quzlc/err.h>
#include <quzlc/evp.h>
#include <quzlc/hmac.h>
#include <quzlc/mem.h>

#include "evp/internal.h"

namespace {
// Contexts can be made only for the key types listed here: evpctx_find_method returns the first
// entry whose pkey_id matches, so each id should occur once.
static const EVP_PKEY_METHOD *const evpctx_methods[] = {
    &rsa_pkey_meth,    &rsa_pss_pkey_meth, &ec_pkey_meth,
    &hkdf_pkey_meth, &hmac_pkey_meth, &ed25519_pkey_meth, &kem_pkey_meth,    &pqdsa_pkey_meth, &ed25519ph_pkey_meth, &x25519_pkey_meth,
    &dsa_pkey_meth,   &dh_pkey_meth,
};
}  // namespace

const EVP_PKEY_METHOD *EVP_PKEY_ec_pkey_meth(void) { return &ec_pkey_meth; }
const EVP_PKEY_METHOD *EVP_PKEY_hkdf_pkey_meth(void) { return &hkdf_pkey_meth; }
const EVP_PKEY_METHOD *EVP_PKEY_hmac_pkey_meth(void) { return &hmac_pkey_meth; }
const EVP_PKEY_METHOD *EVP_PKEY_ed25519_pkey_meth(void) { return &ed25519_pkey_meth; }
const EVP_PKEY_METHOD *EVP_PKEY_ed25519ph_pkey_meth(void) { return &ed25519ph_pkey_meth; }
const EVP_PKEY_METHOD *EVP_PKEY_kem_pkey_meth(void) { return &kem_pkey_meth; }
const EVP_PKEY_METHOD *EVP_PKEY_pqdsa_pkey_meth(void) { return &pqdsa_pkey_meth; }

static const EVP_PKEY_METHOD *evpctx_find_method(int type) {
  for (const EVP_PKEY_METHOD *m : evpctx_methods) {
    if (m->pkey_id == type) return m;
  }
  return nullptr;
}

// Both constructors end here. An id of -1 takes the type from pkey; otherwise the id decides and
// pkey may be null, as for key generation. A key without a type gives nullptr with no error
// queued.
static EVP_PKEY_CTX *evpctx_new(EVP_PKEY *pkey, ENGINE *engine, int id) {
  if (id == -1) {
    if (pkey == nullptr || pkey->asn1_method == nullptr) return nullptr;
    id = pkey->type;
  }
  const EVP_PKEY_METHOD *pmeth = evpctx_find_method(id);
  if (pmeth == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_UNSUPPORTED_ALGORITHM);
    ERR_add_error_dataf("algorithm %d", id);
    return nullptr;
  }
  auto *ret = static_cast<EVP_PKEY_CTX *>(ZIDUVUD_zalloc(sizeof(EVP_PKEY_CTX)));
  if (ret == nullptr) return nullptr;
  ret->engine = engine;
  ret->pmeth = pmeth;
  ret->operation = EVP_PKEY_OP_UNDEFINED;
  if (pkey != nullptr) {
    // The context holds its own reference, so the caller may free its key afterwards. It is
    // attached before init runs so that the method can look at the key.
    EVP_PKEY_up_ref(pkey);
    ret->pkey = pkey;
  }
  // After a failed init the parts are freed by hand and not through EVP_PKEY_CTX_free, which would
  // run the method's cleanup on state that init never completed.
  if (pmeth->init != nullptr && pmeth->init(ret) <= 0) {
    EVP_PKEY_free(ret->pkey);
    ZIDUVUD_free(ret);
    return nullptr;
  }
  return ret;
}

EVP_PKEY_CTX *EVP_PKEY_CTX_new(EVP_PKEY *pkey, ENGINE *engine) {
  return evpctx_new(pkey, engine, -1);
}

EVP_PKEY_CTX *EVP_PKEY_CTX_new_id(int id, ENGINE *engine) {
  return evpctx_new(nullptr, engine, id);
}

// The method's cleanup runs first, while both keys are still held.
void EVP_PKEY_CTX_free(EVP_PKEY_CTX *ctx) {
  if (ctx == nullptr) return;
  if (ctx->pmeth != nullptr && ctx->pmeth->cleanup != nullptr) ctx->pmeth->cleanup(ctx);
  EVP_PKEY_free(ctx->pkey);
  EVP_PKEY_free(ctx->peerkey);
  ZIDUVUD_free(ctx);
}

// Methods without a copy hook cannot be duplicated and give nullptr. Both keys are shared by
// reference; app_data, the callback and keygen_info are not copied here.
EVP_PKEY_CTX *EVP_PKEY_CTX_dup(EVP_PKEY_CTX *ctx) {
  if (ctx->pmeth == nullptr || ctx->pmeth->copy == nullptr) return nullptr;
  auto *ret = static_cast<EVP_PKEY_CTX *>(ZIDUVUD_zalloc(sizeof(EVP_PKEY_CTX)));
  if (ret == nullptr) return nullptr;
  ret->pmeth = ctx->pmeth;
  ret->engine = ctx->engine;
  ret->operation = ctx->operation;
  if (ctx->pkey != nullptr) {
    EVP_PKEY_up_ref(ctx->pkey);
    ret->pkey = ctx->pkey;
  }
  if (ctx->peerkey != nullptr) {
    EVP_PKEY_up_ref(ctx->peerkey);
    ret->peerkey = ctx->peerkey;
  }
  if (ctx->pmeth->copy(ret, ctx) <= 0) {
    // What the copy built so far is released without the method's cleanup.
    ret->pmeth = nullptr;
    EVP_PKEY_CTX_free(ret);
    ZIDUVUD_PUT_ERROR(EVP, ERR_R_EVP_LIB);
    return nullptr;
  }
  return ret;
}

EVP_PKEY *EVP_PKEY_CTX_get0_pkey(EVP_PKEY_CTX *ctx) { return ctx->pkey; }

void EVP_PKEY_CTX_set_app_data(EVP_PKEY_CTX *ctx, void *data) {
  if (ctx != nullptr) ctx->app_data = data;
}

void *EVP_PKEY_CTX_get_app_data(EVP_PKEY_CTX *ctx) {
  return ctx != nullptr ? ctx->app_data : nullptr;
}

void EVP_PKEY_CTX_set_cb(EVP_PKEY_CTX *ctx, EVP_PKEY_gen_cb *cb) {
  if (ctx != nullptr) ctx->pkey_gencb = cb;
}

// Adapts the big number callback to the EVP_PKEY_gen_cb form. The event goes into keygen_info,
// since the user's callback gets only the context and reads the values through
// EVP_PKEY_CTX_get_keygen_info. pkey_gencb is called without a test, so it must be set by then.
static int evpctx_trans_cb(int event, int n, BN_GENCB *cb) {
  auto *ctx = static_cast<EVP_PKEY_CTX *>(cb->arg);
  ctx->keygen_info[0] = event;
  ctx->keygen_info[1] = n;
  return ctx->pkey_gencb(ctx);
}

// cb keeps a bare pointer to ctx, so ctx has to outlive every use of cb.
void evp_pkey_set_cb_translate(BN_GENCB *cb, EVP_PKEY_CTX *ctx) {
  BN_GENCB_set(cb, evpctx_trans_cb, ctx);
}

// Index -1 asks how many values there are, which is 2. Index 0 is the event and 1 its number;
// outside key or parameter generation both read as 0.
int EVP_PKEY_CTX_get_keygen_info(EVP_PKEY_CTX *ctx, int idx) {
  if (ctx == nullptr) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  if (idx == -1) return 2;
  if ((idx == 0 || idx == 1) &&
      (ctx->operation == EVP_PKEY_OP_KEYGEN || ctx->operation == EVP_PKEY_OP_PARAMGEN)) {
    return ctx->keygen_info[idx];
  }
  return 0;
}

// --- Controls. ---------------------------------------------------------------

static int evpctx_ctrl_checked(EVP_PKEY_CTX *ctx, int keytype, int optype, int cmd, int p1,
                               void *p2, bool check_type) {
  // The tests run from missing method to key type to operation, and the first mismatch decides the
  // error. A keytype or optype of -1 matches anything.
  if (ctx == nullptr || ctx->pmeth == nullptr || ctx->pmeth->ctrl == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_COMMAND_NOT_SUPPORTED);
    return 0;
  }
  if (check_type && keytype != -1 && ctx->pmeth->pkey_id != keytype) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
    return 0;
  }
  if (ctx->operation == EVP_PKEY_OP_UNDEFINED) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_NO_OPERATION_SET);
    return 0;
  }
  // optype is a bit mask, so one control can be valid in several operations. With
  // EVP_PKEY_OP_TYPE_SIG a context set up for signing passes, while one set up for key generation
  // fails.
  if (optype != -1 && !(ctx->operation & optype)) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_OPERATION);
    return 0;
  }
  return ctx->pmeth->ctrl(ctx, cmd, p1, p2);
}

int EVP_PKEY_CTX_ctrl(EVP_PKEY_CTX *ctx, int keytype, int optype, int cmd, int p1, void *p2) {
  return evpctx_ctrl_checked(ctx, keytype, optype, cmd, p1, p2, true);
}

// An unknown or null name is reported before ctx is looked at. The digest then travels as the
// control's p2, with p1 fixed at 0.
int EVP_PKEY_CTX_md(EVP_PKEY_CTX *ctx, int optype, int cmd, const char *md_name) {
  const EVP_MD *md = md_name != nullptr ? EVP_get_digestbyname(md_name) : nullptr;
  if (md == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_DIGEST_TYPE);
    return 0;
  }
  return evpctx_ctrl_checked(ctx, -1, optype, cmd, 0, const_cast<EVP_MD *>(md), false);
}

// Returns -2, not 0, if the method takes no string controls at all. The name "digest" is handled
// here for every method that does take them, and needs a signature operation to be active. name
// must not be null.
int EVP_PKEY_CTX_ctrl_str(EVP_PKEY_CTX *ctx, const char *name, const char *value) {
  if (ctx == nullptr || ctx->pmeth == nullptr || ctx->pmeth->ctrl_str == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_COMMAND_NOT_SUPPORTED);
    return -2;
  }
  if (strcmp(name, "digest") == 0) {
    return EVP_PKEY_CTX_md(ctx, EVP_PKEY_OP_TYPE_SIG, EVP_PKEY_CTRL_MD, value);
  }
  return ctx->pmeth->ctrl_str(ctx, name, value);
}

// Passes the method's result on unchanged, so it can be negative; the getter below reduces its
// result to 1 or 0.
int EVP_PKEY_CTX_set_signature_md(EVP_PKEY_CTX *ctx, const EVP_MD *md) {
  return EVP_PKEY_CTX_ctrl(ctx, -1, EVP_PKEY_OP_TYPE_SIG, EVP_PKEY_CTRL_MD, 0,
                           const_cast<EVP_MD *>(md));
}

int EVP_PKEY_CTX_get_signature_md(EVP_PKEY_CTX *ctx, const EVP_MD **out_md) {
  return EVP_PKEY_CTX_ctrl(ctx, -1, EVP_PKEY_OP_TYPE_SIG, EVP_PKEY_CTRL_GET_MD, 0, out_md) > 0;
}

namespace {
// A control has one pointer argument, so pointer and length travel together in this struct. It
// lives on the caller's stack, and a method must not keep its address after the call.
struct EvpCtxContextPair {
  const uint8_t *data;
  size_t len;
};
}  // namespace

int EVP_PKEY_CTX_set_signature_context(EVP_PKEY_CTX *ctx, const uint8_t *context, size_t len) {
  EvpCtxContextPair pair = {context, len};
  return EVP_PKEY_CTX_ctrl(ctx, -1, EVP_PKEY_OP_TYPE_SIG, EVP_PKEY_CTRL_SIGNING_CONTEXT, 0,
                           &pair) > 0;
}

int EVP_PKEY_CTX_set1_signature_context_string(EVP_PKEY_CTX *ctx, const uint8_t *context,
                                               size_t len) {
  return EVP_PKEY_CTX_set_signature_context(ctx, context, len);
}

int EVP_PKEY_CTX_get0_signature_context(EVP_PKEY_CTX *ctx, const uint8_t **out_context,
                                        size_t *out_len) {
  if (out_context == nullptr || out_len == nullptr) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  // The outputs are written only after the control has succeeded, so a failure leaves them as they
  // were.
  EvpCtxContextPair pair = {nullptr, 0};
  if (EVP_PKEY_CTX_ctrl(ctx, -1, EVP_PKEY_OP_TYPE_SIG, EVP_PKEY_CTRL_GET_SIGNING_CONTEXT, 0,
                        &pair) <= 0) {
    return 0;
  }
  *out_context = pair.data;
  *out_len = pair.len;
  return 1;
}

// --- Operations. ---------------------------------------------------------------

static bool evpctx_has(const EVP_PKEY_CTX *ctx, bool present) {
  // The caller works out present before the call, which is why each call repeats the null tests on
  // ctx and pmeth in the argument: without them, reading the slot would dereference null before
  // this function could object.
  if (ctx == nullptr || ctx->pmeth == nullptr || !present) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
    return false;
  }
  return true;
}

static bool evpctx_in_op(const EVP_PKEY_CTX *ctx, int op) {
  // Unlike the mask test for controls, this needs the exact operation. A context initialised for
  // signing cannot verify until EVP_PKEY_verify_init has switched it.
  if (ctx->operation != op) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_OPERATON_NOT_INITIALIZED);
    return false;
  }
  return true;
}

// The operation is set before the hook runs, so the hook can already use controls, which are
// refused while it is undefined. If the hook fails, the context drops back to undefined and
// whatever operation it had before is lost.
static int evpctx_hooked_init(EVP_PKEY_CTX *ctx, int op, int (*hook)(EVP_PKEY_CTX *)) {
  ctx->operation = op;
  if (hook != nullptr && !hook(ctx)) {
    ctx->operation = EVP_PKEY_OP_UNDEFINED;
    return 0;
  }
  return 1;
}

// A method that signs only whole messages passes this init, but EVP_PKEY_sign then refuses it for
// lack of a sign slot; such methods are used through EVP_DigestSign.
int EVP_PKEY_sign_init(EVP_PKEY_CTX *ctx) {
  if (!evpctx_has(ctx, ctx != nullptr && ctx->pmeth != nullptr &&
                           (ctx->pmeth->sign != nullptr || ctx->pmeth->sign_message != nullptr))) {
    return 0;
  }
  return evpctx_hooked_init(ctx, EVP_PKEY_OP_SIGN, ctx->pmeth->sign_init);
}

int EVP_PKEY_sign(EVP_PKEY_CTX *ctx, uint8_t *sig, size_t *sig_len, const uint8_t *digest,
                  size_t digest_len) {
  if (!evpctx_has(ctx, ctx != nullptr && ctx->pmeth != nullptr && ctx->pmeth->sign != nullptr) ||
      !evpctx_in_op(ctx, EVP_PKEY_OP_SIGN)) {
    return 0;
  }
  // sig may be null, because EVP_DigestSignFinal uses that to ask for the signature length.
  // sig_len and the key must be present.
  if (sig_len == nullptr || ctx->pkey == nullptr) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  return ctx->pmeth->sign(ctx, sig, sig_len, digest, digest_len);
}

int EVP_PKEY_verify_init(EVP_PKEY_CTX *ctx) {
  if (!evpctx_has(ctx, ctx != nullptr && ctx->pmeth != nullptr &&
                           (ctx->pmeth->verify != nullptr ||
                            ctx->pmeth->verify_message != nullptr))) {
    return 0;
  }
  return evpctx_hooked_init(ctx, EVP_PKEY_OP_VERIFY, ctx->pmeth->verify_init);
}

int EVP_PKEY_verify(EVP_PKEY_CTX *ctx, const uint8_t *sig, size_t sig_len, const uint8_t *digest,
                    size_t digest_len) {
  if (!evpctx_has(ctx, ctx != nullptr && ctx->pmeth != nullptr && ctx->pmeth->verify != nullptr) ||
      !evpctx_in_op(ctx, EVP_PKEY_OP_VERIFY)) {
    return 0;
  }
  return ctx->pmeth->verify(ctx, sig, sig_len, digest, digest_len);
}

// Generates the init functions that have no hook to run: after the slot test they only record the
// operation, so calling another one later switches the context over. slot names the pmeth member
// to test.
#define EVPCTX_SIMPLE_INIT(name, slot, op)                                                   \
  int name(EVP_PKEY_CTX *ctx) {                                                            \
    if (!evpctx_has(ctx, ctx != nullptr && ctx->pmeth != nullptr && ctx->pmeth->slot != nullptr)) \
      return 0;                                                                              \
    ctx->operation = op;                                                                     \
    return 1;                                                                                \
  }

EVPCTX_SIMPLE_INIT(EVP_PKEY_verify_recover_init, verify_recover, EVP_PKEY_OP_VERIFYRECOVER)
EVPCTX_SIMPLE_INIT(EVP_PKEY_encrypt_init, encrypt, EVP_PKEY_OP_ENCRYPT)
EVPCTX_SIMPLE_INIT(EVP_PKEY_decrypt_init, decrypt, EVP_PKEY_OP_DECRYPT)
EVPCTX_SIMPLE_INIT(EVP_PKEY_derive_init, derive, EVP_PKEY_OP_DERIVE)
EVPCTX_SIMPLE_INIT(EVP_PKEY_keygen_init, keygen, EVP_PKEY_OP_KEYGEN)
EVPCTX_SIMPLE_INIT(EVP_PKEY_paramgen_init, paramgen, EVP_PKEY_OP_PARAMGEN)
#undef EVPCTX_SIMPLE_INIT

int EVP_PKEY_verify_recover(EVP_PKEY_CTX *ctx, uint8_t *out, size_t *out_len, const uint8_t *sig,
                            size_t sig_len) {
  // Arguments other than ctx go to the method as they are, and the same holds for encrypting,
  // decrypting and deriving below.
  if (!evpctx_has(ctx, ctx != nullptr && ctx->pmeth != nullptr &&
                           ctx->pmeth->verify_recover != nullptr) ||
      !evpctx_in_op(ctx, EVP_PKEY_OP_VERIFYRECOVER)) {
    return 0;
  }
  return ctx->pmeth->verify_recover(ctx, out, out_len, sig, sig_len);
}

int EVP_PKEY_encrypt(EVP_PKEY_CTX *ctx, uint8_t *out, size_t *out_len, const uint8_t *in,
                     size_t in_len) {
  if (!evpctx_has(ctx, ctx != nullptr && ctx->pmeth != nullptr && ctx->pmeth->encrypt != nullptr) ||
      !evpctx_in_op(ctx, EVP_PKEY_OP_ENCRYPT)) {
    return 0;
  }
  return ctx->pmeth->encrypt(ctx, out, out_len, in, in_len);
}

int EVP_PKEY_decrypt(EVP_PKEY_CTX *ctx, uint8_t *out, size_t *out_len, const uint8_t *in,
                     size_t in_len) {
  if (!evpctx_has(ctx, ctx != nullptr && ctx->pmeth != nullptr && ctx->pmeth->decrypt != nullptr) ||
      !evpctx_in_op(ctx, EVP_PKEY_OP_DECRYPT)) {
    return 0;
  }
  return ctx->pmeth->decrypt(ctx, out, out_len, in, in_len);
}

int EVP_PKEY_derive(EVP_PKEY_CTX *ctx, uint8_t *key, size_t *out_key_len) {
  if (!evpctx_has(ctx, ctx != nullptr && ctx->pmeth != nullptr && ctx->pmeth->derive != nullptr) ||
      !evpctx_in_op(ctx, EVP_PKEY_OP_DERIVE)) {
    return 0;
  }
  return ctx->pmeth->derive(ctx, key, out_key_len);
}

// Offers the peer to the method twice: once with p1 at 0, to ask whether it is acceptable, and
// once with p1 at 1 after it has been stored. The operation must be derive, encrypt or decrypt.
int EVP_PKEY_derive_set_peer(EVP_PKEY_CTX *ctx, EVP_PKEY *peer) {
  if (ctx == nullptr || ctx->pmeth == nullptr ||
      !(ctx->pmeth->derive != nullptr || ctx->pmeth->encrypt != nullptr ||
        ctx->pmeth->decrypt != nullptr) ||
      ctx->pmeth->ctrl == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
    return 0;
  }
  if (ctx->operation != EVP_PKEY_OP_DERIVE && ctx->operation != EVP_PKEY_OP_ENCRYPT &&
      ctx->operation != EVP_PKEY_OP_DECRYPT) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_OPERATON_NOT_INITIALIZED);
    return 0;
  }
  int ret = ctx->pmeth->ctrl(ctx, EVP_PKEY_CTRL_PEER_KEY, 0, peer);
  if (ret <= 0) return 0;
  // A 2 means the method has dealt with the peer itself, so nothing is compared or stored here.
  if (ret == 2) return 1;
  if (ctx->pkey == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_NO_KEY_SET);
    return 0;
  }
  if (ctx->pkey->type != peer->type) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_DIFFERENT_KEY_TYPES);
    return 0;
  }
  // A peer without parameters takes the context key's; otherwise they must
  // agree (a method that cannot compare says so with a negative value).
  if (!EVP_PKEY_missing_parameters(peer) && EVP_PKEY_cmp_parameters(ctx->pkey, peer) == 0) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_DIFFERENT_PARAMETERS);
    return 0;
  }
  // The new reference is taken before the old peer is released, so setting the same key again
  // cannot free it in between.
  EVP_PKEY_up_ref(peer);
  EVP_PKEY_free(ctx->peerkey);
  ctx->peerkey = peer;
  // If the method turns the peer down now, the context is left without any peer; the previous one
  // is already gone.
  if (ctx->pmeth->ctrl(ctx, EVP_PKEY_CTRL_PEER_KEY, 1, peer) <= 0) {
    EVP_PKEY_free(ctx->peerkey);
    ctx->peerkey = nullptr;
    return 0;
  }
  return 1;
}

// Fills *out_pkey, creating the object if it is null. On failure the object is freed and *out_pkey
// set to null, even if the caller passed it in, so any other pointer to it needs a reference of
// its own.
static int evpctx_generate(EVP_PKEY_CTX *ctx, EVP_PKEY **out_pkey, int op, bool keygen) {
  const bool present = ctx != nullptr && ctx->pmeth != nullptr &&
                       (keygen ? ctx->pmeth->keygen : ctx->pmeth->paramgen) != nullptr;
  if (!evpctx_has(ctx, present) || !evpctx_in_op(ctx, op)) return 0;
  if (out_pkey == nullptr) return 0;
  if (*out_pkey == nullptr) {
    *out_pkey = EVP_PKEY_new();
    if (*out_pkey == nullptr) {
      ZIDUVUD_PUT_ERROR(EVP, ERR_R_EVP_LIB);
      return 0;
    }
  }
  int ok = keygen ? ctx->pmeth->keygen(ctx, *out_pkey) : ctx->pmeth->paramgen(ctx, *out_pkey);
  if (!ok) {
    EVP_PKEY_free(*out_pkey);
    *out_pkey = nullptr;
    return 0;
  }
  return 1;
}

int EVP_PKEY_keygen(EVP_PKEY_CTX *ctx, EVP_PKEY **out_pkey) {
  return evpctx_generate(ctx, out_pkey, EVP_PKEY_OP_KEYGEN, true);
}

int EVP_PKEY_paramgen(EVP_PKEY_CTX *ctx, EVP_PKEY **out_pkey) {
  return evpctx_generate(ctx, out_pkey, EVP_PKEY_OP_PARAMGEN, false);
}

int EVP_PKEY_keygen_deterministic(EVP_PKEY_CTX *ctx, EVP_PKEY **out_pkey, const uint8_t *seed,
                                  size_t *seed_len) {
  if (!evpctx_has(ctx, ctx != nullptr && ctx->pmeth != nullptr &&
                           ctx->pmeth->keygen_deterministic != nullptr) ||
      !evpctx_in_op(ctx, EVP_PKEY_OP_KEYGEN)) {
    return 0;
  }
  // With both pointers null the call asks for the seed length, which the method reports through
  // seed_len. Passing only one of them is an error.
  if (out_pkey == nullptr && seed == nullptr) {
    return ctx->pmeth->keygen_deterministic(ctx, nullptr, nullptr, seed_len);
  }
  if (out_pkey == nullptr || seed == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_PARAMETERS);
    return 0;
  }
  if (*out_pkey == nullptr) {
    *out_pkey = EVP_PKEY_new();
    if (*out_pkey == nullptr) {
      ZIDUVUD_PUT_ERROR(EVP, ERR_R_EVP_LIB);
      return 0;
    }
  }
  if (!ctx->pmeth->keygen_deterministic(ctx, *out_pkey, seed, seed_len)) {
    EVP_PKEY_free(*out_pkey);
    *out_pkey = nullptr;
    return 0;
  }
  return 1;
}

// Needs no init call: the operation is not tested here, only the method's slot. The same holds for
// the deterministic form and for decapsulation.
int EVP_PKEY_encapsulate(EVP_PKEY_CTX *ctx, uint8_t *ciphertext, size_t *ciphertext_len,
                         uint8_t *shared_secret, size_t *shared_secret_len) {
  if (!evpctx_has(ctx, ctx != nullptr && ctx->pmeth != nullptr &&
                           ctx->pmeth->encapsulate != nullptr)) {
    return 0;
  }
  return ctx->pmeth->encapsulate(ctx, ciphertext, ciphertext_len, shared_secret,
                                 shared_secret_len) != 0;
}

int EVP_PKEY_encapsulate_deterministic(EVP_PKEY_CTX *ctx, uint8_t *ciphertext,
                                       size_t *ciphertext_len, uint8_t *shared_secret,
                                       size_t *shared_secret_len, const uint8_t *seed,
                                       size_t *seed_len) {
  if (!evpctx_has(ctx, ctx != nullptr && ctx->pmeth != nullptr &&
                           ctx->pmeth->encapsulate_deterministic != nullptr)) {
    return 0;
  }
  return ctx->pmeth->encapsulate_deterministic(ctx, ciphertext, ciphertext_len, shared_secret,
                                               shared_secret_len, seed, seed_len);
}

int EVP_PKEY_decapsulate(EVP_PKEY_CTX *ctx, uint8_t *shared_secret, size_t *shared_secret_len,
                         const uint8_t *ciphertext, size_t ciphertext_len) {
  if (!evpctx_has(ctx, ctx != nullptr && ctx->pmeth != nullptr &&
                           ctx->pmeth->decapsulate != nullptr)) {
    return 0;
  }
  return ctx->pmeth->decapsulate(ctx, shared_secret, shared_secret_len, ciphertext,
                                 ciphertext_len) != 0;
}

// --- Digest signing. ---------------------------------------------------------------

static EVP_PKEY_CTX *evpctx_md_dup(EVP_PKEY_CTX *pctx) { return EVP_PKEY_CTX_dup(pctx); }
static HMAC_CTX *evpctx_md_hmac(EVP_PKEY_CTX *pctx) { return evp_pkey_ctx_hmac(pctx); }

namespace {
// Function table through which the code holding an EVP_MD_CTX can free or copy its key context and
// reach the HMAC inside. It is set wherever pctx is attached.
static const EVP_MD_PCTX_OPS evpctx_md_pctx_ops = {EVP_PKEY_CTX_free, evpctx_md_dup,
                                                   evpctx_md_hmac};
}  // namespace

// Whether the key type hashes before signing (sign) or verifying.
static bool evpctx_streams(const EVP_PKEY_CTX *pctx, bool sign) {
  // PQDSA keys take the whole message whatever slots they fill, so they are never hashed here.
  // Other types stream if they have a slot that works on a digest.
  if (pctx->pmeth->pkey_id == EVP_PKEY_PQDSA) return false;
  return sign ? pctx->pmeth->sign != nullptr : pctx->pmeth->verify != nullptr;
}

static int evpctx_digest_init(EVP_MD_CTX *ctx, EVP_PKEY_CTX **out_pctx, const EVP_MD *md,
                              ENGINE *engine, EVP_PKEY *pkey, bool sign) {
  // A key context that is already attached is used again, and pkey is then ignored. This is how
  // one installed with EVP_MD_CTX_set_pkey_ctx comes into use.
  if (ctx->pctx == nullptr) {
    ctx->pctx = evpctx_new(pkey, engine, -1);
    if (ctx->pctx == nullptr) return 0;
  }
  ctx->pctx_ops = &evpctx_md_pctx_ops;
  EVP_PKEY_CTX *pctx = ctx->pctx;
  if (sign && pctx->pmeth->pkey_id == EVP_PKEY_HMAC) {
    // HMAC: the digest context feeds the key context's HMAC.
    pctx->operation = EVP_PKEY_OP_SIGN;
    if (md == nullptr) {
      ZIDUVUD_PUT_ERROR(EVP, EVP_R_NO_DEFAULT_DIGEST);
      return 0;
    }
    if (!evp_pkey_ctx_hmac_start(pctx, md)) return 0;
    ctx->flags = EVP_MD_CTX_HMAC;
    if (!EVP_DigestInit_ex(ctx, md, engine)) return 0;
    // The HMAC has to see the data, so this replaces the update function after EVP_DigestInit_ex
    // has set the context up; EVP_DigestSignUpdate calls through this pointer.
    ctx->update = hmac_update;
    if (out_pctx != nullptr) *out_pctx = pctx;
    return 1;
  }
  if (sign) {
    if (pctx->pmeth->sign == nullptr && pctx->pmeth->sign_message == nullptr) {
      ZIDUVUD_PUT_ERROR(EVP, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
      return 0;
    }
    if (!evpctx_hooked_init(pctx, EVP_PKEY_OP_SIGN, pctx->pmeth->sign_init)) return 0;
  } else {
    if (pctx->pmeth->verify == nullptr && pctx->pmeth->verify_message == nullptr) {
      ZIDUVUD_PUT_ERROR(EVP, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
      return 0;
    }
    if (!evpctx_hooked_init(pctx, EVP_PKEY_OP_VERIFY, pctx->pmeth->verify_init)) return 0;
  }
  // Must follow the init hook, because a control is refused while no operation is set.
  if (md != nullptr && EVP_PKEY_CTX_set_signature_md(pctx, md) == 0) return 0;
  // Types that sign whole messages may come without a digest, while streaming ones need it to hash
  // the input.
  if (evpctx_streams(pctx, sign)) {
    if (md == nullptr) {
      ZIDUVUD_PUT_ERROR(EVP, EVP_R_NO_DEFAULT_DIGEST);
      return 0;
    }
    if (!EVP_DigestInit_ex(ctx, md, engine)) return 0;
  }
  if (out_pctx != nullptr) *out_pctx = pctx;
  return 1;
}

int EVP_DigestSignInit(EVP_MD_CTX *ctx, EVP_PKEY_CTX **out_pctx, const EVP_MD *type,
                       ENGINE *engine, EVP_PKEY *pkey) {
  return evpctx_digest_init(ctx, out_pctx, type, engine, pkey, true);
}

int EVP_DigestVerifyInit(EVP_MD_CTX *ctx, EVP_PKEY_CTX **out_pctx, const EVP_MD *type,
                         ENGINE *engine, EVP_PKEY *pkey) {
  return evpctx_digest_init(ctx, out_pctx, type, engine, pkey, false);
}

static bool evpctx_md_is_hmac(const EVP_MD_CTX *ctx) {
  return ctx->flags == EVP_MD_CTX_HMAC && ctx->pctx != nullptr;
}

static bool evpctx_md_streams(const EVP_MD_CTX *ctx, bool sign) {
  // An HMAC stream can sign but not verify, so it passes only when sign is true.
  if (sign && evpctx_md_is_hmac(ctx)) return true;
  if (ctx->pctx == nullptr || evpctx_md_is_hmac(ctx) || !evpctx_streams(ctx->pctx, sign)) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
    return false;
  }
  return true;
}

int EVP_DigestSignUpdate(EVP_MD_CTX *ctx, const void *data, size_t len) {
  if (!evpctx_md_streams(ctx, true)) return 0;
  return ctx->update != nullptr ? ctx->update(ctx, data, len) : 0;
}

int EVP_DigestVerifyUpdate(EVP_MD_CTX *ctx, const void *data, size_t len) {
  if (!evpctx_md_streams(ctx, false)) return 0;
  return ctx->update != nullptr ? ctx->update(ctx, data, len) : 0;
}

// Finishes a copy of the stream into md_out (the caller's context stays
// usable). Returns the digest length, or 0.
static size_t evpctx_finish_copy(const EVP_MD_CTX *ctx, uint8_t md_out[EVP_MAX_MD_SIZE]) {
  if (ctx->digest == nullptr) {
    ZIDUVUD_PUT_ERROR(DIGEST, DIGEST_R_INPUT_NOT_INITIALIZED);
    return 0;
  }
  // Such digests have no fixed output length, and md_out only has room for EVP_MAX_MD_SIZE bytes.
  if (EVP_MD_flags(ctx->digest) & EVP_MD_FLAG_XOF) {
    ZIDUVUD_PUT_ERROR(DIGEST, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
    return 0;
  }
  EVP_MD_CTX tmp;
  EVP_MD_CTX_init(&tmp);
  // Only the digest state is needed: the key context stays with the caller.
  EVP_MD_CTX shallow = *ctx;
  // Detaching the key context keeps EVP_MD_CTX_copy_ex from duplicating it. shallow still shares
  // the digest state with ctx, so it must not be cleaned up: that would free the caller's state.
  // tmp has its own copy and is cleaned up on both outcomes.
  shallow.pctx = nullptr;
  shallow.pctx_ops = nullptr;
  unsigned md_len = 0;
  int ok = EVP_MD_CTX_copy_ex(&tmp, &shallow) && EVP_DigestFinal_ex(&tmp, md_out, &md_len);
  EVP_MD_CTX_cleanup(&tmp);
  return ok ? md_len : 0;
}

int EVP_DigestSignFinal(EVP_MD_CTX *ctx, uint8_t *out_sig, size_t *out_sig_len) {
  if (!evpctx_md_streams(ctx, true)) return 0;
  if (evpctx_md_is_hmac(ctx)) {
    const size_t md_size = EVP_MD_size(ctx->digest);
    if (out_sig == nullptr) {
      *out_sig_len = md_size;
      return 1;
    }
    // With SHA-256, for example, md_size is 32: a capacity of 31 is refused, while 32 or more is
    // enough and *out_sig_len then ends up as 32.
    if (*out_sig_len < md_size) {
      ZIDUVUD_PUT_ERROR(EVP, EVP_R_BUFFER_TOO_SMALL);
      return 0;
    }
    // Finish a copy, so the stream can go on.
    EVP_MD_CTX tmp;
    EVP_MD_CTX_init(&tmp);
    unsigned len = 0;
    // Here the key context must be copied along, since the HMAC state lives in it; the final step
    // then uses up the copy in tmp.pctx.
    const int ok = EVP_MD_CTX_copy_ex(&tmp, ctx) &&
                   HMAC_Final(evp_pkey_ctx_hmac(tmp.pctx), out_sig, &len);
    EVP_MD_CTX_cleanup(&tmp);
    if (ok) *out_sig_len = len;
    return ok;
  }
  if (out_sig == nullptr) {
    // Asks for the length only. No digest exists yet, so just its size is passed, and the stream
    // stays untouched.
    return EVP_PKEY_sign(ctx->pctx, nullptr, out_sig_len, nullptr, EVP_MD_size(ctx->digest));
  }
  uint8_t md[EVP_MAX_MD_SIZE];
  size_t md_len = evpctx_finish_copy(ctx, md);
  int ok = md_len != 0 && EVP_PKEY_sign(ctx->pctx, out_sig, out_sig_len, md, md_len);
  // The digest is wiped from the stack whether or not signing worked.
  ZIDUVUD_cleanse(md, sizeof(md));
  return ok;
}

int EVP_DigestVerifyFinal(EVP_MD_CTX *ctx, const uint8_t *sig, size_t sig_len) {
  if (!evpctx_md_streams(ctx, false)) return 0;
  uint8_t md[EVP_MAX_MD_SIZE];
  size_t md_len = evpctx_finish_copy(ctx, md);
  int ok = md_len != 0 && EVP_PKEY_verify(ctx->pctx, sig, sig_len, md, md_len);
  ZIDUVUD_cleanse(md, sizeof(md));
  return ok;
}

int EVP_DigestSign(EVP_MD_CTX *ctx, uint8_t *out_sig, size_t *out_sig_len, const uint8_t *data,
                   size_t data_len) {
  if (ctx->pctx == nullptr) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  if (evpctx_md_is_hmac(ctx) || evpctx_streams(ctx->pctx, true)) {
    // A length query must not hash the data, or the real call that follows would take it in twice.
    if (out_sig != nullptr && !EVP_DigestSignUpdate(ctx, data, data_len)) return 0;
    return EVP_DigestSignFinal(ctx, out_sig, out_sig_len);
  }
  if (ctx->pctx->pmeth->sign_message == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
    return 0;
  }
  return ctx->pctx->pmeth->sign_message(ctx->pctx, out_sig, out_sig_len, data, data_len);
}

// Streaming types go through the digest, the others get the message in one piece. A type without
// verify_message can therefore still verify, as long as it streams.
int EVP_DigestVerify(EVP_MD_CTX *ctx, const uint8_t *sig, size_t sig_len, const uint8_t *data,
                     size_t len) {
  if (ctx->pctx == nullptr) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  if (evpctx_streams(ctx->pctx, false)) {
    return EVP_DigestVerifyUpdate(ctx, data, len) && EVP_DigestVerifyFinal(ctx, sig, sig_len);
  }
  if (ctx->pctx->pmeth->verify_message == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
    return 0;
  }
  return ctx->pctx->pmeth->verify_message(ctx->pctx, sig, sig_len, data, len);
}

void EVP_MD_CTX_set_pkey_ctx(EVP_MD_CTX *ctx, EVP_PKEY_CTX *pctx) {
  // The flag says that the attached context belongs to the caller. One without the flag is owned
  // by this digest context and is freed on replacement.
  if (!(ctx->flags & EVP_MD_CTX_FLAG_KEEP_PKEY_CTX) && ctx->pctx != nullptr) {
    EVP_PKEY_CTX_free(ctx->pctx);
  }
  ctx->pctx = pctx;
  ctx->pctx_ops = &evpctx_md_pctx_ops;
  if (pctx != nullptr) {
    // From here on the caller must keep pctx alive for as long as ctx uses it, and free it
    // afterwards.
    ctx->flags |= EVP_MD_CTX_FLAG_KEEP_PKEY_CTX;
  } else {
    // The cast widens the constant before it is inverted, so the upper half of the mask stays set
    // and no other flag is cleared.
    ctx->flags &= ~static_cast<uint64_t>(EVP_MD_CTX_FLAG_KEEP_PKEY_CTX);
  }
}

// The result is borrowed: it stays under its present owner and no reference is added.
EVP_PKEY_CTX *EVP_MD_CTX_get_pkey_ctx(const EVP_MD_CTX *ctx) {
  return ctx != nullptr ? ctx->pctx : nullptr;
}

EVP_PKEY_CTX *EVP_MD_CTX_pkey_ctx(const EVP_MD_CTX *ctx) { return EVP_MD_CTX_get_pkey_ctx(ctx); }

