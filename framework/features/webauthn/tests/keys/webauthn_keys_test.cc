// The key work against a software authenticator through real libfido2:
// registration and authentication, browser-style and native, with every
// signature checked by OpenSSL over the authenticator data and the SHA-256
// of the client data, against the public key the registration returned;
// PIN entry and set-up, allow-list windows, credential choice, touch
// selection of two keys and the search's time limit on an injected clock.
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <soft_authenticator.h>

#include "device/webauthn_keys.h"
#include "protocol/webauthn_cbor.h"
#include "protocol/webauthn_encoding.h"
#include "protocol/webauthn_messages.h"

namespace {

namespace wa = zul::features::webauthn;
namespace soft = zul::test::fido2;
using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// Records every prompt and answers it as a user would.
class KeysTestUser : public wa::DeviceEvents {
 public:
  // Keeps a plain reference, so the device has to outlive every prompt answered here. The fixture
  // declares the device before the user for that reason.
  explicit KeysTestUser(wa::WebauthnDevice &device) : device_(device) {}
  // The prompt is logged before the hook runs, so whatever the hook sets off (a cancel, a touch, a
  // pulled key) comes after it in the list. The kind is logged as its enum number.
  void touch_request(wa::TouchKind kind, const std::string &name) override {
    log(fmt::format("touch {} {}", static_cast<int>(kind), name));
    if (kind == wa::TouchKind::DeviceSelection && on_selection) on_selection();
    if (kind == wa::TouchKind::Verification && on_verification) on_verification();
  }
  // Takes the next PIN from the queue, one for each prompt. With the queue empty it answers
  // nothing, and the request's wait runs out; an empty string in the queue has the same effect and
  // is not a cancel.
  void pin_request(bool retry, std::uint64_t attempts) override {
    log(fmt::format("pin {} {}", retry, attempts));
    std::string pin;
    {
      // The lock covers the queue and is released before set_pin. The mutex is not recursive, so a
      // prompt logged from within that call would otherwise block on it.
      std::lock_guard lock(mutex_);
      if (!pins.empty()) {
        pin = pins.front();
        pins.erase(pins.begin());
      }
    }
    if (!pin.empty()) device_.set_pin(pin);
  }
  void pin_setup() override {
    log("pin-setup");
    if (!new_pin.empty()) device_.set_pin(new_pin);
  }
  void confirm_registration(const std::string &rp, const std::string &user) override {
    log(fmt::format("confirm {} {}", rp, user));
    if (confirm) device_.confirm_registration();
  }
  // The answer is a zero-based index into the names as offered. The default of -1 leaves the
  // prompt open.
  void credential_selection(const std::vector<std::string> &names, const std::string &rp) override {
    log(fmt::format("select {} {}", fmt::join(names, ","), rp));
    if (choice >= 0) device_.set_selected_credential(choice);
  }
  void complete_request() override { log("complete"); }
  void pin_blocked(const std::string &message) override { log("blocked " + message); }
  void timed_out(const std::string &message) override { log("timed-out " + message); }
  void removed(const std::string &message) override { log("removed " + message); }

  // Returns a copy made under the lock, so a test can look through it while further prompts are
  // logged.
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::vector<std::string> pins;
  std::string new_pin;
  bool confirm = true;
  int choice = -1;
  std::function<void()> on_selection;
  std::function<void()> on_verification;

