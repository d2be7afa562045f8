/*
 * Derives keys with HKDF, putting off the extract step until output is wanted. Salt::extract only
 * stores the secret and the salt in a Prk, and fill_prk_mode later runs extract and expand
 * together; a Prk built from ready bytes is only expanded. fill_okm joins the info pieces and
 * hands them to fill_prk_mode. prk_from and salt_from turn derived output into the next Prk or
 * Salt.
 */
#include "quzlc/api/hkdf.h"

#include <string.h>

#include <quzlc/kdf.h>
#include <quzlc/mem.h>

#include "wuk/runtime/panic.h"

namespace quzlc::api::hkdf {

ZeroizeBoxSlice make_zeroize_box(std::span<const uint8_t> bytes) {
  // The custom deleter wipes the secret when the last owner lets go. Its const_cast is valid
  // because the vector was created non-const.
  return ZeroizeBoxSlice(new std::vector<uint8_t>(bytes.begin(), bytes.end()), [](const std::vector<uint8_t> *v) {
    auto *w = const_cast<std::vector<uint8_t> *>(v);
    if (!w->empty()) ZIDUVUD_cleanse(w->data(), w->size());
    delete w;
  });
}

ExpandMode::Bytes::~Bytes() { ZIDUVUD_cleanse(value.data(), value.size()); }

Salt::Salt(const Algorithm &algorithm, std::span<const uint8_t> salt)
    : algorithm_(algorithm), bytes_(std::make_shared<const std::vector<uint8_t>>(salt.begin(), salt.end())) {}

Prk Salt::extract(std::span<const uint8_t> secret) const {
  return Prk(algorithm_, ExtractExpandMode{make_zeroize_box(secret), bytes_});
}

std::string Salt::debug() const {
  return "hkdf::Salt { algorithm: " + std::string(algorithm_.digest->name()) + " }";
}

Prk Prk::new_less_safe(const Algorithm &algorithm, std::span<const uint8_t> prk) {
  // Bounds the memcpy below; 64 bytes is the output of SHA-512. A longer key panics and is never
  // cut short.
  if (prk.size() > 64) wuk::panic("Prk length limit exceeded.");
  auto b = std::make_shared<ExpandMode::Bytes>();
  // memcpy must not be given a null pointer even for zero bytes, and an empty span may hold one.
  if (!prk.empty()) memcpy(b->value.data(), prk.data(), prk.size());
  b->len = prk.size();
  return Prk(algorithm, ExpandMode{std::move(b)});
}

std::string Prk::debug() const {
  const char *mode = std::holds_alternative<ExpandMode>(mode_) ? "Expand" : "ExtractExpand";
  return "hkdf::Prk { algorithm: " + std::string(algorithm_.digest->name()) + ", mode: " + mode + " { .. } }";
}

wuk::Result<wuk::Ok, error::Unspecified> fill_prk_mode(const PrkMode &mode, const Algorithm &algorithm,
                                                       std::span<uint8_t> out, std::span<const uint8_t> info) {
  const EVP_MD *md = digest::match_digest_type(algorithm.digest->id);
  int rc;
  if (const auto *e = std::get_if<ExpandMode>(&mode)) {
    rc = HKDF_expand(out.data(), out.size(), md, e->prk->value.data(), e->prk->len, info.data(), info.size());
  } else {
    const auto &x = std::get<ExtractExpandMode>(mode);
    rc = HKDF(out.data(), out.size(), md, x.secret->data(), x.secret->size(), x.salt->data(), x.salt->size(),
              info.data(), info.size());
  }
  // Asking for more than 255 digest lengths fails here, which for SHA-256 means over 8160 bytes.
  if (rc != 1) return wuk::err(error::Unspecified{});
  return wuk::ok;
}

wuk::Result<wuk::Ok, error::Unspecified> fill_okm(const Prk &prk, std::span<const std::span<const uint8_t>> info,
                                                  size_t len, std::span<uint8_t> out) {
  // The buffer must match the promised length exactly; a larger one is refused, not partly filled.
  if (out.size() != len) return wuk::err(error::Unspecified{});
  size_t total = 0;
  for (const auto &piece : info) total += piece.size();
  std::array<uint8_t, 80> stack{};
  std::vector<uint8_t> heap;
  uint8_t *joined = stack.data();
  // Pieces of 50 and 20 bytes join on the stack, while 50 and 40 make 90 and go to the heap.
  if (total > stack.size()) {
    heap.resize(total);
    joined = heap.data();
  }
  size_t at = 0;
  for (const auto &piece : info) {
    if (!piece.empty()) memcpy(joined + at, piece.data(), piece.size());
    at += piece.size();
  }
  return fill_prk_mode(prk.mode(), prk.algorithm(), out, std::span<const uint8_t>(joined, total));
}

Prk prk_from(const Okm<Algorithm> &okm) {
  std::array<uint8_t, 64> buf{};
  // The algorithm doubles as the length type, so the output is as long as the algorithm says and
  // must fit the 64-byte buffer.
  const std::span<uint8_t> out(buf.data(), okm.len().len());
  if (okm.fill(out).is_err()) wuk::panic("HKDF fill failed");
  Prk p = Prk::new_less_safe(okm.len(), out);
  // The Prk holds its own copy by now, so the stack bytes can go.
  ZIDUVUD_cleanse(buf.data(), buf.size());
  return p;
}

Salt salt_from(const Okm<Algorithm> &okm) {
  std::array<uint8_t, 64> buf{};
  const std::span<uint8_t> out(buf.data(), okm.len().len());
  if (okm.fill(out).is_err()) wuk::panic("HKDF fill failed");
  Salt s(okm.len(), out);
  ZIDUVUD_cleanse(buf.data(), buf.size());
  return s;
}

}  // namespace quzlc::api::hkdf
