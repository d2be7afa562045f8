/*
 * Emulates FIDO security keys in memory behind libfido2's device interface, for FIDO2 (CTAP2) and
 * for U2F. SoftKeySource lists the plugged keys, opening a path looks the key up in a registry,
 * and the transport functions pass each message to its SoftKey. tx only stores a request; rx
 * carries it out and returns the reply, so a tx must come before each rx. CTAP2 requests go
 * through SoftCommand and U2F ones through soft_u2f, and both work on one shared state under its
 * mutex. Cancelling, pulling out and touching use atomics instead, because that mutex stays locked
 * during a wait for a touch.
 */
#include "soft_authenticator.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "protocol/webauthn_cbor.h"

namespace zul::test::fido2 {

namespace {

namespace cbor = zul::features::webauthn::cbor;
using Bytes = std::vector<std::uint8_t>;

// CTAPHID command numbers without the top bit that marks a first frame on the wire; libfido2 hands
// them to a transport in this form.
constexpr std::uint8_t kCmdInit = 0x06;
constexpr std::uint8_t kCmdCbor = 0x10;
constexpr std::uint8_t kCmdMsg = 0x03;
constexpr std::uint8_t kCmdCancel = 0x11;

// Guards both containers below, which plug and unplug_all change together.
std::mutex soft_registry_mutex;
// Weak, so that being findable by path does not keep a key alive; soft_plugged and open devices do
// that.
std::map<std::string, std::weak_ptr<SoftKey>> soft_registry;
std::vector<std::shared_ptr<SoftKey>> soft_plugged;

Bytes soft_sha256(const Bytes &in) {
  Bytes out(32);
  SHA256(in.data(), in.size(), out.data());
  return out;
}

Bytes soft_random(std::size_t n) {
  Bytes out(n);
  RAND_bytes(out.data(), static_cast<int>(n));
  return out;
}

// P-256 keys.
EVP_PKEY *soft_new_key() { return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); }
// -8 is COSE's number for EdDSA; another value gives a P-256 key.
EVP_PKEY *soft_new_key(std::int32_t alg) {
  return alg == -8 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519") : soft_new_key();
}

// For P-256 keys only: the public key is exported as an uncompressed point, 0x04 followed by 32
// bytes of x and 32 of y, 65 in all.
void soft_xy(EVP_PKEY *key, Bytes &x, Bytes &y) {
  unsigned char point[65];
  std::size_t len = 0;
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len);
  x.assign(point + 1, point + 33);
  y.assign(point + 33, point + 65);
}

Bytes soft_spki(EVP_PKEY *key) {
  // With a null pointer here i2d_PUBKEY allocates the buffer itself, and OpenSSL's own free has to
  // release it.
  unsigned char *der = nullptr;
  const int len = i2d_PUBKEY(key, &der);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

// The reverse of soft_xy. The caller owns the returned key; it is null when OpenSSL rejects the
// point, for example because it is not on the curve.
EVP_PKEY *soft_key_from_xy(const Bytes &x, const Bytes &y) {
  Bytes point{0x04};
  point.insert(point.end(), x.begin(), x.end());
  point.insert(point.end(), y.begin(), y.end());
  OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY *key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return key;
}

// A self-signed certificate of the key's attestation key.
Bytes soft_certificate(EVP_PKEY *key) {
  X509 *x = X509_new();
  // The field counts from zero, so 2 means X.509 version 3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 365L * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME *name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("Soft Key"), -1, -1, 0);
  // Issuer and subject are the same name, as the certificate is signed with its own key.
  X509_set_issuer_name(x, name);
  // Comes after all fields are set, because the signature covers them.
  X509_sign(x, key, EVP_sha256());
  unsigned char *der = nullptr;
  const int len = i2d_X509(x, &der);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

// ES256 over SHA-256, or pure Ed25519 (which takes no digest).
Bytes soft_sign(EVP_PKEY *key, const Bytes &message) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  const bool eddsa = EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519;
  EVP_DigestSignInit(ctx, nullptr, eddsa ? nullptr : EVP_sha256(), nullptr, key);
  std::size_t len = 0;
  // The first call only asks for the largest possible size. An ECDSA signature in DER varies in
  // length and is often shorter, so the second call sets len again and the buffer is cut to it.
  EVP_DigestSign(ctx, nullptr, &len, message.data(), message.size());
  Bytes sig(len);
  EVP_DigestSign(ctx, sig.data(), &len, message.data(), message.size());
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  return sig;
}

// The shared secret of PIN protocol one: SHA-256 over the x coordinate that ECDH yields. Both
// sides reach the same 32 bytes, which then serve as the AES key.
Bytes soft_ecdh(EVP_PKEY *mine, EVP_PKEY *peer) {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(mine, nullptr);
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_derive_set_peer(ctx, peer);
  std::size_t len = 0;
  EVP_PKEY_derive(ctx, nullptr, &len);
  Bytes z(len);
  EVP_PKEY_derive(ctx, z.data(), &len);
  EVP_PKEY_CTX_free(ctx);
  return soft_sha256(z);
}

// AES-256-CBC with a zero IV, as PIN protocol one lays down. The key must have 32 bytes.
Bytes soft_aes(const Bytes &key, const Bytes &in, bool encrypt) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  unsigned char iv[16] = {};
  EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv, encrypt ? 1 : 0);
  // Without padding the output is as long as the input, so the input must be a multiple of 16
  // bytes: a 64-byte PIN block stays 64 bytes.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out(in.size() + 16);
  int n = 0, m = 0;
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n, &m);
  out.resize(static_cast<std::size_t>(n + m));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// PIN protocol one sends only the first 16 of the 32 HMAC bytes, so the comparison value is cut in
// the same way.
Bytes soft_hmac16(const Bytes &key, const Bytes &message) {
  unsigned char out[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), out, &len);
  return Bytes(out, out + 16);
}