 private:
  void log(std::string e) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
  }
  wa::WebauthnDevice &device_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// Time that passes only when the key work sleeps.
class KeysTestClock : public wa::KeyClock {
 public:
  std::chrono::steady_clock::time_point now() override { return start_ + elapsed_.load(); }
  // Returns at once and moves the time forward, so a 20-second wait for an answer costs no real
  // time. The load and the store are two steps, so the sum holds for one sleeping thread at a
  // time.
  void sleep(std::chrono::milliseconds d) override { elapsed_ = elapsed_.load() + d; }
  std::chrono::milliseconds elapsed() const { return elapsed_; }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<std::chrono::milliseconds> elapsed_{std::chrono::milliseconds(0)};
};

// A failed decode marks the test and yields no bytes, so the test goes on to its next check.
// Callers pass JSON values straight in; one that is not a string throws in the conversion.
Bytes keys_test_b64(const std::string &text) {
  auto d = wa::base64url_decode(text);
  EXPECT_TRUE(d) << text;
  return d ? d.value() : Bytes();
}

// Rebuilds what an authenticator signs: the authenticator data followed by the SHA-256 of the
// client data. For a sign-in that is 37 + 32 = 69 bytes.
bool keys_test_verify(const Bytes &spki, const Bytes &auth_data, const Bytes &client_data, const Bytes &sig) {
  // d2i_PUBKEY moves the pointer it is given past the key, hence a copy and not the vector's own
  // pointer.
  const unsigned char *p = spki.data();
  EVP_PKEY *key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  if (key == nullptr) return false;
  Bytes message = auth_data;
  unsigned char hash[32];
  SHA256(client_data.data(), client_data.size(), hash);
  message.insert(message.end(), hash, hash + 32);
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  // Ed25519 hashes the message itself, and OpenSSL wants a null digest for it. The one-shot
  // EVP_DigestVerify below is needed for the same reason, as Ed25519 has no update-and-final form.
  const EVP_MD *md = EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  // Compared with 1 because OpenSSL answers 0 for a bad signature and may answer a negative number
  // for an error, which would count as true.
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, sig.data(), sig.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

json keys_test_ext() {
  return {{"remoteDesktopClientOverride", {{"origin", "https://example.test"}, {"sameOriginWithAncestors", true}}}};
}

// RSA stands first in the default list, so a result of -7 shows that the key's own abilities were
// taken into account. A browser-style request brings a challenge and the origin, from which the
// client data is built; a native one brings the finished client data and neither of the two.
json keys_test_create(bool native, json selection = nullptr, std::string user = "ann",
                      const std::vector<int> &algorithms = {-257, -7}) {
  json params = json::array();
  for (const int a : algorithms) params.push_back({{"alg", a}, {"type", "public-key"}});
  json request = {{"rp", {{"id", "example.test"}, {"name", "Example"}}},
                  {"user", {{"displayName", "Ann"}, {"id", wa::base64url(std::string_view(user))}, {"name", user}}},
                  {"pubKeyCredParams", params},
                  {"excludeCredentials", json::array()}};
  // Null leaves the member out altogether, which is a different request from one with a null in
  // it.
  if (!selection.is_null()) request["authenticatorSelection"] = selection;
  if (native) {
    request["clientData"] = {{"clientDataJson", "{\"native\":\"create\"}"}, {"hashAlgorithm", "SHA-256"}};
  } else {
    request["challenge"] = "Y2hhbGxlbmdl";
    request["extensions"] = keys_test_ext();
  }
  return {{"operation", "create"}, {"requestId", 4}, {"request", request}};
}

// With an empty list allowCredentials is left out, and the key is asked for the discoverable
// credentials it holds for the site. The extensions can be dropped with null for a native request;
// a browser-style one carries them in every case, as its origin comes from there.
json keys_test_get(bool native, json allow = json::array(), json extensions = keys_test_ext()) {
  json request = {{"rpId", "example.test"}};
  if (!allow.empty()) request["allowCredentials"] = allow;
  if (native) {
    request["clientData"] = {{"clientDataJson", "{\"native\":\"get\"}"}, {"hashAlgorithm", "SHA-256"}};
    if (!extensions.is_null()) request["extensions"] = extensions;
  } else {
    request["challenge"] = "Z2V0";
    request["extensions"] = extensions;
  }
  return {{"operation", "get"}, {"requestId", 5}, {"request", request}};
}

json keys_test_allow(const std::vector<Bytes> &ids) {
  json out = json::array();
  for (const auto &id : ids) out.push_back({{"id", wa::base64url(id)}, {"transports", json::array({"usb"})}, {"type", "public-key"}});
  return out;
}

// Lets a test change a field or two of the default configuration inside the call to plug.
template <typename Edit>
soft::SoftKeyConfig keys_test_config(Edit edit) {
  soft::SoftKeyConfig config;
  edit(config);
  return config;
}

class WebauthnKeys : public ::testing::Test {
 protected:
  // Connects the two here because both exist only once the member initializers have run. A test
  // that replaces the device or the user has to call set_events again.
  void SetUp() override { device_->set_events(user_); }
  void TearDown() override { source_->unplug_all(); }

  // The test and the source share the key, so its credentials and lists can still be read after it
  // is unplugged.
  std::shared_ptr<soft::SoftKey> plug(soft::SoftKeyConfig config = {}) {
    auto key = std::make_shared<soft::SoftKey>(std::move(config));
    source_->plug(key);
    return key;
  }

  // One request as the blocking task runs it, with the state reset as
  // for every request.
  wuk::Result<std::string, std::string> run(const json &request) {
    // The request goes through its text form and the real parser, so the tests cover the reading
    // of messages too.
    auto parsed = wa::read_request_text(request.dump());
    EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error());
    // A PIN or a choice left from an earlier run would answer the next prompt at once. An answer
    // given before run() is lost here, so tests give theirs from the prompt callbacks.
    device_->clear_pin();
    device_->set_selected_credential(-1);
    return keys_->run(*device_, parsed.value());
  }

  // The only key plugged in, holding one credential of ann's for
  // example.test (its id), with a fresh device and user: from the device's
  // selection on, the key waits for real touches (a registration picks its
  // key by one).
  std::pair<std::shared_ptr<soft::SoftKey>, Bytes> key_waiting_for_touches(bool create) {
    source_->unplug_all();
    auto key = plug();
    const Bytes id = key->add_credential("example.test", "ann", false).id;
    // The device is replaced along with the user, so a cancel from an earlier round cannot carry
    // over into this one.
    device_ = std::make_shared<wa::WebauthnDevice>(keys_);
    user_ = std::make_shared<KeysTestUser>(*device_);
    device_->set_events(user_);
    // The key answers by itself until the selection prompt and wants real touches from then on.
    // For a registration a single touch is given, which the selection uses up, so the registration
    // itself is left waiting. The hook holds its own reference to the key.
    user_->on_selection = [key, create] {
      key->set_always_touched(false);
      if (create) key->touch();
    };
    return {key, id};
  }

  // After a failed request the test goes on with a null value, and the error text is in the
  // failure message.
  json run_ok(const json &request) {
    auto r = run(request);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? json::parse(r.value()) : json();
  }

  // The order of these members matters, since each is built from earlier ones: the key work from
  // the source and the clock, the device from the key work, the user from the device. Destruction
  // runs the other way, so the user goes before the device it refers to.
  std::shared_ptr<soft::SoftKeySource> source_ = std::make_shared<soft::SoftKeySource>();
  std::shared_ptr<KeysTestClock> clock_ = std::make_shared<KeysTestClock>();
  std::shared_ptr<wa::Fido2Keys> keys_ = std::make_shared<wa::Fido2Keys>(source_, clock_);
  std::shared_ptr<wa::WebauthnDevice> device_ = std::make_shared<wa::WebauthnDevice>(keys_);
  std::shared_ptr<KeysTestUser> user_ = std::make_shared<KeysTestUser>(*device_);
};

TEST_F(WebauthnKeys, CreateThenGetSignaturesVerify) {
  for (const bool native : {false, true}) {
    SCOPED_TRACE(native ? "native" : "browser");
    // Each round plugs a new key and unplugs it at the end, so the count of one credential below
    // holds for both rounds.
    auto key = plug();
    const json created = run_ok(keys_test_create(native));
    ASSERT_EQ(created["operation"], "create");
    EXPECT_EQ(created["requestId"], 4);
    const json &cr = created["response"];
    EXPECT_EQ(cr["id"], cr["rawId"]);
    EXPECT_EQ(cr["type"], "public-key");
    EXPECT_EQ(cr["authenticatorAttachment"], "cross-platform");
    EXPECT_EQ(cr["clientExtensionResults"], json({{"credProps", {{"credProps", true}}}}));
    EXPECT_EQ(cr["response"]["publicKeyAlgorithm"], -7);  // the key advertises only ES256
    EXPECT_EQ(cr["response"]["transports"], json::array({"usb"}));
    const Bytes client_data = keys_test_b64(cr["response"]["clientDataJSON"]);
    const std::string client_text(client_data.begin(), client_data.end());
    if (native) {
      EXPECT_EQ(client_text, "{\"native\":\"create\"}");
    } else {
      EXPECT_EQ(client_text, R"({"type":"webauthn.create","challenge":"Y2hhbGxlbmdl","origin":"https://example.test","crossOrigin":false})");
    }
    const Bytes spki = keys_test_b64(cr["response"]["publicKey"]);
    ASSERT_EQ(spki.size(), 91u);
    ASSERT_EQ(key->credentials().size(), 1u);
    EXPECT_EQ(spki, key->credentials()[0].public_key_der);
    EXPECT_EQ(keys_test_b64(cr["id"]), key->credentials()[0].id);

    // The attestation object: packed self attestation over the same data.
    const Bytes object = keys_test_b64(cr["response"]["attestationObject"]);
    ASSERT_FALSE(object.empty());
    EXPECT_EQ(object[0], 0xA3);
    auto decoded = wa::cbor::decode(object);
    ASSERT_TRUE(decoded);
    // A decoded map is a flat list of keys and values in turn. Three entries give six items: 1 is
    // the value of "fmt", 3 the statement and 5 the authenticator data.
    const auto &items = decoded.value().items;
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(std::string(items[1].bytes.begin(), items[1].bytes.end()), "packed");
    const Bytes auth_data = items[5].bytes;
    EXPECT_EQ(auth_data, keys_test_b64(cr["response"]["authenticatorData"]));
    const auto &statement = items[3].items;
    // Two entries, "alg" and "sig", so item 3 is the signature. A certificate would add a third
    // entry; without one, the credential's own key has signed.
    ASSERT_EQ(statement.size(), 4u);
    EXPECT_TRUE(keys_test_verify(spki, auth_data, client_data, statement[3].bytes));

    // And the sign-in with it.
    const json got = run_ok(keys_test_get(native, keys_test_allow({key->credentials()[0].id})));
    ASSERT_EQ(got["operation"], "get");
    const json &gr = got["response"];
    EXPECT_EQ(gr["id"], cr["id"]);
    EXPECT_TRUE(gr["response"]["attestationObject"].is_null());
    EXPECT_EQ(gr["response"]["userHandle"], "");
    const Bytes get_client = keys_test_b64(gr["response"]["clientDataJSON"]);
    const Bytes get_auth = keys_test_b64(gr["response"]["authenticatorData"]);
    // 32 bytes of hash over the relying party's id, one byte of flags and four of counter make 37.
    // Byte 32 is thus the flags, with user presence in the lowest bit. Credential data would make
    // it longer and comes with registrations only.
    ASSERT_EQ(get_auth.size(), 37u);
    EXPECT_EQ(get_auth[32] & 0x01, 0x01);  // the touched assertion: user present
    EXPECT_TRUE(keys_test_verify(spki, get_auth, get_client, keys_test_b64(gr["response"]["signature"])));
    source_->unplug_all();
  }
}

// The public key of an attestation certificate, as SPKI.
Bytes keys_test_certificate_key(const Bytes &der) {
  const unsigned char *p = der.data();
  // An unreadable certificate ends as an empty key, which the caller asserts against.
  X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return {};
  // The get0 form lends the key out: it belongs to the certificate and must not be freed here. It
  // has to be encoded before X509_free takes it away.
  EVP_PKEY *key = X509_get0_pubkey(cert);
  unsigned char *out = nullptr;
  // With a null output pointer OpenSSL allocates the buffer, which OPENSSL_free then releases. If
  // there was no key the pointer is still null, and freeing that does nothing.
  const int len = key == nullptr ? -1 : i2d_PUBKEY(key, &out);
  Bytes spki;
  if (len > 0) spki.assign(out, out + len);
  OPENSSL_free(out);
  X509_free(cert);
  return spki;
}

// A value of a decoded CBOR map by its text key.
const wa::cbor::Item *keys_test_field(const wa::cbor::Item &map, std::string_view name) {
  // Keys sit at the even places with their values right behind. Testing i + 1 against the size
  // copes with an empty map without the unsigned size wrapping round. The pointer returned reaches
  // into the map, so the decoded object has to stay alive while it is used.
  for (std::size_t i = 0; i + 1 < map.items.size(); i += 2)
    if (std::string_view(reinterpret_cast<const char *>(map.items[i].bytes.data()), map.items[i].bytes.size()) == name)
      return &map.items[i + 1];
  return nullptr;
}

TEST_F(WebauthnKeys, EdDsaKeysAndFullAttestation) {
  struct Case {
    const char *name;
    std::vector<std::int32_t> key_algorithms;
    std::vector<int> asked;
    bool certificate;
    int algorithm;
    std::size_t spki_size;
  };
  // In the first row the key lists -7 before -8 and the site asks the other way round; -8 must
  // come out, the site's order. An Ed25519 key takes 44 bytes as SPKI and a P-256 key 91. The
  // third row has an EdDSA credential under an ES256 attestation, which tells the two keys apart.
  const Case cases[] = {
      {"EdDSA, self attestation", {-7, -8}, {-8, -7}, false, -8, 44},
      {"ES256, full attestation", {-7}, {-257, -7}, true, -7, 91},
      {"EdDSA, full attestation", {-8}, {-7, -8}, true, -8, 44},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto key = plug(keys_test_config([&](soft::SoftKeyConfig &k) {
      k.algorithms = c.key_algorithms;
      k.attestation_certificate = c.certificate;
    }));
    const json created = run_ok(keys_test_create(false, nullptr, "ann", c.asked));
    const json &cr = created["response"]["response"];
    EXPECT_EQ(cr["publicKeyAlgorithm"], c.algorithm);
    const Bytes spki = keys_test_b64(cr["publicKey"]);
    EXPECT_EQ(spki.size(), c.spki_size);
    ASSERT_EQ(key->credentials().size(), 1u);
    EXPECT_EQ(spki, key->credentials()[0].public_key_der);
    const Bytes client_data = keys_test_b64(cr["clientDataJSON"]);

    auto decoded = wa::cbor::decode(keys_test_b64(cr["attestationObject"]));
    ASSERT_TRUE(decoded);
    const wa::cbor::Item *statement = keys_test_field(decoded.value(), "attStmt");
    const wa::cbor::Item *auth = keys_test_field(decoded.value(), "authData");
    ASSERT_NE(statement, nullptr);
    ASSERT_NE(auth, nullptr);
    const wa::cbor::Item *alg = keys_test_field(*statement, "alg");
    const wa::cbor::Item *sig = keys_test_field(*statement, "sig");
    const wa::cbor::Item *x5c = keys_test_field(*statement, "x5c");
    ASSERT_NE(alg, nullptr);
    ASSERT_NE(sig, nullptr);
    if (c.certificate) {
      // Signed by the attestation key of the certificate, not the credential.
      ASSERT_NE(x5c, nullptr);
      ASSERT_EQ(x5c->items.size(), 1u);
      const Bytes attestation_key = keys_test_certificate_key(x5c->items[0].bytes);
      ASSERT_FALSE(attestation_key.empty());
      EXPECT_TRUE(keys_test_verify(attestation_key, auth->bytes, client_data, sig->bytes));
      // The counter-check: the credential's key must fail on this signature, or the certificate
      // would prove nothing about who signed.
      EXPECT_FALSE(keys_test_verify(spki, auth->bytes, client_data, sig->bytes));
      EXPECT_EQ(alg->kind, wa::cbor::Kind::Negative);
      // CBOR stores a negative number n as -1 - n, so 6 reads as -7. In the third row this differs
      // from the credential's own -8.
      EXPECT_EQ(alg->value, 6u);  // -7: the attestation key's ES256
    } else {
      EXPECT_EQ(x5c, nullptr);
      EXPECT_TRUE(keys_test_verify(spki, auth->bytes, client_data, sig->bytes));
    }

    // Whoever signed the attestation, a sign-in is signed by the credential's key.
    const json got = run_ok(keys_test_get(false, keys_test_allow({key->credentials()[0].id})));
    const json &gr = got["response"]["response"];
    EXPECT_TRUE(keys_test_verify(spki, keys_test_b64(gr["authenticatorData"]), keys_test_b64(gr["clientDataJSON"]),
                                 keys_test_b64(gr["signature"])));
    source_->unplug_all();
  }
}

TEST_F(WebauthnKeys, PromptsOfOneRegistrationInOrder) {
  plug(keys_test_config([&](soft::SoftKeyConfig &c) { c.pin = std::string("1234"); }));
  user_->pins = {"1234"};
  run_ok(keys_test_create(false));
  // The whole list is compared, so an extra prompt fails the test as much as a lost one. The
  // consent comes before the PIN, and "complete" closes the PIN prompt before the touch for the
  // registration is asked for.
  EXPECT_EQ(user_->events(), (std::vector<std::string>{"touch 0 Example", "touch 2 Example", "confirm Example ann",
                                                       "pin false 3", "complete", "touch 1 Example",
                                                       "touch 2 Example"}));
}

TEST_F(WebauthnKeys, PinPromptsAndTheirLimits) {
  // One key and one user serve all three requests. The events pile up over them, so each count
  // covers everything logged so far.
  auto key = plug(keys_test_config([&](soft::SoftKeyConfig &c) { c.pin = std::string("1234"); }));
  const Bytes id = key->add_credential("example.test", "ann", false).id;

  user_->pins = {"0000", "1234"};
  run_ok(keys_test_get(true, keys_test_allow({id})));
  auto events = user_->events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "pin false 3"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "pin true 2"), 1);

