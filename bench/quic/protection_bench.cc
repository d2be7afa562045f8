// Protect+seal and unprotect+open of 1200-byte short-header packets per
// suite: the library's packet writer and reader, the bare crypto-library
// calls under them (the seam's cost), OpenSSL 3 EVP and GnuTLS.
#include <benchmark/benchmark.h>

#include <quzlc/aead.h>
#include <quzlc/aes.h>

#include <cstring>
#include <vector>

#include "protection_reference.h"
#include "quic/connection.h"
#include "quic/protection.h"

using namespace quic;
using quic_bench::Suite;

namespace {

constexpr size_t kDatagram = 1200;
constexpr size_t kDcid = 8;
// 1 + 8 + 2 = 11 bytes.
constexpr size_t kHeader = 1 + kDcid + 2;  // 2-byte packet number
// The 16 bytes are the AEAD tag: 1200 - 11 - 16 = 1173 bytes of plaintext make the sealed packet
// fill the datagram exactly.
constexpr size_t kPlain = kDatagram - kHeader - 16;

crypto::AeadAlgorithm aead_of(Suite s) {
  return s == Suite::Aes128Gcm   ? crypto::AeadAlgorithm::Aes128Gcm
         : s == Suite::Aes256Gcm ? crypto::AeadAlgorithm::Aes256Gcm
                                 : crypto::AeadAlgorithm::ChaCha20Poly1305;
}

// The secret is as long as the suite's hash output: 48 bytes for AES-256-GCM, 32 for the others.
// The same secret serves both directions, so any two results for one suite can open each other's
// packets.
std::pair<crypto::KeyPair, crypto::HeaderKeyPair> keys(Suite s) {
  std::vector<uint8_t> secret(s == Suite::Aes256Gcm ? 48 : 32, 0x42);
  return std::move(*crypto::KeyPair::new_pair(crypto::Role::Client, aead_of(s), secret, secret));
}

// Built on the first call and then shared, so later calls cost no allocation or fill.
const std::vector<uint8_t> &plaintext() {
  static const std::vector<uint8_t> p(kPlain, 0x5a);
  return p;
}

// It always has data to send and ignores the size arguments. It writes exactly kPlain bytes, so
// the packet buffer must have room for a full datagram.
struct Payload final : PacketPayloadEncoder {
  bool has_transmission_interest() const override { return true; }
  void encode(EncoderBuffer &b, size_t, size_t, size_t) override { b.write_bytes(plaintext()); }
};

const uint8_t kDcidBytes[kDcid] = {1, 2, 3, 4, 5, 6, 7, 8};

void BM_Ours_Seal(benchmark::State &st, Suite s) {
  auto [key, hp] = keys(s);
  std::vector<uint8_t> buf(kDatagram);
  Payload payload;
  // Starting at 1000 keeps pn - 200 from wrapping below zero.
  uint64_t pn = 1000;
  for (auto _ : st) {
    PacketNumber n = PacketNumber::create(PacketNumberSpace::ApplicationData, pn);
    // The second packet number trails by a constant 200. QUIC needs a range of more than twice
    // that gap, and 400 exceeds the 256 values of one byte, so the number takes the two bytes that
    // kHeader counts on each pass.
    auto r = encode_packet(packet::Short{Bytes(kDcidBytes, kDcid), false, 0, n}, payload, key, hp,
                           PacketNumber::create(PacketNumberSpace::ApplicationData, pn - 200), std::nullopt, buf);
    benchmark::DoNotOptimize(r);
    // A new number for each packet gives each seal its own nonce.
    ++pn;
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kDatagram));
}

void BM_Ours_Open(benchmark::State &st, Suite s) {
  auto [key, hp] = keys(s);
  // wire keeps the sealed packet, and work is the copy that gets opened.
  std::vector<uint8_t> wire(kDatagram), work(kDatagram);
  Payload payload;
  PacketNumber n = PacketNumber::create(PacketNumberSpace::ApplicationData, 1000);
  auto r = encode_packet(packet::Short{Bytes(kDcidBytes, kDcid), false, 0, n}, payload, key, hp,
                         PacketNumber::create(PacketNumberSpace::ApplicationData, 800), std::nullopt, wire);
  wire.resize(r.value().packet.size());
  work.resize(wire.size());
  // A short header does not carry the length of its connection ID, so the parser has to be told it
  // is 8 bytes.
  const connection::id::Format format(kDcid);
  const ConnectionInfo info{};
  // The peer's keys open what these sealed: the same secrets both ways.
  auto [peer, peer_hp] = keys(s);
  for (auto _ : st) {
    // Each pass starts again from the sealed bytes, whatever the last one did to work. The copy is
    // part of the timed work.
    std::memcpy(work.data(), wire.data(), wire.size());
    auto d = decode_packet(work, info, format);
    // Header protection comes off before decryption because it hides the packet number that the
    // nonce needs. Given 999, the two-byte value expands to 1000.
    auto u = unprotect(peer_hp, d.value().value, PacketNumber::create(PacketNumberSpace::ApplicationData, 999));
    auto c = decrypt(peer, u.value());
    if (!c) st.SkipWithError("open failed");
    benchmark::DoNotOptimize(c);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kDatagram));
}