// CBOR helpers over the shared reader and writer.
cbor::Item soft_uint(std::uint64_t v) {
  cbor::Item i;
  i.kind = cbor::Kind::Unsigned;
  i.value = v;
  return i;
}
cbor::Item soft_int(std::int64_t v) {
  if (v >= 0) return soft_uint(static_cast<std::uint64_t>(v));
  cbor::Item i;
  i.kind = cbor::Kind::Negative;
  // CBOR stores a negative number n as -1 - n: -7 is held as 6, and soft_as_int turns it back with
  // -1 - 6.
  i.value = static_cast<std::uint64_t>(-1 - v);
  return i;
}
cbor::Item soft_bool(bool v) {
  cbor::Item i;
  i.kind = cbor::Kind::Simple;
  // CBOR's simple values 21 and 20 are true and false; the option checks further down compare with
  // 21 for that reason.
  i.value = v ? 21 : 20;
  return i;
}
cbor::Item soft_array(std::vector<cbor::Item> items) {
  cbor::Item i;
  i.kind = cbor::Kind::Array;
  i.items = std::move(items);
  return i;
}
std::int64_t soft_as_int(const cbor::Item &i) {
  return i.kind == cbor::Kind::Negative ? -1 - static_cast<std::int64_t>(i.value) : static_cast<std::int64_t>(i.value);
}
// A map's items lie flat as key, value, key, value, so the search goes in steps of two and ignores
// a last key without a value. The result points into the map and lives only as long as it; a
// missing key gives null.
const cbor::Item *soft_get(const cbor::Item &map, std::int64_t key) {
  for (std::size_t k = 0; k + 1 < map.items.size(); k += 2) {
    const auto &ki = map.items[k];
    if ((ki.kind == cbor::Kind::Unsigned || ki.kind == cbor::Kind::Negative) && soft_as_int(ki) == key)
      return &map.items[k + 1];
  }
  return nullptr;
}
// The same search for text keys. A byte string with equal content does not match, as the kind is
// compared too.
const cbor::Item *soft_get(const cbor::Item &map, std::string_view key) {
  for (std::size_t k = 0; k + 1 < map.items.size(); k += 2) {
    const auto &ki = map.items[k];
    if (ki.kind == cbor::Kind::Text && std::string_view(reinterpret_cast<const char *>(ki.bytes.data()), ki.bytes.size()) == key)
      return &map.items[k + 1];
  }
  return nullptr;
}
// A missing item and an empty one both give an empty string, so callers can pass soft_get's result
// straight in.
std::string soft_text(const cbor::Item *i) {
  return i == nullptr ? std::string() : std::string(i->bytes.begin(), i->bytes.end());
}
// Appends without looking for the key; if it is put twice, soft_get finds the first.
void soft_put(cbor::Item &map, cbor::Item key, cbor::Item value) {
  map.items.push_back(std::move(key));
  map.items.push_back(std::move(value));
}
// COSE labels: 1 is the key type (2 for EC2), 3 the algorithm, -1 the curve (1 for P-256), -2 and
// -3 the coordinates x and y.
cbor::Item soft_cose_key(const Bytes &x, const Bytes &y, std::int64_t alg) {
  cbor::Item key = cbor::Item::map();
  soft_put(key, soft_int(1), soft_int(2));
  soft_put(key, soft_int(3), soft_int(alg));
  soft_put(key, soft_int(-1), soft_int(1));
  soft_put(key, soft_int(-2), cbor::Item::byte_string(x));
  soft_put(key, soft_int(-3), cbor::Item::byte_string(y));
  return key;
}
// The credential's public key as COSE: EC2 P-256 or OKP Ed25519.
cbor::Item soft_cose_public(EVP_PKEY *key, std::int32_t alg) {
  if (alg != -8) {
    Bytes x, y;
    soft_xy(key, x, y);
    return soft_cose_key(x, y, alg);
  }
  Bytes x(32);
  std::size_t len = x.size();
  EVP_PKEY_get_raw_public_key(key, x.data(), &len);
  cbor::Item out = cbor::Item::map();
  // Key type 1 is OKP and curve 6 is Ed25519. Such a key has a single 32-byte value under -2 and
  // no y.
  soft_put(out, soft_int(1), soft_int(1));
  soft_put(out, soft_int(3), soft_int(-8));
  soft_put(out, soft_int(-1), soft_int(6));
  soft_put(out, soft_int(-2), cbor::Item::byte_string(x));
  return out;
}
Bytes soft_encode(const cbor::Item &i) {
  Bytes out;
  cbor::encode(i, out);
  return out;
}

}  // namespace

// The state that outlives a single command. The mutex covers all of it, and rx holds it for the
// whole of a CTAP2 or U2F command.
struct SoftKey::Impl {
  struct Credential {
    SoftCredential public_part;
    // A plain owning pointer, freed by ~Impl. Copies of a Credential share it, so a copy must not
    // free it.
    EVP_PKEY *key = nullptr;
    // Goes up by one with each signature and is part of the signed data, so that a relying party
    // can see it grow.
    std::uint32_t counter = 0;
    Bytes app;  // SHA-256 of the relying party (U2F's application parameter)
  };
  mutable std::mutex mutex;
  std::vector<Credential> credentials;
  // No value means that no PIN is set, which get_info reports as clientPin false.
  std::optional<std::string> pin;
  int retries = 8;
  // Wrong PINs in a row. At 3, client_pin stops trying PINs; a right PIN sets it back to 0.
  int consecutive_failures = 0;
  EVP_PKEY *agreement = nullptr;
  // Made on first use, by a packed attestation with a certificate or by a U2F registration, and
  // kept so that later ones use the same key.
  EVP_PKEY *attestation = nullptr;
  // Handed out encrypted after a right PIN. A client then proves that it knows the PIN with an
  // HMAC under this token.
  Bytes pin_token;
  // Left here by tx for the rx that follows.
  Bytes request;
  std::uint8_t request_cmd = 0;
  Bytes response;
  // One entry for each getAssertion that carried a client data hash, empty lists included, so a
  // test can see how a client split its credentials.
  std::vector<std::vector<Bytes>> allow_lists;
  // Pending further assertions for getNextAssertion.
  std::vector<Bytes> next_assertions;
  Bytes aaguid = Bytes(16, 0x5a);

  ~Impl() {
    for (auto &c : credentials) EVP_PKEY_free(c.key);
    // EVP_PKEY_free accepts null, which attestation still is when nothing needed it.
    EVP_PKEY_free(agreement);
    EVP_PKEY_free(attestation);
  }
};