  // Three wrong PINs in one request use up its attempts: prompts with 3, 2 and 1 left, then the
  // error. The first request ended with the right PIN, so counting starts at 3 again.
  user_->pins = {"0000", "1111", "2222"};
  auto three = run(keys_test_get(true, keys_test_allow({id})));
  ASSERT_TRUE(three.is_err());
  EXPECT_EQ(three.error(), "Too many invalid PIN attempts, you may have to re-insert the key");
  events = user_->events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "pin true 1"), 1);
  // The person is told after the third PIN's prompt has gone.
  EXPECT_EQ(std::vector<std::string>(events.end() - 2, events.end()),
            (std::vector<std::string>{"complete", "blocked Too many invalid PIN attempts, you may have to re-insert the key"}));

  // The PIN is right this time, yet the key refuses it, since three wrong ones in a row lock the
  // PIN until the key is inserted again.
  user_->pins = {"1234"};
  auto blocked = run(keys_test_get(true, keys_test_allow({id})));
  ASSERT_TRUE(blocked.is_err());
  EXPECT_EQ(blocked.error(), "Key blocked, you may have to re-insert or reset key");
  EXPECT_EQ(user_->events().back(), "blocked Key blocked, you may have to re-insert or reset key");
  // A right PIN and a wrong one that still has attempts left block nothing.
  EXPECT_EQ(std::count_if(events.begin(), events.end() - 1, [](const std::string &e) { return e.starts_with("blocked"); }),
            0);
}

