// The DSA and DH members of the envelope: their SubjectPublicKeyInfo and
// PKCS#8 forms against OpenSSL 3 both ways (library and command-line tool),
// DSA signatures and DH agreement both ways, and the controls' tables.
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <quzlc/bytestring.h>
#include <quzlc/dh.h>
#include <quzlc/dsa.h>
#include <quzlc/evp.h>
#include <quzlc/evp_md.h>

#include "evp_test_util.h"
#include "openssl_oracle.h"
#include "oracle.h"

namespace {

using evp_test::Bytes;
using evp_test::FirstError;
using evp_test::UniquePkey;
using evp_test::UniquePkeyCtx;

// A file that cannot be opened yields an empty result rather than a failure, so DecodingErrors
// asserts that its first input is not empty before it expects a refusal.
Bytes DsaDhFile(const std::string &relative) {
  std::ifstream in(quzlc_test::vectors_dir() + "/asymmetric/" + relative, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Accepts the input only if the parser consumed all of it: a key followed by leftover bytes is
// freed and reported as null, just like a failed parse. Errors stay on the queue, so callers can
// check the reason afterwards.
UniquePkey DsaDhParse(const Bytes &der, bool is_private) {
  CBS cbs;
  CBS_init(&cbs, der.data(), der.size());
  EVP_PKEY *pkey = is_private ? EVP_parse_private_key(&cbs) : EVP_parse_public_key(&cbs);
  if (pkey != nullptr && CBS_len(&cbs) != 0) {
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  return UniquePkey(pkey);
}

// An empty result means the key has no such encoding, and the reason stays on the error queue.
// Tests rely on this to show that a bare DSA key or any DH key cannot be written as PKCS#8.
Bytes DsaDhWrite(const EVP_PKEY *pkey, bool is_private) {
  CBB cbb;
  CBB_init(&cbb, 0);
  if (!(is_private ? EVP_marshal_private_key(&cbb, pkey) : EVP_marshal_public_key(&cbb, pkey))) {
    // The builder may already hold a partial encoding. Only the success path reaches CbbBytes, so
    // the buffer has to be released here.
    CBB_cleanup(&cbb);
    return {};
  }
  return evp_test::CbbBytes(&cbb);
}

// The 2048-bit DSA key of the vector files (legacy DSAPrivateKey).
UniquePkey DsaDhVectorKey() {
  const Bytes der = DsaDhFile("DER_Serialization/dsa.2048.der");
  CBS cbs;
  CBS_init(&cbs, der.data(), der.size());
  DSA *dsa = DSA_parse_private_key(&cbs);
  if (dsa == nullptr) return nullptr;
  UniquePkey pkey(EVP_PKEY_new());
  // The envelope takes over dsa, so it is not freed here and lives as long as pkey.
  EVP_PKEY_assign_DSA(pkey.get(), dsa);
  return pkey;
}

// Encodes the domain parameters without any key value. The oracle takes this form to make an
// OpenSSL key in the same group as ours.
Bytes DsaDhParamsDer(const DSA *dsa) {
  CBB cbb;
  CBB_init(&cbb, 0);
  DSA_marshal_parameters(&cbb, dsa);
  return evp_test::CbbBytes(&cbb);
}

Bytes DsaDhParamsDer(const DH *dh) {
  CBB cbb;
  CBB_init(&cbb, 0);
  DH_marshal_parameters(&cbb, dh);
  return evp_test::CbbBytes(&cbb);
}

// A DH key of ours on the RFC 7919 2048-bit group, made by the envelope's
// key generation from a parameter-only envelope.
UniquePkey DsaDhNewDhKey() {
  UniquePkey params(EVP_PKEY_new());
  DH *group = DH_get_rfc7919_2048();
  // The group now belongs to params. It carries no public or private value, which is enough for a
  // key generation context.
  EVP_PKEY_assign_DH(params.get(), group);
  UniquePkeyCtx ctx(EVP_PKEY_CTX_new(params.get(), nullptr));
  EVP_PKEY *key = nullptr;
  if (!ctx || !EVP_PKEY_keygen_init(ctx.get()) || !EVP_PKEY_keygen(ctx.get(), &key)) {
    return nullptr;
  }
  return UniquePkey(key);
}

// Runs the agreement in two passes, a size query and then the real derivation, and returns an
// empty result if any step fails. Two failed derivations would therefore compare equal, so a
// caller has to check for emptiness where that matters.
Bytes DsaDhDerive(EVP_PKEY *key, EVP_PKEY *peer, bool pad) {
  UniquePkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t len = 0;
  // The order matters: the pad control is accepted only once the context is set up for derivation,
  // and the size query comes after the peer is set.
  if (!ctx || !EVP_PKEY_derive_init(ctx.get()) ||
      (pad && EVP_PKEY_CTX_set_dh_pad(ctx.get(), 1) != 1) ||
      !EVP_PKEY_derive_set_peer(ctx.get(), peer) || !EVP_PKEY_derive(ctx.get(), nullptr, &len)) {
    return {};
  }
  Bytes out(len);
  if (!EVP_PKEY_derive(ctx.get(), out.data(), &len)) return {};
  // The size query gives the upper bound, and the second call stores the real length. Without
  // padding, leading zero bytes are dropped: on a 2048-bit group a secret whose top byte is zero
  // has 255 bytes, not 256.
  out.resize(len);
  return out;
}

// Runs the openssl tool on `in` (written to a scratch file) and returns
// what it wrote to its output file.
Bytes DsaDhTool(const std::string &args, const Bytes &in) {
  quzlc_test::ToolDir scratch("quzlc-evp-dsadh");
  if (scratch.path().empty()) return {};
  const std::string d = scratch.path();
  FILE *f = fopen((d + "/in.der").c_str(), "wb");
  fwrite(in.data(), 1, in.size(), f);
  fclose(f);
  int status;
  // The result goes to a file while stderr is folded into the captured text, so the DER stays free
  // of messages and a failure can print what the tool said.
  const std::string err = quzlc_test::run_command(
      quzlc_test::openssl_tool() + " " + args + " -in " + d + "/in.der -out " + d + "/out 2>&1",
      "", &status);
  std::ifstream out(d + "/out", std::ios::binary);
  Bytes bytes(std::istreambuf_iterator<char>(out), {});
  // Success is judged by the output, not by the exit status. The check is not fatal, so the caller
  // goes on with empty bytes.
  EXPECT_FALSE(bytes.empty()) << args << ": " << err;
  return bytes;
}

// Feeds the DER through standard input and returns the text listing. The tool prints object names
// after a colon, which is why callers search for strings such as ":dsaEncryption".
std::string DsaDhAsn1Parse(const Bytes &der) {
  int status;
  const std::string out = quzlc_test::run_command(quzlc_test::openssl_tool() + " asn1parse -inform DER",
                                                  std::string(der.begin(), der.end()), &status);
  EXPECT_EQ(0, status) << out;
  return out;
}

TEST(EvpDsa, EncodingsBothWaysWithOpenSsl) {
  UniquePkey ours = DsaDhVectorKey();
  ASSERT_TRUE(ours);
  const Bytes spki = DsaDhWrite(ours.get(), false), pkcs8 = DsaDhWrite(ours.get(), true);
  ASSERT_FALSE(spki.empty());
  ASSERT_FALSE(pkcs8.empty());
  // OpenSSL reads both and writes the same public key; its tools re-encode
  // our bytes unchanged.
  Bytes theirs;
  // The flag says whether the input is PKCS#8. Both calls must give the same SubjectPublicKeyInfo,
  // which for the private form means that OpenSSL derives the same y from x.
  ASSERT_TRUE(evp_oracle::public_of(spki, false, &theirs));
  EXPECT_EQ(theirs, spki);
  ASSERT_TRUE(evp_oracle::public_of(pkcs8, true, &theirs));
  EXPECT_EQ(theirs, spki);
  EXPECT_EQ(spki, DsaDhTool("pkey -pubin -inform DER -outform DER", spki));
  EXPECT_EQ(pkcs8, DsaDhTool("pkcs8 -topk8 -nocrypt -inform DER -outform DER", pkcs8));
  const std::string parsed = DsaDhAsn1Parse(spki);
  EXPECT_NE(std::string::npos, parsed.find(":dsaEncryption")) << parsed;
  EXPECT_NE(std::string::npos, parsed.find("BIT STRING")) << parsed;
  // The legacy DSAPrivateKey turned into PKCS#8 by the tool is ours.
  EXPECT_EQ(pkcs8, DsaDhTool("pkcs8 -topk8 -nocrypt -inform DER -outform DER",
                             DsaDhFile("DER_Serialization/dsa.2048.der")));

  // OpenSSL's key on the same parameters: we read both forms and write
  // them back byte for byte.
  Bytes their_spki, their_pkcs8;
  // The first argument selects DSA here and DH in the EvpDh test. Sharing our parameters lets the
  // comparison below find equal parameters on two different keys.
  ASSERT_TRUE(evp_oracle::generate_on_params(
      true, DsaDhParamsDer(EVP_PKEY_get0_DSA(ours.get())), &their_spki, &their_pkcs8));
  UniquePkey pub = DsaDhParse(their_spki, false), priv = DsaDhParse(their_pkcs8, true);
  ASSERT_TRUE(pub && priv);
  EXPECT_EQ(1, EVP_PKEY_cmp(pub.get(), priv.get()));  // y recomputed from x
  EXPECT_EQ(1, EVP_PKEY_cmp_parameters(pub.get(), ours.get()));
  EXPECT_EQ(their_spki, DsaDhWrite(pub.get(), false));
  EXPECT_EQ(their_pkcs8, DsaDhWrite(priv.get(), true));
  EXPECT_EQ(2048, EVP_PKEY_bits(pub.get()));

  // Signatures both ways over SHA-256.
  const Bytes msg = {'d', 's', 'a', ' ', 'm', 's', 'g'};
  for (const char *md_name : {"SHA256", "SHA1", "SHA512"}) {
    SCOPED_TRACE(md_name);
    const EVP_MD *md = EVP_get_digestbyname(md_name);
    evp_test::UniqueMdCtx sctx(EVP_MD_CTX_new());
    size_t len = 0;
    ASSERT_TRUE(EVP_DigestSignInit(sctx.get(), nullptr, md, nullptr, ours.get()));
    // A null output asks only for the size and does not finish the operation: the same context
    // then signs the message in the next call.
    ASSERT_TRUE(EVP_DigestSign(sctx.get(), nullptr, &len, msg.data(), msg.size()));
    EXPECT_EQ((size_t)EVP_PKEY_size(ours.get()), len);
    Bytes sig(len);
    ASSERT_TRUE(EVP_DigestSign(sctx.get(), sig.data(), &len, msg.data(), msg.size()));
    // The size query returned the maximum. A DER signature holds two integers of varying length,
    // so the real one can be shorter, and the unused tail must go before OpenSSL verifies it.
    sig.resize(len);
    EXPECT_TRUE(evp_oracle::der_verify(spki, md_name, msg, sig));
    Bytes their_sig;
    // Crosses the direction: OpenSSL signs with its own private key, and we verify with the public
    // half that we parsed from its encoding.
    ASSERT_TRUE(evp_oracle::der_sign(their_pkcs8, md_name, msg, &their_sig));
    evp_test::UniqueMdCtx vctx(EVP_MD_CTX_new());
    ASSERT_TRUE(EVP_DigestVerifyInit(vctx.get(), nullptr, md, nullptr, pub.get()));
    EXPECT_TRUE(
        EVP_DigestVerify(vctx.get(), their_sig.data(), their_sig.size(), msg.data(), msg.size()));
    // The last byte is the low byte of s, so flipping its lowest bit leaves the DER structure
    // intact. The refusal then comes from the signature equation and not from the parser.
    their_sig.back() ^= 1;
    // The context has already completed a verification, so it is initialised again before reuse.
    ASSERT_TRUE(EVP_DigestVerifyInit(vctx.get(), nullptr, md, nullptr, pub.get()));
    EXPECT_FALSE(
        EVP_DigestVerify(vctx.get(), their_sig.data(), their_sig.size(), msg.data(), msg.size()));
    ERR_clear_error();
  }
}

TEST(EvpDsa, DecodingErrors) {
  // Parameters are required; a public key written without them cannot be
  // read back.
  const Bytes no_params = DsaDhFile("DER_Serialization/dsa_public_key_no_params.der");
  ASSERT_FALSE(no_params.empty());
  EXPECT_FALSE(DsaDhParse(no_params, false));
  EXPECT_EQ(EVP_R_DECODE_ERROR, evp_test::LastReason());
  EXPECT_FALSE(DsaDhParse(DsaDhFile("DER_Serialization/dsa_public_key_invalid_bit_string.der"),
                          false));
  ERR_clear_error();
  UniquePkey full = DsaDhVectorKey();
  DSA *pub_only = DSA_new();
  // The setter takes ownership of the number, so it gets a duplicate. Passing the pointer from
  // full directly would leave two keys freeing the same value.
  DSA_set0_key(pub_only, BN_dup(DSA_get0_pub_key(EVP_PKEY_get0_DSA(full.get()))), nullptr);
  UniquePkey bare(EVP_PKEY_new());
  EVP_PKEY_assign_DSA(bare.get(), pub_only);
  // Writing a public key without parameters succeeds. The refusal comes on reading, so the two
  // directions are deliberately not symmetric here.
  const Bytes written = DsaDhWrite(bare.get(), false);
  ASSERT_FALSE(written.empty());
  EXPECT_FALSE(DsaDhParse(written, false));
  EXPECT_EQ(EVP_R_DECODE_ERROR, evp_test::LastReason());
  // Without a private key there is no PKCS#8.
  EXPECT_TRUE(DsaDhWrite(bare.get(), true).empty());
  EXPECT_EQ(EVP_R_MISSING_PARAMETERS, FirstError().second);

  // PKCS#8: trailing bytes after x, x = 0, x >= q, and a version-2 public key.
  const Bytes good = DsaDhWrite(full.get(), true);
  CBS in, seq, alg, key;
  CBS_init(&in, good.data(), good.size());
  // Walks into our own valid PKCS#8: outer sequence, version (skipped), algorithm, key octets. The
  // algorithm is taken with its tag and length so that it can be copied unchanged into the altered
  // encodings.
  ASSERT_TRUE(CBS_get_asn1(&in, &seq, CBS_ASN1_SEQUENCE) &&
              CBS_get_asn1(&seq, nullptr, CBS_ASN1_INTEGER) &&
              CBS_get_asn1_element(&seq, &alg, CBS_ASN1_SEQUENCE) &&
              CBS_get_asn1(&seq, &key, CBS_ASN1_OCTETSTRING));
  const Bytes alg_der(CBS_data(&alg), CBS_data(&alg) + CBS_len(&alg));
  const BIGNUM *q = DSA_get0_q(EVP_PKEY_get0_DSA(full.get()));
  // Rebuilds the encoding as version, original algorithm and an octet string holding x. The flags
  // add one zero byte after x inside that string, or a [1] public key field after it.
  auto pkcs8_with = [&](const BIGNUM *x, bool trailing, int version, bool pub) {
    CBB cbb, p8, oct;
    CBB_init(&cbb, 0);
    CBB_add_asn1(&cbb, &p8, CBS_ASN1_SEQUENCE);
    CBB_add_asn1_uint64(&p8, version);
    CBB_add_bytes(&p8, alg_der.data(), alg_der.size());
    CBB_add_asn1(&p8, &oct, CBS_ASN1_OCTETSTRING);
    BN_marshal_asn1(&oct, x);
    if (trailing) CBB_add_u8(&oct, 0);
    if (pub) {
      // The single zero byte is the count of unused bits, so the field reads as an empty bit
      // string.
      CBB tagged;
      CBB_add_asn1(&p8, &tagged, CBS_ASN1_CONTEXT_SPECIFIC | 1);
      CBB_add_u8(&tagged, 0);
    }
    return evp_test::CbbBytes(&cbb);
  };
  BIGNUM *zero = BN_new(), *one = BN_new();
  BN_set_word(one, 1);
  // This is the control case: x = 1 is the smallest valid private value and must parse. It shows
  // that the rebuilt structure is sound, so the refusals below come from the change made in each.
  EXPECT_TRUE(DsaDhParse(pkcs8_with(one, false, 0, false), true));
  EXPECT_FALSE(DsaDhParse(pkcs8_with(one, true, 0, false), true));
  EXPECT_FALSE(DsaDhParse(pkcs8_with(zero, false, 0, false), true));
  // Valid values run from 1 to q - 1, so q is the first one above the range.
  EXPECT_FALSE(DsaDhParse(pkcs8_with(q, false, 0, false), true));
  // The version field counts from zero, so the number 1 here denotes version 2.
  EXPECT_FALSE(DsaDhParse(pkcs8_with(one, false, 1, true), true));
  EXPECT_EQ(EVP_R_DECODE_ERROR, evp_test::LastReason());
  BN_free(zero);
  BN_free(one);
}

TEST(EvpDh, EncodingsAndAgreementBothWaysWithOpenSsl) {
  UniquePkey ours = DsaDhNewDhKey();
  ASSERT_TRUE(ours);
  EXPECT_EQ(EVP_PKEY_DH, EVP_PKEY_id(ours.get()));
  EXPECT_EQ(2048, EVP_PKEY_bits(ours.get()));
  const Bytes spki = DsaDhWrite(ours.get(), false);
  ASSERT_FALSE(spki.empty());
  Bytes theirs;
  ASSERT_TRUE(evp_oracle::public_of(spki, false, &theirs));
  EXPECT_EQ(theirs, spki);
  EXPECT_EQ(spki, DsaDhTool("pkey -pubin -inform DER -outform DER", spki));
  const std::string parsed = DsaDhAsn1Parse(spki);
  EXPECT_NE(std::string::npos, parsed.find(":dhKeyAgreement")) << parsed;
  // DH private keys have no DER form here.
  EXPECT_TRUE(DsaDhWrite(ours.get(), true).empty());
  EXPECT_EQ(EVP_R_UNSUPPORTED_ALGORITHM, FirstError().second);

  Bytes their_spki, their_pkcs8;
  ASSERT_TRUE(evp_oracle::generate_on_params(
      false, DsaDhParamsDer(EVP_PKEY_get0_DH(ours.get())), &their_spki, &their_pkcs8));
  UniquePkey peer = DsaDhParse(their_spki, false);
  ASSERT_TRUE(peer);
  // Round-tripping the peer's key also shows that the parameters survive parsing, which the
  // agreement below depends on.
  EXPECT_EQ(their_spki, DsaDhWrite(peer.get(), false));
  EXPECT_FALSE(DsaDhParse(their_pkcs8, true));
  EXPECT_EQ(EVP_R_UNSUPPORTED_ALGORITHM, FirstError().second);
  EXPECT_EQ(1, EVP_PKEY_cmp_parameters(peer.get(), ours.get()));
  // The result 0 means the same type and parameters but different public values. Two keys
  // generated independently on one group should end up here.
  EXPECT_EQ(0, EVP_PKEY_cmp(peer.get(), ours.get()));

  // Both sides must use the same pad setting. If only one padded, the secrets would differ
  // whenever the shared value starts with a zero byte.
  for (bool pad : {false, true}) {
    SCOPED_TRACE(pad);
    const Bytes mine = DsaDhDerive(ours.get(), peer.get(), pad);
    ASSERT_FALSE(mine.empty());
    if (pad) {
      // 2048 bits are 256 bytes. The length is certain only with padding, so the unpadded pass
      // does not check it.
      EXPECT_EQ(256u, mine.size());
    }
    Bytes their_secret;
    // OpenSSL combines its private key with our public key, the mirror of the derivation above, so
    // both must reach the same shared value.
    ASSERT_TRUE(evp_oracle::der_derive(their_pkcs8, spki, pad, &their_secret));
    EXPECT_EQ(mine, their_secret);
  }

  // The RFC 5114-style files: a PKCS#3 public key reads and writes back
  // unchanged; the X9.42 form and the private key are not ours to read.
  const Bytes dhpub = DsaDhFile("DH/dhpub.der");
  UniquePkey file_key = DsaDhParse(dhpub, false);
  ASSERT_TRUE(file_key);
  EXPECT_EQ(dhpub, DsaDhWrite(file_key.get(), false));
  ASSERT_TRUE(evp_oracle::public_of(dhpub, false, &theirs));
  EXPECT_EQ(dhpub, theirs);
  EXPECT_FALSE(DsaDhParse(DsaDhFile("DH/dhpub_rfc5114_2.der"), false));
  EXPECT_EQ(EVP_R_UNSUPPORTED_ALGORITHM, FirstError().second);
  EXPECT_FALSE(DsaDhParse(DsaDhFile("DH/dhkey.der"), true));
  EXPECT_EQ(EVP_R_UNSUPPORTED_ALGORITHM, FirstError().second);
}

TEST(EvpDh, PublicValueChecksAndDeriveErrors) {
  UniquePkey ours = DsaDhNewDhKey();
  ASSERT_TRUE(ours);
  const DH *dh = EVP_PKEY_get0_DH(ours.get());
  // Public values 0, 1 and p - 1 are refused at decoding.
  BIGNUM *pm1 = BN_dup(DH_get0_p(dh));
  BN_sub_word(pm1, 1);
  BIGNUM *small = BN_new();
  // These values confine the shared secret to 0, 1 or p - 1 whatever the private key is. The loop
  // value -1 stands for p - 1, which is too large for a machine word.
  for (int v : {0, 1, -1}) {
    SCOPED_TRACE(v);
    // Each pass needs its own copy of the parameters, because the envelope takes over the DH
    // object and frees it at the end of the pass.
    DH *copy = DHparams_dup(dh);
    if (v >= 0) {
      BN_set_word(small, (BN_ULONG)v);
      DH_set0_key(copy, BN_dup(small), nullptr);
    } else {
      DH_set0_key(copy, BN_dup(pm1), nullptr);
    }
    UniquePkey bad(EVP_PKEY_new());
    EVP_PKEY_assign_DH(bad.get(), copy);
    const Bytes der = DsaDhWrite(bad.get(), false);
    // Writing does not check the range of the public value, so the encoding exists and the refusal
    // is the parser's.
    ASSERT_FALSE(der.empty());
    EXPECT_FALSE(DsaDhParse(der, false));
    EXPECT_EQ(EVP_R_DECODE_ERROR, FirstError().second);
  }
  BN_free(pm1);
  BN_free(small);

  // Agreement: no peer, a short buffer, the size query.
  UniquePkeyCtx ctx(EVP_PKEY_CTX_new(ours.get(), nullptr));
  ASSERT_TRUE(EVP_PKEY_derive_init(ctx.get()));
  uint8_t buf[256];
  size_t len = sizeof(buf);
  // The buffer is already large enough for the group, so the missing peer is the only reason to
  // fail.
  EXPECT_FALSE(EVP_PKEY_derive(ctx.get(), buf, &len));
  EXPECT_EQ(EVP_R_KEYS_NOT_SET, FirstError().second);
  UniquePkey other = DsaDhNewDhKey();
  ASSERT_TRUE(EVP_PKEY_derive_set_peer(ctx.get(), other.get()));
  len = 0;
  ASSERT_TRUE(EVP_PKEY_derive(ctx.get(), nullptr, &len));
  EXPECT_EQ(256u, len);
  // One byte less than the 256 that the size query reported, the largest length that must be
  // refused.
  len = 255;
  EXPECT_FALSE(EVP_PKEY_derive(ctx.get(), buf, &len));
  EXPECT_EQ(EVP_R_BUFFER_TOO_SMALL, FirstError().second);
  // Both sides agree.
  EXPECT_EQ(DsaDhDerive(ours.get(), other.get(), true), DsaDhDerive(other.get(), ours.get(), true));
}

TEST(EvpDsaDh, ControlTables) {
  UniquePkey dh_key = DsaDhNewDhKey();
  ASSERT_TRUE(dh_key);
  UniquePkeyCtx dh(EVP_PKEY_CTX_new(dh_key.get(), nullptr));
  ASSERT_TRUE(EVP_PKEY_derive_init(dh.get()));
  // Base-10 values; text after the number is ignored, a sign is not a number here.
  EXPECT_EQ(1, EVP_PKEY_CTX_ctrl_str(dh.get(), "dh_pad", "1x"));
  EXPECT_EQ(0, EVP_PKEY_CTX_ctrl_str(dh.get(), "dh_pad", "-1"));
  EXPECT_EQ(EVP_R_INVALID_OPERATION, FirstError().second);
  EXPECT_EQ(0, EVP_PKEY_CTX_ctrl_str(dh.get(), "dh_pad", "x1"));
  EXPECT_EQ(EVP_R_INVALID_OPERATION, FirstError().second);
  // An unknown name gives -2, while a known control that is refused may give 0. Both -2 and 0 mean
  // failure, so code that tests the result for non-zero would take -2 for success; compare with 1.
  EXPECT_EQ(-2, EVP_PKEY_CTX_ctrl_str(dh.get(), "dh_nothing", "1"));
  // The generation settings belong to parameter generation.
  EXPECT_EQ(0, EVP_PKEY_CTX_ctrl_str(dh.get(), "dh_paramgen_prime_len", "512"));
  EXPECT_EQ(EVP_R_INVALID_OPERATION, FirstError().second);
  // The operation argument -1 places no limit on the operation, so the refusal is about the
  // unknown command number itself.
  EXPECT_EQ(0, EVP_PKEY_CTX_ctrl(dh.get(), EVP_PKEY_DH, -1, 9999, 0, nullptr));
  EXPECT_EQ(EVP_R_COMMAND_NOT_SUPPORTED, FirstError().second);

  UniquePkeyCtx dhgen(EVP_PKEY_CTX_new_id(EVP_PKEY_DH, nullptr));
  ASSERT_TRUE(EVP_PKEY_paramgen_init(dhgen.get()));
  // Refused values also return -2 here: 255 is one below the accepted length of 256, and a
  // generator of 1 is refused while 5 is accepted.
  EXPECT_EQ(-2, EVP_PKEY_CTX_set_dh_paramgen_prime_len(dhgen.get(), 255));
  EXPECT_EQ(-2, EVP_PKEY_CTX_set_dh_paramgen_generator(dhgen.get(), 1));
  EXPECT_EQ(1, EVP_PKEY_CTX_ctrl_str(dhgen.get(), "dh_paramgen_prime_len", "256"));
  EXPECT_EQ(1, EVP_PKEY_CTX_ctrl_str(dhgen.get(), "dh_paramgen_generator", "5"));
  // The pad setting belongs to agreement.
  EXPECT_EQ(0, EVP_PKEY_CTX_set_dh_pad(dhgen.get(), 1));
  ERR_clear_error();
  // Parameter generation reports its progress through the context's callback.
  static int dh_events;
  // The callback is a plain function pointer and cannot capture, so the counter is static. It is
  // reset because a static keeps its value when the test is repeated in one process.
  dh_events = 0;
  EVP_PKEY_CTX_set_cb(dhgen.get(), [](EVP_PKEY_CTX *c) {
    dh_events++;
    return EVP_PKEY_CTX_get_keygen_info(c, 0) >= 0 ? 1 : 0;
  });
  EVP_PKEY *made = nullptr;
  ASSERT_TRUE(EVP_PKEY_paramgen(dhgen.get(), &made));
  UniquePkey made_key(made);
  EXPECT_GT(dh_events, 0);
  EXPECT_EQ(256, EVP_PKEY_bits(made));
  EXPECT_EQ(5u, BN_get_word(DH_get0_g(EVP_PKEY_get0_DH(made))));
  // The copy keeps the pad only.
  UniquePkeyCtx dup(EVP_PKEY_CTX_dup(dh.get()));
  EXPECT_TRUE(dup);

  UniquePkeyCtx dsagen(EVP_PKEY_CTX_new_id(EVP_PKEY_DSA, nullptr));
  ASSERT_TRUE(EVP_PKEY_paramgen_init(dsagen.get()));
  EXPECT_EQ(-2, EVP_PKEY_CTX_ctrl(dsagen.get(), EVP_PKEY_DSA, EVP_PKEY_OP_PARAMGEN,
                                  EVP_PKEY_CTRL_DSA_PARAMGEN_Q_BITS, 192, nullptr));
  // DSA answers 0 where the DH length control gave -2. Both 256 and 511 are refused, and 512 is
  // accepted further down.
  EXPECT_EQ(0, EVP_PKEY_CTX_ctrl_str(dsagen.get(), "dsa_paramgen_bits", "256"));
  EXPECT_EQ(0, EVP_PKEY_CTX_set_dsa_paramgen_bits(dsagen.get(), 511));
  EXPECT_EQ(0, EVP_PKEY_CTX_ctrl_str(dsagen.get(), "dsa_paramgen_md", "no-such-digest"));
  EXPECT_EQ(EVP_R_INVALID_DIGEST_TYPE, FirstError().second);
  EXPECT_EQ(0, EVP_PKEY_CTX_set_dsa_paramgen_md(dsagen.get(), EVP_sha384()));
  EXPECT_EQ(EVP_R_INVALID_DIGEST_TYPE, FirstError().second);
  EXPECT_EQ(-2, EVP_PKEY_CTX_ctrl_str(dsagen.get(), "dsa_nothing", "1"));
  // The refused settings above leave the context usable. These three fix the result checked below:
  // a 512-bit p and a 160-bit q.
  EXPECT_EQ(1, EVP_PKEY_CTX_ctrl_str(dsagen.get(), "dsa_paramgen_bits", "512"));
  EXPECT_EQ(1, EVP_PKEY_CTX_ctrl_str(dsagen.get(), "dsa_paramgen_q_bits", "160"));
  EXPECT_EQ(1, EVP_PKEY_CTX_ctrl_str(dsagen.get(), "dsa_paramgen_md", "SHA1"));
  // The pointer still refers to the DH object that made_key owns. Clearing it makes generation
  // hand out a new object instead of reusing that one.
  made = nullptr;
  ASSERT_TRUE(EVP_PKEY_paramgen(dsagen.get(), &made));
  UniquePkey dsa_params(made);
  EXPECT_EQ(512, EVP_PKEY_bits(made));
  EXPECT_EQ(160u, BN_num_bits(DSA_get0_q(EVP_PKEY_get0_DSA(made))));
  EXPECT_EQ(1, EVP_PKEY_missing_parameters(made) == 0);

  // Key generation needs a context key (its parameters).
  UniquePkeyCtx nokey(EVP_PKEY_CTX_new_id(EVP_PKEY_DSA, nullptr));
  // Initialisation succeeds without a key; the lack of parameters shows only when a key is
  // generated.
  ASSERT_TRUE(EVP_PKEY_keygen_init(nokey.get()));
  EVP_PKEY *none = nullptr;
  EXPECT_FALSE(EVP_PKEY_keygen(nokey.get(), &none));
  EXPECT_EQ(std::make_pair((int)ERR_LIB_CRYPTO, (int)ERR_R_PASSED_NULL_PARAMETER), FirstError());
  UniquePkeyCtx kg(EVP_PKEY_CTX_new(dsa_params.get(), nullptr));
  ASSERT_TRUE(EVP_PKEY_keygen_init(kg.get()));
  EVP_PKEY *dsa_raw = nullptr;
  ASSERT_TRUE(EVP_PKEY_keygen(kg.get(), &dsa_raw));
  UniquePkey dsa_key(dsa_raw);
  EXPECT_EQ(1, EVP_PKEY_cmp_parameters(dsa_key.get(), dsa_params.get()));

  // Signing: the digest setting, its length check, the buffer size.
  UniquePkeyCtx sign(EVP_PKEY_CTX_new(dsa_key.get(), nullptr));
  ASSERT_TRUE(EVP_PKEY_sign_init(sign.get()));
  EXPECT_EQ(0, EVP_PKEY_CTX_set_signature_md(sign.get(), EVP_md5()));
  EXPECT_EQ(EVP_R_INVALID_DIGEST_TYPE, FirstError().second);
  ASSERT_EQ(1, EVP_PKEY_CTX_set_signature_md(sign.get(), EVP_sha256()));
  const EVP_MD *got = nullptr;
  EXPECT_EQ(1, EVP_PKEY_CTX_get_signature_md(sign.get(), &got));
  EXPECT_EQ(EVP_sha256(), got);
  uint8_t digest[32] = {1, 2, 3}, sig[64];
  size_t sig_len = sizeof(sig);
  // With SHA-256 set, the input must be exactly 32 bytes long, so 20 bytes are refused although
  // that is the length of a SHA-1 digest.
  EXPECT_FALSE(EVP_PKEY_sign(sign.get(), sig, &sig_len, digest, 20));
  EXPECT_EQ(EVP_R_INVALID_PARAMETERS, FirstError().second);
  // The check is against the maximum size, not the signature's real length. With a 160-bit q each
  // integer takes up to 21 bytes plus a 2-byte header, so the maximum is 2 * 23 + 2 = 48 and 47 is
  // refused.
  sig_len = (size_t)EVP_PKEY_size(dsa_key.get()) - 1;
  EXPECT_FALSE(EVP_PKEY_sign(sign.get(), sig, &sig_len, digest, 32));
  EXPECT_EQ(EVP_R_BUFFER_TOO_SMALL, FirstError().second);
  // The length is both input and output, so it has to state the full buffer size again before the
  // call that should succeed.
  sig_len = sizeof(sig);
  ASSERT_TRUE(EVP_PKEY_sign(sign.get(), sig, &sig_len, digest, 32));
  UniquePkeyCtx verify(EVP_PKEY_CTX_new(dsa_key.get(), nullptr));
  ASSERT_TRUE(EVP_PKEY_verify_init(verify.get()));
  EXPECT_TRUE(EVP_PKEY_verify(verify.get(), sig, sig_len, digest, 32));
  // Trailing bytes after the signature are refused.
  sig[sig_len] = 0;
  // The array has 64 bytes and a signature at most 48, so there is room for the extra byte.
  EXPECT_FALSE(EVP_PKEY_verify(verify.get(), sig, sig_len + 1, digest, 32));
  ERR_clear_error();
  // DSA has no agreement: a peer key is refused.
  UniquePkeyCtx derive(EVP_PKEY_CTX_new(dsa_key.get(), nullptr));
  EXPECT_FALSE(EVP_PKEY_derive_init(derive.get()));
  ERR_clear_error();
}

}  // namespace