// The agreement key and the PIN token are drawn once here and stay the same for the key's
// lifetime.
SoftKey::SoftKey(SoftKeyConfig config) : config_(std::move(config)), impl_(std::make_unique<Impl>()) {
  failed_opens_ = config_.failed_opens;
  impl_->pin = config_.pin;
  impl_->retries = config_.pin_retries;
  impl_->agreement = soft_new_key();
  impl_->pin_token = soft_random(32);
  std::lock_guard lock(soft_registry_mutex);
}

// Defined here, where Impl is a complete type, as deleting it through the unique_ptr requires.
SoftKey::~SoftKey() = default;

std::vector<SoftCredential> SoftKey::credentials() const {
  // Waits for a running command, which can take as long as its wait for a touch. The same holds
  // for the other getters.
  std::lock_guard lock(impl_->mutex);
  std::vector<SoftCredential> out;
  for (const auto &c : impl_->credentials) out.push_back(c.public_part);
  return out;
}

std::optional<std::string> SoftKey::pin() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pin;
}

int SoftKey::pin_retries() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->retries;
}

std::vector<std::vector<Bytes>> SoftKey::allow_lists() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->allow_lists;
}

// Puts a finished credential on the key without a request or a touch. The user id is simply the
// bytes of the user name, and the key is P-256.
SoftCredential SoftKey::add_credential(const std::string &rp_id, const std::string &user_name, bool resident) {
  std::lock_guard lock(impl_->mutex);
  Impl::Credential c;
  c.key = soft_new_key();
  c.public_part.id = soft_random(32);
  c.public_part.rp_id = rp_id;
  c.public_part.user_id = Bytes(user_name.begin(), user_name.end());
  c.public_part.user_name = user_name;
  c.public_part.resident = resident;
  c.public_part.public_key_der = soft_spki(c.key);
  // The hash lets a U2F sign request find this credential too, as U2F knows a relying party only
  // by it.
  c.app = soft_sha256(Bytes(rp_id.begin(), rp_id.end()));
  impl_->credentials.push_back(c);
  return c.public_part;
}

int SoftKey::tx(std::uint8_t cmd, const unsigned char *buf, std::size_t len) {
  if (pulled_out_) return -1;
  // A cancel comes while the command it ends holds the key's lock.
  if (cmd == kCmdCancel) {
    // Returns before the lock below: waiting for the lock would hold the cancel back until the
    // command it should end was over.
    cancelled_ = true;
    return static_cast<int>(len);
  }
  std::lock_guard lock(impl_->mutex);
  // A cancel meant for an earlier command must not end this one.
  cancelled_ = false;
  impl_->request_cmd = cmd;
  impl_->request.assign(buf, buf + len);
  impl_->response.clear();
  return static_cast<int>(len);
}

namespace {

// One CTAP2 command on the key's state; the status byte then the CBOR.
struct SoftCommand {
  // Both are borrowed from the SoftKey, and rx holds its mutex while the command runs.
  SoftKey::Impl &s;
  const SoftKeyConfig &config;
  // Waits up to the given number of milliseconds and returns true when it has used up a touch.
  std::function<bool(int)> wait_touch;
  // How long the key selection probe in make_credential waits; rx puts its own timeout here.
  int probe_ms = 50;
  std::function<bool()> cancelled;

  // A wait for a touch that ended without one: cancelled, or timed out.
  Bytes no_touch() { return status(cancelled() ? 0x2D : 0x2F); }

  Bytes status(std::uint8_t code) { return Bytes{code}; }
  Bytes ok(const cbor::Item &body) {
    Bytes out{0x00};
    auto b = soft_encode(body);
    out.insert(out.end(), b.begin(), b.end());
    return out;
  }

  // Compares the request's entry under `key` with the HMAC of message under the PIN token. A
  // missing entry counts as a failure, so a caller that treats it as optional must check for it
  // first.
  bool pin_auth_ok(const cbor::Item &req, std::int64_t key, const Bytes &message) {
    const cbor::Item *auth = soft_get(req, key);
    if (auth == nullptr) return false;
    return auth->bytes == soft_hmac16(s.pin_token, message);
  }

  // The capabilities a client reads first. The numbered entries are CTAP2's: 1 versions, 3 AAGUID,
  // 4 options, 5 largest message, 6 PIN protocols, 7 and 8 credential list limits, 10 algorithms.
  Bytes get_info() {
    cbor::Item info = cbor::Item::map();
    soft_put(info, soft_int(1), soft_array({cbor::Item::text("FIDO_2_0"), cbor::Item::text("FIDO_2_1_PRE")}));
    soft_put(info, soft_int(3), cbor::Item::byte_string(s.aaguid));
    cbor::Item options = cbor::Item::map();
    soft_put(options, cbor::Item::text("rk"), soft_bool(true));
    soft_put(options, cbor::Item::text("up"), soft_bool(true));
    soft_put(options, cbor::Item::text("plat"), soft_bool(false));
    // False says that the key supports a PIN but has none yet; leaving the option out would say
    // that it supports none.
    soft_put(options, cbor::Item::text("clientPin"), soft_bool(s.pin.has_value()));
    soft_put(options, cbor::Item::text("credentialMgmtPreview"), soft_bool(true));
    if (config.uv) soft_put(options, cbor::Item::text("uv"), soft_bool(true));
    soft_put(info, soft_int(4), std::move(options));
    soft_put(info, soft_int(5), soft_int(1200));
    soft_put(info, soft_int(6), soft_array({soft_int(1)}));
    // With 0 both limits are left out, and a client has to manage without them.
    if (config.max_cred_list != 0) {
      soft_put(info, soft_int(7), soft_uint(config.max_cred_list));
      soft_put(info, soft_int(8), soft_int(128));
    }
    if (!config.algorithms.empty()) {
      std::vector<cbor::Item> algs;
      for (auto a : config.algorithms) {
        cbor::Item m = cbor::Item::map();
        soft_put(m, cbor::Item::text("alg"), soft_int(a));
        soft_put(m, cbor::Item::text("type"), cbor::Item::text("public-key"));
        algs.push_back(std::move(m));
      }
      soft_put(info, soft_int(10), soft_array(std::move(algs)));
    }
    return ok(info);
  }