TEST_F(WebauthnKeys, UserVerificationRequiredSetsUpAPin) {
  auto key = plug();
  // The key has no PIN and the request insists on user verification, so a PIN has to be set up
  // before the registration can go on. The key's own PIN afterwards proves that it got there.
  user_->new_pin = "4321";
  run_ok(keys_test_create(true, {{"userVerification", "required"}}));
  EXPECT_EQ(key->pin(), "4321");
  auto events = user_->events();
  EXPECT_NE(std::find(events.begin(), events.end(), "pin-setup"), events.end());
}

TEST_F(WebauthnKeys, UnconfirmedRegistrationEndsAfterTheWait) {
  auto key = plug();
  user_->confirm = false;
  auto r = run(keys_test_create(false));
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error(), "Registration not confirmed");
  const auto events = user_->events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], "complete");  // then the word that the wait ran out
  // Consent is asked for before the key is told to create anything, so a refusal leaves no
  // credential behind.
  EXPECT_TRUE(key->credentials().empty());
}

TEST_F(WebauthnKeys, AnEmptyPinCancelsThePinWait) {
  auto key = plug(keys_test_config([&](soft::SoftKeyConfig &c) { c.pin = std::string("1234"); }));
  const Bytes id = key->add_credential("example.test", "ann", false).id;
  // The empty PIN is set at the selection prompt, ahead of the PIN prompt, because run() clears
  // whatever was set before it. The queue of PINs stays empty, so the prompt itself adds no
  // answer.
  user_->on_selection = [this] { device_->set_pin(""); };
  auto r = run(keys_test_get(true, keys_test_allow({id})));
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error(), "Request cancelled (pin input)");
  // A cancel is the person's own answer: no word of a wait that ran out.
  for (const auto &e : user_->events()) EXPECT_FALSE(e.starts_with("timed-out")) << e;
}