// The crypto library's calls alone: scatter seal and open, one block for the
// mask.
class BareProtector final : public quic_bench::Protector {
 public:
  explicit BareProtector(Suite s) : suite_(s) {
    const EVP_AEAD *aead = s == Suite::Aes128Gcm   ? EVP_aead_aes_128_gcm()
                           : s == Suite::Aes256Gcm ? EVP_aead_aes_256_gcm()
                                                   : EVP_aead_chacha20_poly1305();
    // The key material is fixed bytes and no secret is derived. AES-128 uses only the first 16
    // bytes of the 32-byte arrays.
    std::memset(k_, 0x42, 32);
    std::memset(hpk_, 0x24, 32);
    std::memset(iv_, 0x11, 12);
    ctx_ = EVP_AEAD_CTX_new(aead, k_, s == Suite::Aes128Gcm ? 16 : 32, 16);
    AES_set_encrypt_key(hpk_, s == Suite::Aes128Gcm ? 128 : 256, &aes_);
  }
  ~BareProtector() override { EVP_AEAD_CTX_free(ctx_); }
  // The packet is sealed in place: h header bytes, then len payload bytes, then room for a 16-byte
  // tag. The header is authenticated in clear form, and the mask follows because its sample is
  // taken from the ciphertext.
  void seal(uint64_t pn, uint8_t *p, size_t h, size_t pnl, size_t len) override {
    uint8_t nonce[12];
    quic_bench::packet_nonce(iv_, pn, nonce);
    size_t tag_len = 0;
    // The scatter call takes a separate tag address. With h = 11 and len = 1173 the tag fills
    // bytes 1184 to 1199.
    EVP_AEAD_CTX_seal_scatter(ctx_, p + h, p + h + len, &tag_len, 16, nonce, 12, p + h, len, nullptr, 0, p, h);
    mask(p, h - pnl, pnl);
  }
  // Undoes seal in reverse: the header must be unmasked first, since its clear form is what was
  // authenticated. Here len includes the tag, unlike in seal.
  bool open(uint64_t pn, uint8_t *p, size_t h, size_t pnl, size_t len) override {
    mask(p, h - pnl, pnl);
    uint8_t nonce[12];
    quic_bench::packet_nonce(iv_, pn, nonce);
    size_t out_len = 0;
    return EVP_AEAD_CTX_open(ctx_, p + h, &out_len, len, nonce, 12, p + h, len, p, h) == 1;
  }

 private:
  void mask(uint8_t *p, size_t pn_off, size_t pnl) {
    uint8_t m[16];
    // QUIC places the sample as if the packet number were 4 bytes long, whatever its real length.
    // With the number at offset 9 the sample is bytes 13 to 28, inside the ciphertext that starts
    // at 11.
    const uint8_t *sample = p + pn_off + 4;
    if (suite_ == Suite::ChaCha20Poly1305) {
      // The sample's first 4 bytes are the block counter and the other 12 the nonce. Encrypting
      // five zero bytes gives the bare keystream, which is the mask.
      uint32_t ctr;
      std::memcpy(&ctr, sample, 4);
      std::memset(m, 0, 5);
      CRYPTO_chacha_20(m, m, 5, hpk_, sample + 4, ctr);
    } else {
      AES_encrypt(sample, m, &aes_);
    }
    quic_bench::apply_mask(m, p, pn_off, pnl);
  }
  Suite suite_;
  uint8_t k_[32], hpk_[32], iv_[12];
  EVP_AEAD_CTX *ctx_;
  AES_KEY aes_;
};

// The same steps through the library's crypto seam (packet keys and header
// keys), without the packet writer and reader around them.
class SeamProtector final : public quic_bench::Protector {
 public:
  // Both members come from the same secrets, so opener_ can open what sealer_ sealed.
  explicit SeamProtector(Suite s) : sealer_(keys(s)), opener_(keys(s)) {}
  void seal(uint64_t pn, uint8_t *p, size_t h, size_t pnl, size_t len) override {
    std::span<uint8_t> b(p, h + len + 16);
    // The span is split into header, payload and tag without copying. The interface returns
    // nothing from seal, so a failure stops the program.
    if (!sealer_.first.encrypt(pn, b.first(h), b.subspan(h, len), {}, b.subspan(h + len))) panic("seal failed");
    auto m = sealer_.second.sealing_header_protection_mask(b.subspan(h - pnl + 4, 16));
    quic_bench::apply_mask(m.data(), p, h - pnl, pnl);
  }
  bool open(uint64_t pn, uint8_t *p, size_t h, size_t pnl, size_t len) override {
    // len already includes the tag here, so nothing is added to it.
    std::span<uint8_t> b(p, h + len);
    auto m = opener_.second.opening_header_protection_mask(b.subspan(h - pnl + 4, 16));
    quic_bench::apply_mask(m.data(), p, h - pnl, pnl);
    return opener_.first.decrypt(pn, b.first(h), b.subspan(h)).is_ok();
  }