  // The start of the data that gets signed: 32 bytes of hash, one of flags and four of counter,
  // high byte first, 37 in all. A counter of 258 is written as 00 00 01 02.
  Bytes auth_data(const std::string &rp_id, std::uint8_t flags, std::uint32_t counter) {
    Bytes out = soft_sha256(Bytes(rp_id.begin(), rp_id.end()));
    out.push_back(flags);
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(counter >> (8 * i)));
    return out;
  }

  // What can be refused without the user is refused before the wait for a touch, and the key pair
  // is made after it, so a cancelled or timed-out request leaves no credential behind.
  Bytes make_credential(const cbor::Item &req) {
    const cbor::Item *hash = soft_get(req, 1);
    const cbor::Item *rp = soft_get(req, 2);
    const cbor::Item *user = soft_get(req, 3);
    const cbor::Item *params = soft_get(req, 4);
    if (hash == nullptr || rp == nullptr || user == nullptr || params == nullptr) return status(0x14);
    const cbor::Item *pin_auth = soft_get(req, 8);
    // An empty PIN authentication asks only for a touch (key selection).
    if (pin_auth != nullptr && pin_auth->bytes.empty()) {
      // rx turns the empty reply into -1.
      if (!wait_touch(probe_ms)) return Bytes();  // nothing yet: the caller polls again
      // Both codes tell the client that this key was touched; which one depends on whether a PIN
      // is set.
      return status(s.pin.has_value() ? 0x31 : 0x35);
    }
    // The first of the caller's algorithms this key makes, in the caller's order.
    std::optional<std::int32_t> alg;
    for (const auto &p : params->items) {
      const auto *a = soft_get(p, "alg");
      // Once an algorithm is chosen the rest are skipped. A caller that lists -257, -7, -8 gets -7
      // from a key configured with -7 and -8.
      if (a == nullptr || alg.has_value()) continue;
      const auto wanted = static_cast<std::int32_t>(soft_as_int(*a));
      if ((wanted == -7 || wanted == -8) &&
          std::find(config.algorithms.begin(), config.algorithms.end(), wanted) != config.algorithms.end())
        alg = wanted;
    }
    if (!alg.has_value()) return status(0x26);  // unsupported algorithm
    bool uv = false;
    // With a PIN set, a registration must carry a PIN authentication; one that is sent without a
    // PIN being set is checked all the same.
    if (s.pin.has_value() || pin_auth != nullptr) {
      if (pin_auth == nullptr) return status(0x36);  // PIN required
      if (!pin_auth_ok(req, 8, hash->bytes)) return status(0x33);
      uv = true;
    }
    bool rk = false;
    if (const auto *options = soft_get(req, 7)) {
      if (const auto *r = soft_get(*options, "rk")) rk = r->value == 21;
      if (const auto *u = soft_get(*options, "uv"); u != nullptr && u->value == 21) {
        // The option is met by built-in verification or by the PIN authentication checked just
        // above.
        if (!config.uv && !uv) return status(0x2C);  // unsupported option
        uv = true;
      }
    }
    if (!wait_touch(20000)) return no_touch();
    Impl_credential c;
    c.key = soft_new_key(*alg);
    c.id = soft_random(48);
    c.rp_id = soft_text(soft_get(*rp, "id"));
    c.user_id = soft_get(*user, "id") ? soft_get(*user, "id")->bytes : Bytes();
    c.user_name = soft_text(soft_get(*user, "name"));
    c.resident = rk;
    // 0x41 is user present (0x01) plus attested credential data (0x40); with verification (0x04)
    // it becomes 0x45. The counter starts at 0.
    Bytes data = auth_data(c.rp_id, static_cast<std::uint8_t>(0x41 | (uv ? 0x04 : 0)), 0);
    data.insert(data.end(), s.aaguid.begin(), s.aaguid.end());
    // The id's length in two bytes, high byte first: 48 gives 00 30. AAGUID, length, id and public
    // key must follow in this order, as the client cuts them apart by position.
    data.push_back(static_cast<std::uint8_t>(c.id.size() >> 8));
    data.push_back(static_cast<std::uint8_t>(c.id.size()));
    data.insert(data.end(), c.id.begin(), c.id.end());
    auto cose = soft_encode(soft_cose_public(c.key, *alg));
    data.insert(data.end(), cose.begin(), cose.end());

    cbor::Item statement = cbor::Item::map();
    // With another format the statement stays an empty map, which is what the format "none"
    // requires.
    if (config.format == "packed") {
      Bytes signed_part = data;
      // The signature covers the authenticator data followed by the client data hash, so data must
      // not change after this.
      signed_part.insert(signed_part.end(), hash->bytes.begin(), hash->bytes.end());
      if (config.attestation_certificate) {
        // Full attestation: signed by the key's own ES256 attestation key,
        // whose certificate goes along.
        if (s.attestation == nullptr) s.attestation = soft_new_key();
        // The attestation key is P-256 whatever the credential's own algorithm is, hence the fixed
        // -7.
        soft_put(statement, cbor::Item::text("alg"), soft_int(-7));
        soft_put(statement, cbor::Item::text("sig"), cbor::Item::byte_string(soft_sign(s.attestation, signed_part)));
        soft_put(statement, cbor::Item::text("x5c"), soft_array({cbor::Item::byte_string(soft_certificate(s.attestation))}));
      } else {
        // Self attestation: the new credential signs for itself, so its own algorithm is named and
        // no certificate is sent.
        soft_put(statement, cbor::Item::text("alg"), soft_int(*alg));
        soft_put(statement, cbor::Item::text("sig"), cbor::Item::byte_string(soft_sign(c.key, signed_part)));
      }
    }
    cbor::Item out = cbor::Item::map();
    soft_put(out, soft_int(1), cbor::Item::text(config.format));
    soft_put(out, soft_int(2), cbor::Item::byte_string(data));
    soft_put(out, soft_int(3), std::move(statement));
    // Passes the ownership of the private key to the key's state.
    store(c);
    return ok(out);
  }