// A cancel while the key waits for its touch (the sign-in's and the
// registration's) ends the key's wait then, not when the key gives up its
// own (20 s): the key hears the cancel.
TEST_F(WebauthnKeys, ACancelDuringTheTouchReachesTheKey) {
  for (const bool create : {false, true}) {
    SCOPED_TRACE(create ? "registration" : "sign-in");
    auto [key, id] = key_waiting_for_touches(create);
    user_->on_verification = [this] { device_->cancel_operation(); };
    // Measured in real time: the software key waits for its touch on a real clock, and the
    // injected one would show nothing of that. Ten seconds lies well below the 20 after which the
    // key gives up by itself.
    const auto start = std::chrono::steady_clock::now();
    auto r = run(create ? keys_test_create(false) : keys_test_get(false, keys_test_allow({id})));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.is_err());
    // The two errors name the step that was cut short, so a cancel that struck at the selection
    // would not pass for one during the touch.
    EXPECT_EQ(r.error(), create ? "Request cancelled (registration touch request)" : "Request cancelled (auth touch request)");
    EXPECT_LT(took, std::chrono::seconds(10)) << "the key waited for its touch until it gave up";
  }
}

// A key pulled out while the request waits for its touch ends the request
// with libfido2's error and says so; a key that stays plugged in and
// fails (a cancel) says nothing of the kind. The prompt once just closed.
TEST_F(WebauthnKeys, AKeyPulledOutSaysSo) {
  struct Case {
    const char *name;
    bool create;
    bool pulled;
  };
  for (const Case &c : {Case{"sign-in, pulled out", false, true}, Case{"registration, pulled out", true, true},
                        Case{"sign-in, cancelled", false, false}}) {
    SCOPED_TRACE(c.name);
    auto [key, id] = key_waiting_for_touches(c.create);
    user_->on_verification = [this, key, pulled = c.pulled] {
      if (!pulled) return device_->cancel_operation();
      // The source drops the key before the key itself is pulled. The other way round, the request
      // could fail while the source still listed the key, and the removal could look like an
      // ordinary failure.
      source_->unplug_all();
      key->pull_out();
    };
    auto r = run(c.create ? keys_test_create(false) : keys_test_get(false, keys_test_allow({id})));
    ASSERT_TRUE(r.is_err());
    const auto events = user_->events();
    const bool said = std::any_of(events.begin(), events.end(), [](const std::string &e) {
      return e == "removed The security key was removed before the request was complete, so it was stopped. Insert "
                  "the key and try again from the remote computer.";
    });
    // Compared with the case's flag, so the check works both ways: the notice must come when the
    // key is pulled and must stay away after a cancel.
    EXPECT_EQ(said, c.pulled) << r.error();
    if (c.pulled) {
      EXPECT_NE(r.error().find("FIDO_ERR"), std::string::npos) << r.error();
    }
  }
}