 private:
  // In each pair, first protects the payload and second the header.
  std::pair<crypto::KeyPair, crypto::HeaderKeyPair> sealer_, opener_;
};

// The common driver for every Protector, so these variants differ only in their seal call. It
// writes the header and plaintext by hand, without the packet writer.
void reference_seal(benchmark::State &st, std::unique_ptr<quic_bench::Protector> p) {
  std::vector<uint8_t> buf(kDatagram);
  uint64_t pn = 1000;
  for (auto _ : st) {
    // Sealing masks the first byte and the packet number and encrypts the payload in place, so the
    // whole packet is written afresh on each pass. The low bits of 0x41 announce a two-byte packet
    // number.
    buf[0] = 0x41;
    std::memcpy(buf.data() + 1, kDcidBytes, kDcid);
    // The low 16 bits go in big-endian order right after the connection ID: 1000 becomes 0x03,
    // 0xe8.
    buf[9] = static_cast<uint8_t>(pn >> 8);
    buf[10] = static_cast<uint8_t>(pn);
    std::memcpy(buf.data() + kHeader, plaintext().data(), kPlain);
    p->seal(pn, buf.data(), kHeader, 2, kPlain);
    benchmark::DoNotOptimize(buf.data());
    ++pn;
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kDatagram));
}

// One packet is sealed before the loop and opened again and again. Its number bytes stay zero,
// which works because the number for the nonce is passed as an argument and both sides
// authenticate the same header.
void reference_open(benchmark::State &st, std::unique_ptr<quic_bench::Protector> p) {
  std::vector<uint8_t> wire(kDatagram), work(kDatagram);
  wire[0] = 0x41;
  std::memcpy(wire.data() + 1, kDcidBytes, kDcid);
  std::memcpy(wire.data() + kHeader, plaintext().data(), kPlain);
  p->seal(1000, wire.data(), kHeader, 2, kPlain);
  for (auto _ : st) {
    std::memcpy(work.data(), wire.data(), kDatagram);
    // The length passed for opening counts the tag, 1173 + 16 = 1189.
    if (!p->open(1000, work.data(), kHeader, 2, kPlain + 16)) st.SkipWithError("open failed");
    benchmark::DoNotOptimize(work.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kDatagram));
}

void BM_Bare_Seal(benchmark::State &st, Suite s) { reference_seal(st, std::make_unique<BareProtector>(s)); }
void BM_Bare_Open(benchmark::State &st, Suite s) { reference_open(st, std::make_unique<BareProtector>(s)); }
void BM_Seam_Seal(benchmark::State &st, Suite s) { reference_seal(st, std::make_unique<SeamProtector>(s)); }
void BM_Seam_Open(benchmark::State &st, Suite s) { reference_open(st, std::make_unique<SeamProtector>(s)); }
void BM_OpenSsl_Seal(benchmark::State &st, Suite s) { reference_seal(st, quic_bench::openssl_protector(s)); }
void BM_OpenSsl_Open(benchmark::State &st, Suite s) { reference_open(st, quic_bench::openssl_protector(s)); }
void BM_GnuTls_Seal(benchmark::State &st, Suite s) { reference_seal(st, quic_bench::gnutls_protector(s)); }
void BM_GnuTls_Open(benchmark::State &st, Suite s) { reference_open(st, quic_bench::gnutls_protector(s)); }

// Registers a benchmark once for each suite. The last line has no semicolon because the place of
// use supplies it.
#define SUITES(fn)                                                    \
  BENCHMARK_CAPTURE(fn, AES_128_GCM, Suite::Aes128Gcm);               \
  BENCHMARK_CAPTURE(fn, AES_256_GCM, Suite::Aes256Gcm);               \
  BENCHMARK_CAPTURE(fn, CHACHA20_POLY1305, Suite::ChaCha20Poly1305)

SUITES(BM_Ours_Seal);
SUITES(BM_Bare_Seal);
SUITES(BM_Seam_Seal);
SUITES(BM_OpenSsl_Seal);
SUITES(BM_GnuTls_Seal);
SUITES(BM_Ours_Open);
SUITES(BM_Bare_Open);
SUITES(BM_Seam_Open);
SUITES(BM_OpenSsl_Open);
SUITES(BM_GnuTls_Open);

}  // namespace