  // Carries a new credential from make_credential to store. It has no destructor for the private
  // key, so it has to reach store.
  struct Impl_credential {
    EVP_PKEY *key = nullptr;
    Bytes id;
    std::string rp_id;
    Bytes user_id;
    std::string user_name;
    bool resident = false;
  };

  // Keeps credentials that are not discoverable as well, since get_assertion must find them when
  // an allow list names them.
  void store(const Impl_credential &c) {
    SoftKey::Impl::Credential stored;
    stored.key = c.key;
    stored.public_part.id = c.id;
    stored.public_part.rp_id = c.rp_id;
    stored.public_part.user_id = c.user_id;
    stored.public_part.user_name = c.user_name;
    stored.public_part.resident = c.resident;
    stored.public_part.public_key_der = soft_spki(c.key);
    stored.app = soft_sha256(Bytes(c.rp_id.begin(), c.rp_id.end()));
    s.credentials.push_back(stored);
  }

  // Builds and signs one reply. A total of 0 or 1 leaves the number of credentials out, as the
  // follow-up replies need.
  Bytes assertion(SoftKey::Impl::Credential &c, const Bytes &hash, std::uint8_t flags, std::size_t total) {
    // Raised before the data is built, so the counter sent and the counter signed are the same.
    c.counter += 1;
    Bytes data = auth_data(c.public_part.rp_id, flags, c.counter);
    Bytes signed_part = data;
    signed_part.insert(signed_part.end(), hash.begin(), hash.end());
    cbor::Item out = cbor::Item::map();
    cbor::Item cred = cbor::Item::map();
    soft_put(cred, cbor::Item::text("id"), cbor::Item::byte_string(c.public_part.id));
    soft_put(cred, cbor::Item::text("type"), cbor::Item::text("public-key"));
    soft_put(out, soft_int(1), std::move(cred));
    soft_put(out, soft_int(2), cbor::Item::byte_string(data));
    soft_put(out, soft_int(3), cbor::Item::byte_string(soft_sign(c.key, signed_part)));
    // Discoverable credentials name their user, so that a client which sent no allow list can tell
    // whose account it is.
    if (c.public_part.resident) {
      cbor::Item user = cbor::Item::map();
      soft_put(user, cbor::Item::text("id"), cbor::Item::byte_string(c.public_part.user_id));
      soft_put(user, cbor::Item::text("name"), cbor::Item::text(c.public_part.user_name));
      soft_put(out, soft_int(4), std::move(user));
    }
    if (total > 1) soft_put(out, soft_int(5), soft_uint(total));
    return ok(out);
  }

  Bytes get_assertion(const cbor::Item &req) {
    const std::string rp_id = soft_text(soft_get(req, 1));
    const cbor::Item *hash = soft_get(req, 2);
    if (hash == nullptr) return status(0x14);
    std::vector<Bytes> allow;
    if (const auto *list = soft_get(req, 3))
      for (const auto &d : list->items)
        if (const auto *id = soft_get(d, "id")) allow.push_back(id->bytes);
    // Recorded before the checks below, so requests that end in an error are listed too.
    s.allow_lists.push_back(allow);
    bool up = true, uv = false;
    if (const auto *options = soft_get(req, 5)) {
      // With "up" false the client only asks whether a credential exists: nothing waits for a
      // touch and the presence flag stays clear.
      if (const auto *u = soft_get(*options, "up")) up = u->value == 21;
      if (const auto *v = soft_get(*options, "uv"); v != nullptr && v->value == 21) {
        if (!config.uv) return status(0x2C);
        uv = true;
      }
    }
    if (soft_get(req, 6) != nullptr) {
      if (!pin_auth_ok(req, 6, hash->bytes)) return status(0x33);
      uv = true;
    }
    std::vector<std::size_t> matches;
    for (std::size_t i = 0; i < s.credentials.size(); ++i) {
      const auto &c = s.credentials[i].public_part;
      if (c.rp_id != rp_id) continue;
      // Without an allow list only discoverable credentials count; with one, the id must be on it,
      // discoverable or not.
      if (allow.empty() ? c.resident : std::find(allow.begin(), allow.end(), c.id) != allow.end())
        matches.push_back(i);
    }
    // Answered before the wait, so a key without a matching credential does not ask for a touch.
    if (matches.empty()) return status(0x2E);
    if (up && !wait_touch(20000)) return no_touch();
    const std::uint8_t flags = static_cast<std::uint8_t>((up ? 0x01 : 0) | (uv ? 0x04 : 0));
    // An allow list gets one assertion, from the first stored credential that matches.
    if (!allow.empty()) matches.resize(1);
    s.next_assertions.clear();
    // The further replies are signed now, because getNextAssertion brings no hash of its own. With
    // three matches two are queued here and the first is returned with a total of 3.
    for (std::size_t k = 1; k < matches.size(); ++k)
      s.next_assertions.push_back(assertion(s.credentials[matches[k]], hash->bytes, flags, 0));
    return assertion(s.credentials[matches[0]], hash->bytes, flags, matches.size());
  }

  Bytes get_next_assertion() {
    if (s.next_assertions.empty()) return status(0x30);  // not allowed
    // Handed out in the order they were signed. When the queue is empty, the client gets 0x30
    // until a new getAssertion fills it.
    Bytes out = s.next_assertions.front();
    s.next_assertions.erase(s.next_assertions.begin());
    return out;
  }

  // Reads the client's public key from entry 3 of a PIN request. The caller must free the result;
  // null means that a coordinate is missing or the point was rejected.
  EVP_PKEY *platform_key(const cbor::Item &req) {
    const cbor::Item *key = soft_get(req, 3);
    if (key == nullptr) return nullptr;
    const cbor::Item *x = soft_get(*key, -2);
    const cbor::Item *y = soft_get(*key, -3);
    if (x == nullptr || y == nullptr) return nullptr;
    return soft_key_from_xy(x->bytes, y->bytes);
  }