// A key whose PIN has no retries left answers "PIN blocked" to the PIN
// check: the request ends as blocked and the person is told (it was once
// taken as the PIN accepted, and the sign-in failed later with no word).
TEST_F(WebauthnKeys, APinBlockedKeyEndsTheRequestAsBlocked) {
  auto key = plug(keys_test_config([&](soft::SoftKeyConfig &c) {
    c.pin = std::string("1234");
    c.pin_retries = 0;
  }));
  const Bytes id = key->add_credential("example.test", "ann", false).id;
  // The PIN typed is the right one, so the refusal can come from nothing but the used-up retries.
  user_->pins = {"1234"};
  auto r = run(keys_test_get(false, keys_test_allow({id})));
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error(), "Key blocked, you may have to re-insert or reset key");
  EXPECT_EQ(user_->events().back(), "blocked Key blocked, you may have to re-insert or reset key");
}

// Each wait for the person's answer that runs out closes its prompt and
// says so (what happened, what to do), and the request ends with the
// step's error. They once closed without a word.
TEST_F(WebauthnKeys, AWaitThatRunsOutSaysSo) {
  struct Case {
    const char *name;
    bool create;
    json options;
    std::optional<std::string> pin;  // the key's
    std::vector<std::string> pins;   // typed at its prompts
    int discoverable;                // credentials for the site
    const char *error;
    const char *told;
  };
  // Each row leaves one prompt unanswered: no PIN to type, consent withheld, no new PIN for a key
  // that needs one, and no choice between two passkeys. The last row types its PIN correctly, or
  // it would stop at the PIN prompt already.
  const std::vector<Case> cases = {
      {"PIN", false, nullptr, "1234", {}, 1, "Pin request timedout",
       "No PIN was entered within 20 seconds, so the request was stopped. Try again from the remote computer."},
      {"consent", true, nullptr, std::nullopt, {}, 0, "Registration not confirmed",
       "The security key setup was not confirmed within 20 seconds, so it was stopped. Try again from the remote "
       "computer."},
      {"new PIN", true, json{{"userVerification", "required"}}, std::nullopt, {}, 0, "Pin request timeout",
       "No new PIN was entered within 20 seconds, so the request was stopped. Try again from the remote computer."},
      {"passkey", false, nullptr, "1234", {"1234"}, 2, "No credential selected",
       "No passkey was chosen within 20 seconds, so the request was stopped. Try again from the remote computer."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    source_->unplug_all();
    auto key = plug(keys_test_config([&](soft::SoftKeyConfig &k) { k.pin = c.pin; }));
    for (int i = 0; i < c.discoverable; ++i) key->add_credential("example.test", fmt::format("user{}", i), true);
    // A new user for each row, so the last two events belong to that row alone. The device stays
    // the same and is pointed at the new user.
    user_ = std::make_shared<KeysTestUser>(*device_);
    device_->set_events(user_);
    user_->pins = c.pins;
    // Goes by the row's name, so renaming the "consent" row means changing this line too;
    // otherwise the registration is confirmed and the row fails.
    user_->confirm = std::string(c.name) != "consent";
    auto r = run(c.create ? keys_test_create(false, c.options) : keys_test_get(false));
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error(), c.error);
    const auto events = user_->events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], "complete") << "the prompt stays up";
    EXPECT_EQ(events.back(), fmt::format("timed-out {}", c.told));
  }
}

TEST_F(WebauthnKeys, AllowListProbedInWindowsOfTheKeysLimit) {
  auto key = plug(keys_test_config([&](soft::SoftKeyConfig &c) { c.max_cred_list = 4; }));
  // Nine ids the key does not know come before the one it does. With a limit of 4 the ten split
  // into 4, 4 and 2, and the match lies in the last window, so every window has to be tried.
  std::vector<Bytes> ids;
  for (int i = 0; i < 9; ++i) ids.push_back(Bytes(16, static_cast<std::uint8_t>(i + 1)));
  ids.push_back(key->add_credential("example.test", "ann", false).id);
  run_ok(keys_test_get(false, keys_test_allow(ids)));
  const auto lists = key->allow_lists();
  ASSERT_EQ(lists.size(), 4u);  // three silent windows, then the touched one
  EXPECT_EQ(lists[0].size(), 4u);
  EXPECT_EQ(lists[1].size(), 4u);
  EXPECT_EQ(lists[2], std::vector<Bytes>(ids.begin() + 8, ids.end()));
  // The touched request repeats the whole window that matched, the unknown ninth id included, and
  // does not narrow it down to the credential found.
  EXPECT_EQ(lists[3], lists[2]);
}

