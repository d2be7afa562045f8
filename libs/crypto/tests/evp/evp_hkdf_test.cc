// The HKDF member on the vectors of RFC 5869, and its controls.
#include <gtest/gtest.h>
#include <quzlc/evp.h>

#include "evp_test_util.h"
#include "vectors.h"

namespace {

using evp_test::Bytes;
using evp_test::LastReason;
using evp_test::UniquePkeyCtx;

// HKDF has no key envelope, so the context is made from the id alone and the secret arrives later
// through a control. The set-up for derivation belongs here because the controls are refused
// without it. If either step fails the result is null, and the wrapper frees whatever was created.
UniquePkeyCtx HkdfContext() {
  UniquePkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  if (!ctx || !EVP_PKEY_derive_init(ctx.get())) return nullptr;
  return ctx;
}

// RFC 5869 test case 1 (SHA-256).
const char kHkdfIkm[] = "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b";
// HKDF works in two steps: salt and input key give the 32-byte pseudorandom key, and that key with
// the info gives the output. The intermediate key is kept so that each step can be tested alone.
const char kHkdfSalt[] = "000102030405060708090a0b0c";
const char kHkdfInfo[] = "f0f1f2f3f4f5f6f7f8f9";
const char kHkdfPrk[] = "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5";
// The output has 42 bytes, more than one SHA-256 block of 32, so expansion needs a second round,
// of which 10 bytes are used.
const char kHkdfOkm[] =
    "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865";

TEST(EvpHkdf, Rfc5869InEveryMode) {
  const Bytes ikm = quzlc_test::from_hex(kHkdfIkm), salt = quzlc_test::from_hex(kHkdfSalt);
  const Bytes info = quzlc_test::from_hex(kHkdfInfo), prk = quzlc_test::from_hex(kHkdfPrk);
  const Bytes okm = quzlc_test::from_hex(kHkdfOkm);

  UniquePkeyCtx ctx = HkdfContext();
  ASSERT_TRUE(EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()));
  ASSERT_TRUE(EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm.data(), ikm.size()));
  ASSERT_TRUE(EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), salt.size()));
  // Info in two pieces.
  ASSERT_TRUE(EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), info.data(), 4));
  // Info is appended, not replaced: the 10 bytes arrive as 4 and then 6 and must act as one
  // string.
  ASSERT_TRUE(EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), info.data() + 4, info.size() - 4));
  Bytes out(okm.size());
  size_t len = 12345;
  ASSERT_TRUE(EVP_PKEY_derive(ctx.get(), nullptr, &len));
  EXPECT_EQ(len, 12345u);  // extract-and-expand leaves the length alone
  len = out.size();
  ASSERT_TRUE(EVP_PKEY_derive(ctx.get(), out.data(), &len));
  EXPECT_EQ(out, okm);

  // A duplicate carries every setting.
  UniquePkeyCtx dup(EVP_PKEY_CTX_dup(ctx.get()));
  ASSERT_TRUE(dup);
  len = out.size();
  ASSERT_TRUE(EVP_PKEY_derive(dup.get(), out.data(), &len));
  EXPECT_EQ(out, okm);

  // Changing the mode keeps the digest, key and salt already set, so the same context now yields
  // the intermediate key.
  ASSERT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "mode", "EXTRACT_ONLY"), 1);
  len = 0;
  ASSERT_TRUE(EVP_PKEY_derive(ctx.get(), nullptr, &len));
  EXPECT_EQ(len, 32u);
  Bytes got(32);
  // Extraction has a fixed size and does not truncate: 31 is one byte short and is refused. The
  // query above reports that size, 32.
  len = 31;
  EXPECT_FALSE(EVP_PKEY_derive(ctx.get(), got.data(), &len));
  EXPECT_EQ(LastReason(), EVP_R_BUFFER_TOO_SMALL);
  len = 32;
  ASSERT_TRUE(EVP_PKEY_derive(ctx.get(), got.data(), &len));
  EXPECT_EQ(got, prk);

  // Expand only, set up through the string controls.
  UniquePkeyCtx exp = HkdfContext();
  EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(exp.get(), "mode", "EXPAND_ONLY"), 1);
  EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(exp.get(), "md", "SHA256"), 1);
  // In this mode the key control takes the pseudorandom key itself, and no salt is set because
  // only extraction uses one.
  EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(exp.get(), "hexkey", kHkdfPrk), 1);
  EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(exp.get(), "hexinfo", kHkdfInfo), 1);
  len = out.size();
  ASSERT_TRUE(EVP_PKEY_derive(exp.get(), out.data(), &len));
  EXPECT_EQ(out, okm);
}

// The missing settings are reported one at a time: first the digest, then, once that is set, the
// key.
TEST(EvpHkdf, ControlErrors) {
  UniquePkeyCtx ctx = HkdfContext();
  uint8_t out[32];
  size_t len = sizeof(out);
  EXPECT_FALSE(EVP_PKEY_derive(ctx.get(), out, &len));
  EXPECT_EQ(LastReason(), EVP_R_MISSING_PARAMETERS);
  ASSERT_TRUE(EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()));
  EXPECT_FALSE(EVP_PKEY_derive(ctx.get(), out, &len));
  EXPECT_EQ(LastReason(), EVP_R_NO_KEY_SET);
  // SHAKE128 has no fixed output length, and the control refuses it as the HKDF digest.
  EXPECT_FALSE(EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_shake128()));
  ERR_clear_error();
  EXPECT_FALSE(EVP_PKEY_CTX_hkdf_mode(ctx.get(), 3));
  EXPECT_EQ(LastReason(), EVP_R_INVALID_OPERATION);
  // An unknown mode word gives 0 and no error.
  EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "mode", "BOTH"), 0);
  EXPECT_EQ(ERR_peek_error(), 0u);
  // The letter g is not a hexadecimal digit, so a known control fails with 0. An unknown control
  // name gives -2 below, which lets a caller tell a bad value from a bad name.
  EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "hexsalt", "0g"), 0);
  ERR_clear_error();
  EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "colour", "blue"), -2);
  // Controls need a key-agreement set-up.
  UniquePkeyCtx bare(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  EXPECT_FALSE(EVP_PKEY_CTX_set_hkdf_md(bare.get(), EVP_sha256()));
  EXPECT_EQ(LastReason(), EVP_R_NO_OPERATION_SET);
}

}  // namespace