  // The PIN protocol in the order a client uses it: fetch this key's agreement key, derive the
  // shared secret, then set a PIN or trade one for the token.
  Bytes client_pin(const cbor::Item &req) {
    const cbor::Item *sub = soft_get(req, 2);
    if (sub == nullptr) return status(0x14);
    cbor::Item out = cbor::Item::map();
    switch (sub->value) {
      case 1:  // getRetries
        soft_put(out, soft_int(3), soft_uint(static_cast<std::uint64_t>(s.retries)));
        return ok(out);
      case 2: {  // getKeyAgreement
        Bytes x, y;
        soft_xy(s.agreement, x, y);
        // CTAP2 wants -25 as the algorithm of an agreement key, although the key is an ordinary
        // P-256 one.
        soft_put(out, soft_int(1), soft_cose_key(x, y, -25));
        return ok(out);
      }
      case 3: {  // setPIN
        if (s.pin.has_value()) return status(0x30);
        EVP_PKEY *peer = platform_key(req);
        if (peer == nullptr) return status(0x14);
        const Bytes shared = soft_ecdh(s.agreement, peer);
        EVP_PKEY_free(peer);
        const cbor::Item *enc = soft_get(req, 5);
        // The PIN comes filled up with zeros to 64 bytes, which also hides its length while
        // encrypted.
        if (enc == nullptr || enc->bytes.size() != 64) return status(0x14);
        const Bytes plain = soft_aes(shared, enc->bytes, false);
        // The text ends at the first zero byte: "1234" and 60 zeros give back "1234".
        std::string pin(plain.begin(), std::find(plain.begin(), plain.end(), 0));
        s.pin = pin;
        s.retries = 8;
        return ok(out);
      }
      case 5: {  // getPINToken
        if (!s.pin.has_value()) return status(0x35);
        if (s.retries == 0) return status(0x32);  // PIN blocked: only a reset helps
        // After three wrong PINs in a row no further PIN is tried and no retry is spent. Starting
        // from 8 retries, the third wrong PIN leaves 5 and returns 0x31, and the next call returns
        // 0x34 at once.
        if (s.consecutive_failures >= 3) {
          s.consecutive_failures += 1;
          return status(0x34);
        }
        EVP_PKEY *peer = platform_key(req);
        if (peer == nullptr) return status(0x14);
        const Bytes shared = soft_ecdh(s.agreement, peer);
        EVP_PKEY_free(peer);
        const cbor::Item *enc = soft_get(req, 6);
        if (enc == nullptr) return status(0x14);
        const Bytes hash = soft_aes(shared, enc->bytes, false);
        Bytes expected = soft_sha256(Bytes(s.pin->begin(), s.pin->end()));
        // The client sends only the left 16 bytes of the PIN's SHA-256, so the expected value is
        // cut to match.
        expected.resize(16);
        if (hash != expected) {
          s.retries -= 1;
          s.consecutive_failures += 1;
          if (s.retries == 0) return status(0x32);
          if (s.consecutive_failures > 3) return status(0x34);
          return status(0x31);
        }
        // A right PIN gives back all 8 retries, whatever number the configuration started with.
        s.retries = 8;
        s.consecutive_failures = 0;
        // The 32-byte token fills two AES blocks exactly, as encryption without padding needs.
        soft_put(out, soft_int(2), cbor::Item::byte_string(soft_aes(shared, s.pin_token, true)));
        return ok(out);
      }
      default:
        return status(0x01);
    }
  }

  // Credential management: only the listing of one relying party's
  // discoverable credentials.
  std::vector<std::size_t> rk_pending;
  Bytes credential_management(const cbor::Item &req) {
    const cbor::Item *sub = soft_get(req, 1);
    if (sub == nullptr) return status(0x14);
    if (sub->value == 1) {  // getCredsMetadata
      cbor::Item out = cbor::Item::map();
      std::uint64_t n = 0;
      for (const auto &c : s.credentials) n += c.public_part.resident ? 1 : 0;
      soft_put(out, soft_int(1), soft_uint(n));
      soft_put(out, soft_int(2), soft_uint(25 - n));
      return ok(out);
    }
    if (sub->value == 4) {  // enumerateCredentialsBegin
      const cbor::Item *params = soft_get(req, 2);
      const cbor::Item *rp_hash = params != nullptr ? soft_get(*params, 1) : nullptr;
      if (rp_hash == nullptr) return status(0x14);
      s_rk().clear();
      for (std::size_t i = 0; i < s.credentials.size(); ++i) {
        const auto &c = s.credentials[i].public_part;
        // The request names the relying party only by its hash, so each stored id is hashed for
        // the comparison.
        if (c.resident && soft_sha256(Bytes(c.rp_id.begin(), c.rp_id.end())) == rp_hash->bytes) s_rk().push_back(i);
      }
      if (s_rk().empty()) return status(0x2E);
      return rk_entry(true);
    }
    if (sub->value == 5) {  // enumerateCredentialsGetNextCredential
      if (s_rk().empty()) return status(0x30);
      return rk_entry(false);
    }
    return status(0x01);
  }

  std::vector<std::size_t> &s_rk() {
    // rx builds a new SoftCommand for each request, so the list has to live outside it. It belongs
    // to the thread, not to one key: a listing must be continued on the thread that began it and
    // finished before another begins there.
    static thread_local std::vector<std::size_t> pending;
    return pending;
  }

  Bytes rk_entry(bool first) {
    // Read before the entry is removed, because the first reply has to give the full count.
    const std::size_t total = s_rk().size();
    // The list holds positions in the credentials, which stay right because credentials are only
    // ever appended. The caller has checked that the list is not empty.
    auto &c = s.credentials[s_rk().front()];
    s_rk().erase(s_rk().begin());
    cbor::Item out = cbor::Item::map();
    cbor::Item user = cbor::Item::map();
    soft_put(user, cbor::Item::text("id"), cbor::Item::byte_string(c.public_part.user_id));
    if (!c.public_part.user_name.empty())
      soft_put(user, cbor::Item::text("name"), cbor::Item::text(c.public_part.user_name));
    soft_put(out, soft_int(6), std::move(user));
    cbor::Item id = cbor::Item::map();
    soft_put(id, cbor::Item::text("id"), cbor::Item::byte_string(c.public_part.id));
    soft_put(id, cbor::Item::text("type"), cbor::Item::text("public-key"));
    soft_put(out, soft_int(7), std::move(id));
    Bytes x, y;
    soft_xy(c.key, x, y);
    soft_put(out, soft_int(8), soft_cose_key(x, y, -7));
    if (first) soft_put(out, soft_int(9), soft_uint(total));
    return ok(out);
  }