TEST_F(WebauthnKeys, UnknownCredentialsAndTheAppid) {
  auto key = plug();
  // The credential is stored under the appid's address, not under example.test. A search by
  // relying party id alone therefore misses it, and the first request is refused.
  const Bytes legacy = key->add_credential("https://example.test/app", "ann", false).id;
  auto refused = run(keys_test_get(false, keys_test_allow({legacy})));
  ASSERT_TRUE(refused.is_err());
  EXPECT_EQ(refused.error(), "Security key likely not registered with the website");

  json ext = keys_test_ext();
  // The same credential is now found under the appid, and the response has to say that the appid
  // was used.
  ext["appid"] = "https://example.test/app";
  const json got = run_ok(keys_test_get(false, keys_test_allow({legacy}), ext));
  EXPECT_EQ(got["response"]["clientExtensionResults"]["appid"], json({{"appid", true}}));

  // Ids are decoded strictly, so padding is refused at its position, the third character, counted
  // from zero.
  auto padded = run(keys_test_get(false, json::array({{{"id", "AA=="}, {"transports", json::array()}, {"type", "public-key"}}})));
  ASSERT_TRUE(padded.is_err());
  EXPECT_EQ(padded.error(), "failed to base64url decode allowed credential: invalid symbol at 2");
}

TEST_F(WebauthnKeys, DiscoverableCredentialChosenByName) {
  auto key = plug(keys_test_config([&](soft::SoftKeyConfig &c) { c.pin = std::string("1234"); }));
  key->add_credential("example.test", "ann", true);
  key->add_credential("example.test", "bob", true);
  key->add_credential("example.test", "cyd", true);
  user_->pins = {"1234"};
  // Index 1 is the second name offered, "bob", in the order the credentials were added. The user
  // handle in the response shows which one signed.
  user_->choice = 1;
  const json got = run_ok(keys_test_get(false));
  EXPECT_EQ(keys_test_b64(got["response"]["response"]["userHandle"]), Bytes({'b', 'o', 'b'}));
  auto events = user_->events();
  EXPECT_NE(std::find(events.begin(), events.end(), "select ann,bob,cyd example.test"), events.end());
}

TEST_F(WebauthnKeys, TouchSelectsOneOfTwoKeys) {
  auto first = plug(keys_test_config([&](soft::SoftKeyConfig &c) { c.path = "soft:a"; }));
  auto second = plug(keys_test_config([&](soft::SoftKeyConfig &c) { c.path = "soft:b"; }));
  // Neither key answers by itself, so both sit waiting at the selection until one is touched.
  first->set_always_touched(false);
  second->set_always_touched(false);
  // Two touches reach the second key: the one here at the prompt, and the one below before the
  // request starts. Selecting the key uses one and creating the credential the other.
  user_->on_selection = [second] { second->touch(); };
  // The creation itself is touched on the chosen key too.
  second->touch();
  run_ok(keys_test_create(false));
  EXPECT_TRUE(first->credentials().empty());
  EXPECT_EQ(second->credentials().size(), 1u);
}

TEST_F(WebauthnKeys, NoKeyEndsTheSearchAfterAbout21Seconds) {
  // No key is plugged in at any time, so every pass of the search comes up empty and the time
  // limit alone ends it.
  keys_ = std::make_shared<wa::Fido2Keys>(source_, clock_);
  device_ = std::make_shared<wa::WebauthnDevice>(keys_);
  user_ = std::make_shared<KeysTestUser>(*device_);
  device_->set_events(user_);
  auto r = run(keys_test_create(false));
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error(), "Cannot get device");
  // Read from the injected clock, which moves only when the search sleeps. It gives the limit a
  // window of one second, from 21 up to but not including 22.
  EXPECT_GE(clock_->elapsed(), std::chrono::seconds(21));
  EXPECT_LT(clock_->elapsed(), std::chrono::seconds(22));
  EXPECT_EQ(user_->events(), (std::vector<std::string>{"touch 0 Example", "touch 2 Example"}));
}

TEST_F(WebauthnKeys, ALoneDiscoverableCredentialNeedsNoChoice) {
  auto key = plug(keys_test_config([&](soft::SoftKeyConfig &c) { c.pin = std::string("1234"); }));
  key->add_credential("example.test", "ann", true);
  user_->pins = {"1234"};
  // The user makes no choice here, so a prompt for one would run out and fail the request. Success
  // already shows that the single credential was taken directly.
  const json got = run_ok(keys_test_get(false));
  EXPECT_EQ(keys_test_b64(got["response"]["response"]["userHandle"]), Bytes({'a', 'n', 'n'}));
  for (const auto &e : user_->events()) EXPECT_EQ(e.rfind("select", 0), std::string::npos) << e;
}

TEST_F(WebauthnKeys, NoListLimitProbesTheWholeList) {
  auto key = plug(keys_test_config([&](soft::SoftKeyConfig &c) { c.max_cred_list = 0; }));
  std::vector<Bytes> ids;
  for (int i = 0; i < 9; ++i) ids.push_back(Bytes(16, static_cast<std::uint8_t>(i + 1)));
  ids.push_back(key->add_credential("example.test", "ann", false).id);
  run_ok(keys_test_get(false, keys_test_allow(ids)));
  const auto lists = key->allow_lists();
  // A limit of 0 means that the key states none, not that it takes no ids. All ten go out in a
  // single silent probe, and the touched request follows.
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0].size(), 10u);
}