  // The first byte is the command and the rest, if there is more, its CBOR parameters. With no
  // parameters the body is an empty map, so a handler finds its entries missing and answers with
  // an error status.
  Bytes run(const Bytes &request) {
    if (request.empty()) return status(0x01);
    const std::uint8_t command = request[0];
    cbor::Item body = cbor::Item::map();
    if (request.size() > 1) {
      auto decoded = cbor::decode(std::span(request).subspan(1));
      if (!decoded) return status(0x12);  // invalid CBOR
      body = std::move(decoded).value();
    }
    switch (command) {
      case 0x01: return make_credential(body);
      case 0x02: return get_assertion(body);
      case 0x04: return get_info();
      case 0x06: return client_pin(body);
      case 0x08: return get_next_assertion();
      case 0x0A:
      // 0x41 is the preview number of credential management, which get_info announces; 0x0A is the
      // final one.
      case 0x41: return credential_management(body);
      default: return status(0x01);
    }
  }
};

}  // namespace

namespace {

// A U2F reply ends with its status word, high byte first: 0x9000 is appended as 90 00.
Bytes soft_sw(std::uint16_t sw, Bytes body = {}) {
  body.push_back(static_cast<std::uint8_t>(sw >> 8));
  body.push_back(static_cast<std::uint8_t>(sw));
  return body;
}


}  // namespace

// U2F register (INS 1) and authenticate (INS 2: P1 7 checks only, 3 signs).
Bytes SoftKey::soft_u2f(Impl &s, const Bytes &apdu, const std::function<bool()> &touched) {
  if (apdu.size() < 5) return soft_sw(0x6700);
  const std::uint8_t ins = apdu[1], p1 = apdu[2];
  std::size_t lc = apdu[4], at = 5;
  // A zero length byte means the extended form, with the length in the next two bytes: 00 00 41
  // gives 65 bytes of data starting at index 7.
  if (apdu[4] == 0 && apdu.size() >= 7) {
    lc = static_cast<std::size_t>(apdu[5]) << 8 | apdu[6];
    at = 7;
  }
  // Data shorter than announced is refused; bytes after it, such as the expected reply length, are
  // ignored.
  if (apdu.size() < at + lc) return soft_sw(0x6700);
  const Bytes data(apdu.begin() + static_cast<std::ptrdiff_t>(at), apdu.begin() + static_cast<std::ptrdiff_t>(at + lc));
  if (ins == 0x03) return soft_sw(0x9000, Bytes{'U', '2', 'F', '_', 'V', '2'});
  if (ins == 0x01) {
    if (data.size() != 64) return soft_sw(0x6700);
    // U2F does not wait: 0x6985 tells the client to ask again until a touch has come.
    if (!touched()) return soft_sw(0x6985);
    const Bytes challenge(data.begin(), data.begin() + 32), app(data.begin() + 32, data.end());
    Impl::Credential c;
    c.key = soft_new_key();
    // The reply gives the handle's length in a single byte, so this must stay below 256.
    c.public_part.id = soft_random(64);
    c.public_part.rp_id = std::string();  // matched by the application hash
    c.public_part.public_key_der = soft_spki(c.key);
    Bytes x, y;
    soft_xy(c.key, x, y);
    Bytes point{0x04};
    point.insert(point.end(), x.begin(), x.end());
    point.insert(point.end(), y.begin(), y.end());
    // U2F fixes this order: a zero byte, application, challenge, handle, public key. The client
    // rebuilds the same bytes to check the signature.
    Bytes signed_part{0x00};
    signed_part.insert(signed_part.end(), app.begin(), app.end());
    signed_part.insert(signed_part.end(), challenge.begin(), challenge.end());
    signed_part.insert(signed_part.end(), c.public_part.id.begin(), c.public_part.id.end());
    signed_part.insert(signed_part.end(), point.begin(), point.end());
    if (s.attestation == nullptr) s.attestation = soft_new_key();
    // The reply is 0x05, the 65-byte public key, the handle's length, the handle, the certificate
    // and the signature. The certificate needs no length of its own, as its DER encoding carries
    // one.
    Bytes out{0x05};
    out.insert(out.end(), point.begin(), point.end());
    out.push_back(static_cast<std::uint8_t>(c.public_part.id.size()));
    out.insert(out.end(), c.public_part.id.begin(), c.public_part.id.end());
    const Bytes cert = soft_certificate(s.attestation);
    out.insert(out.end(), cert.begin(), cert.end());
    const Bytes sig = soft_sign(s.attestation, signed_part);
    out.insert(out.end(), sig.begin(), sig.end());
    c.app = app;
    s.credentials.push_back(c);
    return soft_sw(0x9000, out);
  }
  if (ins == 0x02) {
    // 65 is the least possible: challenge, application and the byte with the handle's length.
    if (data.size() < 65) return soft_sw(0x6700);
    const Bytes challenge(data.begin(), data.begin() + 32), app(data.begin() + 32, data.begin() + 64);
    const Bytes handle(data.begin() + 65, data.end());
    Impl::Credential *found = nullptr;
    for (auto &c : s.credentials)
      if (c.public_part.id == handle && c.app == app) found = &c;
    // A handle that was registered for another application gets the same answer as an unknown one.
    if (found == nullptr) return soft_sw(0x6A80);
    // For a check-only request 0x6985 means that the handle is known; no touch is used up.
    if (p1 == 0x07) return soft_sw(0x6985);
    if (!touched()) return soft_sw(0x6985);
    found->counter += 1;
    Bytes out{0x01};
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(found->counter >> (8 * i)));
    // Signed are the application, then the presence byte and counter that out holds so far, then
    // the challenge. The signature may join out only after this.
    Bytes signed_part = app;
    signed_part.insert(signed_part.end(), out.begin(), out.end());
    signed_part.insert(signed_part.end(), challenge.begin(), challenge.end());
    const Bytes sig = soft_sign(found->key, signed_part);
    out.insert(out.end(), sig.begin(), sig.end());
    return soft_sw(0x9000, out);
  }
  return soft_sw(0x6D00);
}

int SoftKey::rx(std::uint8_t cmd, unsigned char *buf, std::size_t len, int ms) {
  if (pulled_out_) return -1;
  Bytes request;
  std::uint8_t request_cmd = 0;
  {
    // The request is copied under a short lock of its own. The branches below lock again, and a
    // std::mutex must not be locked twice by one thread.
    std::lock_guard lock(impl_->mutex);
    request = impl_->request;
    request_cmd = impl_->request_cmd;
  }
  Bytes response;
  if (request_cmd == kCmdInit) {
    // The INIT reply has 17 bytes: the 8-byte nonce sent back, four bytes of channel id, the
    // protocol version, three bytes of device version and the capability flags.
    response = request;  // the nonce
    response.resize(8);
    for (std::uint8_t b : {0x00, 0x00, 0x00, 0x01, 0x02, 0x01, 0x00, 0x00}) response.push_back(b);
    response.push_back(config_.u2f_only ? 0x01 : 0x05);  // wink, and CBOR for a FIDO2 key
  } else if (request_cmd == kCmdCbor) {
    auto wait_touch = [this](int limit_ms) {
      if (always_touched_) return true;
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
      // Looks again every 5 ms, so a cancel or a pulled-out key ends the wait long before its
      // limit.
      while (std::chrono::steady_clock::now() < end && !cancelled_ && !pulled_out_) {
        int t = touches_.load();
        // Takes exactly one touch. If another thread changed the count in between, the exchange
        // fails and the next pass tries again.
        if (t > 0 && touches_.compare_exchange_strong(t, t - 1)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return false;
    };
    std::lock_guard lock(impl_->mutex);
    // A negative timeout means waiting without limit in libfido2; here it becomes 20 seconds.
    SoftCommand command{*impl_, config_, wait_touch, ms < 0 ? 20000 : ms,
                        [this] { return cancelled_.load() || pulled_out_.load(); }};
    response = command.run(request);
    // An empty reply is the probe that saw no touch, and a key pulled out during the command must
    // not answer any more.
    if (response.empty() || pulled_out_) return -1;
  } else if (request_cmd == kCmdMsg) {
    // Unlike the CTAP2 wait, this looks at the touch count once and returns.
    auto wait_touch = [this] {
      if (always_touched_) return true;
      int t = touches_.load();
      return t > 0 && touches_.compare_exchange_strong(t, t - 1);
    };
    std::lock_guard lock(impl_->mutex);
    response = soft_u2f(*impl_, request, wait_touch);
  } else {
    return -1;
  }
  (void)cmd;
  (void)ms;
  // A reply that does not fit the caller's buffer fails as a whole and is not cut.
  if (response.size() > len) return -1;
  std::memcpy(buf, response.data(), response.size());
  return static_cast<int>(response.size());
}

namespace {

// The device handle is a shared_ptr on the heap, so an open device keeps its key alive even after
// unplug_all. soft_io_close deletes it again.
void *soft_io_open(const char *path) {
  auto key = soft_key_at(path);
  if (!key || !key->accept_open()) return nullptr;
  return new std::shared_ptr<SoftKey>(std::move(key));
}
void soft_io_close(void *handle) { delete static_cast<std::shared_ptr<SoftKey> *>(handle); }
// Messages travel through the transport functions below, so the raw report calls just fail.
int soft_io_read(void *, unsigned char *, std::size_t, int) { return -1; }
int soft_io_write(void *, const unsigned char *, std::size_t) { return -1; }

// The bare pointer is good only while the device is open, as the handle holds the reference.
SoftKey *soft_of(fido_dev_t *dev) {
  auto *handle = static_cast<std::shared_ptr<SoftKey> *>(fido_dev_io_handle(dev));
  return handle != nullptr ? handle->get() : nullptr;
}
int soft_transport_rx(fido_dev_t *dev, std::uint8_t cmd, unsigned char *buf, std::size_t len, int ms) {
  SoftKey *key = soft_of(dev);
  return key != nullptr ? key->rx(cmd, buf, len, ms) : -1;
}
int soft_transport_tx(fido_dev_t *dev, std::uint8_t cmd, const unsigned char *buf, std::size_t len) {
  SoftKey *key = soft_of(dev);
  return key != nullptr ? key->tx(cmd, buf, len) : -1;
}

const fido_dev_io_t soft_io = {soft_io_open, soft_io_close, soft_io_read, soft_io_write};
const fido_dev_transport_t soft_transport = {soft_transport_rx, soft_transport_tx};

}  // namespace

std::shared_ptr<SoftKey> soft_key_at(const std::string &path) {
  std::lock_guard lock(soft_registry_mutex);
  auto it = soft_registry.find(path);
  // Null for an unknown path and also for a key that no longer exists.
  return it != soft_registry.end() ? it->second.lock() : nullptr;
}

void SoftKeySource::plug(std::shared_ptr<SoftKey> key) {
  std::lock_guard lock(soft_registry_mutex);
  // Copied here before the move in the next statement. If two keys have the same path, opening it
  // finds the later one, while both are listed.
  soft_registry[key->config().path] = key;
  soft_plugged.push_back(std::move(key));
}

void SoftKeySource::unplug_all() {
  std::lock_guard lock(soft_registry_mutex);
  // Devices that are already open go on working, as they hold their own reference; new opens and
  // listings no longer find the keys.
  soft_registry.clear();
  soft_plugged.clear();
}

int SoftKeySource::manifest(fido_dev_info_t *list, std::size_t capacity, std::size_t *filled) {
  std::lock_guard lock(soft_registry_mutex);
  std::size_t n = 0;
  for (const auto &key : soft_plugged) {
    // More keys than the list can hold are left out without an error.
    if (n == capacity) break;
    const int r = fido_dev_info_set(list, n, key->config().path.c_str(), "Soft", key->config().product.c_str(),
                                    &soft_io, &soft_transport);
    // Returns before *filled is set, so the caller must not use it after an error.
    if (r != FIDO_OK) return r;
    ++n;
  }
  *filled = n;
  return FIDO_OK;
}

}  // namespace zul::test::fido2