TEST_F(WebauthnKeys, ResidentKeyOption) {
  auto key = plug();
  // The two options contradict each other, and residentKey wins over the older requireResidentKey.
  // In the second request "preferred" does not lead to a resident credential.
  run_ok(keys_test_create(true, {{"residentKey", "required"}, {"requireResidentKey", false}}));
  run_ok(keys_test_create(true, {{"residentKey", "preferred"}}));
  const auto creds = key->credentials();
  ASSERT_EQ(creds.size(), 2u);
  EXPECT_TRUE(creds[0].resident);
  EXPECT_FALSE(creds[1].resident);
}

TEST_F(WebauthnKeys, AKeyThatFailsToOpenIsTriedAgainEachPass) {
  auto key = plug(keys_test_config([&](soft::SoftKeyConfig &c) { c.failed_opens = 3; }));
  run_ok(keys_test_create(false));
  // All three refusals were used up, so the key was opened on a later pass of the same search and
  // not given up after the first failure.
  EXPECT_EQ(key->opens_refused(), 3);
  EXPECT_EQ(key->credentials().size(), 1u);
  // Three passes at 50 ms of pause each make the 150, counted on the injected clock.
  EXPECT_GE(clock_->elapsed(), std::chrono::milliseconds(150));  // three passes with their pauses
}

// A U2F-only key: ES256 whatever it lists, "fido-u2f" attestation, and a
// known credential reported to the silent probe as "user presence
// required".
TEST_F(WebauthnKeys, U2fOnlyKeyRegistersAndSigns) {
  auto key = plug(keys_test_config([](soft::SoftKeyConfig &c) { c.algorithms.clear(); c.u2f_only = true; }));
  const json created = run_ok(keys_test_create(true));
  const json &cr = created["response"];
  EXPECT_EQ(cr["response"]["publicKeyAlgorithm"], -7);
  const Bytes object = keys_test_b64(cr["response"]["attestationObject"]);
  auto decoded = wa::cbor::decode(object);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::string(decoded.value().items[1].bytes.begin(), decoded.value().items[1].bytes.end()), "fido-u2f");
  const Bytes spki = keys_test_b64(cr["response"]["publicKey"]);

  // Signs in with the id just registered. The silent probe has to take the key's demand for a
  // touch as a sign that the credential is known; read as a failure, it would end the request
  // here.
  const json got = run_ok(keys_test_get(true, keys_test_allow({keys_test_b64(cr["id"])})));
  const json &gr = got["response"]["response"];
  EXPECT_TRUE(keys_test_verify(spki, keys_test_b64(gr["authenticatorData"]), keys_test_b64(gr["clientDataJSON"]),
                               keys_test_b64(gr["signature"])));

  json only_rsa = keys_test_create(true);
  // The default list would still contain -7, which this key can do. With RSA alone nothing is left
  // to agree on.
  only_rsa["request"]["pubKeyCredParams"] = json::array({{{"alg", -257}, {"type", "public-key"}}});
  auto refused = run(only_rsa);
  ASSERT_TRUE(refused.is_err());
  EXPECT_EQ(refused.error(), "No mutually supported algorithm between the relying party and the key");
}

TEST_F(WebauthnKeys, AttestationFormats) {
  struct Case {
    const char *format;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"none", ""},
      // libfido2 1.12 itself refuses formats it does not know, before the
      // credential reaches the format check.
      {"android-key", "make_cred failed: fido_dev_make_cred failed: FIDO_ERR_RX_INVALID_CBOR"},
  };
  for (const auto &format_case : cases) {
    SCOPED_TRACE(format_case.format);
    plug(keys_test_config([&](soft::SoftKeyConfig &c) { c.format = format_case.format; }));
    auto r = run(keys_test_create(true));
    if (format_case.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      const Bytes object = keys_test_b64(json::parse(r.value())["response"]["response"]["attestationObject"]);
      ASSERT_GT(object.size(), 19u);
      // Offset 18 is right for the format "none" alone: one byte of map head, four for "fmt", five
      // for "none" and eight for "attStmt" come before it.
      EXPECT_EQ(object[18], 0xA0);  // "attStmt" is the empty map
    } else {
      ASSERT_TRUE(r.is_err());
      EXPECT_EQ(r.error(), format_case.error);
    }
    source_->unplug_all();
  }
}

TEST_F(WebauthnKeys, ACancelEndsTheSearchAtTheEndOfThePass) {
  auto key = plug();
  // Without a touch the search would go on waiting for this key, so the cancel is what ends it.
  key->set_always_touched(false);
  user_->on_selection = [this] { device_->cancel_operation(); };
  auto r = run(keys_test_create(false));
  ASSERT_TRUE(r.is_err());
  // The error is the same as for a search that found no key. What tells the two apart is the time
  // passed: under 200 ms here against 21 seconds there.
  EXPECT_EQ(r.error(), "Cannot get device");
  EXPECT_LT(clock_->elapsed(), std::chrono::milliseconds(200));  // one pass and its pause
  EXPECT_EQ(user_->events(), (std::vector<std::string>{"touch 0 Example", "touch 2 Example"}));
}

}  // namespace
