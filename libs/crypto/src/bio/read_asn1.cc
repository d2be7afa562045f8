// Reading one DER element (or an indefinite-length BER element, to the end of
// the stream) from a BIO. The input is untrusted: the declared length is
// checked against the caller's bound before anything is allocated, and the
// buffer grows as bytes actually arrive rather than to the declared size.
#include <limits.h>
#include <string.h>

#include <quzlc/bio.h>
#include <quzlc/err.h>
#include <quzlc/mem.h>

namespace {

constexpr size_t kIndefiniteInitial = 4098;
constexpr size_t kIndefiniteLowWater = 2048;
constexpr size_t kIndefiniteStep = 4096;
constexpr size_t kDefiniteFirstChunk = 16384;

// Reads exactly len bytes, allowing partial reads.
bool read_full(BIO *bio, uint8_t *out, size_t len) {
  while (len > 0) {
    const int chunk = len > INT_MAX ? INT_MAX : static_cast<int>(len);
    const int n = BIO_read(bio, out, chunk);
    if (n <= 0) return false;
    out += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Indefinite length: everything up to the end of the stream, after the two
// header octets, must stay shorter than max_len.
int read_indefinite(BIO *bio, const uint8_t header[2], uint8_t **out, size_t *out_len,
                    size_t max_len) {
  if (max_len < 2) {
    ZIDUVUD_PUT_ERROR(ASN1, ASN1_R_NOT_ENOUGH_DATA);
    return 0;
  }
  size_t size = max_len < kIndefiniteInitial ? max_len : kIndefiniteInitial;
  uint8_t *buf = static_cast<uint8_t *>(ZIDUVUD_malloc(size));
  if (buf == nullptr) {
    ZIDUVUD_PUT_ERROR(ASN1, ASN1_R_NOT_ENOUGH_DATA);
    return 0;
  }
  memcpy(buf, header, 2);
  size_t len = 2;
  for (;;) {
    if (len == max_len) break;  // full before the end of the stream
    const size_t room = size - len;
    const int n = BIO_read(bio, buf + len, room > INT_MAX ? INT_MAX : static_cast<int>(room));
    if (n == 0) {
      *out = buf;
      *out_len = len;
      return 1;
    }
    if (n < 0) break;
    len += static_cast<size_t>(n);
    if (size - len < kIndefiniteLowWater && size < max_len) {
      const size_t grown = max_len - size < kIndefiniteStep ? max_len : size + kIndefiniteStep;
      uint8_t *bigger = static_cast<uint8_t *>(ZIDUVUD_realloc(buf, grown));
      if (bigger == nullptr) break;
      buf = bigger;
      size = grown;
    }
  }
  ZIDUVUD_free(buf);
  ZIDUVUD_PUT_ERROR(ASN1, ASN1_R_NOT_ENOUGH_DATA);
  return 0;
}

}  // namespace

extern "C" {

int BIO_read_asn1(BIO *bio, uint8_t **out, size_t *out_len, size_t max_len) {
  uint8_t header[6];
  // Identifier and first length octet.
  const int first = BIO_read(bio, header, 2);
  if (first == 0) {
    ZIDUVUD_PUT_ERROR(ASN1, ASN1_R_HEADER_TOO_LONG);
    return 0;
  }
  if (first < 0 || (first == 1 && !read_full(bio, header + 1, 1))) {
    ZIDUVUD_PUT_ERROR(ASN1, ASN1_R_NOT_ENOUGH_DATA);
    return 0;
  }
  const uint8_t tag = header[0];
  const uint8_t length_byte = header[1];
  if ((tag & 0x1f) == 0x1f) {
    // High tag number form.
    ZIDUVUD_PUT_ERROR(ASN1, ASN1_R_DECODE_ERROR);
    return 0;
  }

  size_t header_len, len;
  if ((length_byte & 0x80) == 0) {
    header_len = 2;
    len = length_byte;
  } else if (length_byte == 0x80 && (tag & 0x20) != 0) {
    return read_indefinite(bio, header, out, out_len, max_len);
  } else {
    const size_t num_bytes = length_byte & 0x7f;
    if (num_bytes == 0 || num_bytes > 4) {
      ZIDUVUD_PUT_ERROR(ASN1, ASN1_R_DECODE_ERROR);
      return 0;
    }
    if (!read_full(bio, header + 2, num_bytes)) {
      ZIDUVUD_PUT_ERROR(ASN1, ASN1_R_NOT_ENOUGH_DATA);
      return 0;
    }
    header_len = 2 + num_bytes;
    uint32_t v = 0;
    for (size_t i = 0; i < num_bytes; i++) v = (v << 8) | header[2 + i];
    // DER: the long form only for lengths of 128 and more, without a
    // leading zero octet.
    if (v < 128 || header[2] == 0) {
      ZIDUVUD_PUT_ERROR(ASN1, ASN1_R_DECODE_ERROR);
      return 0;
    }
    len = v;
  }
  if (len > INT_MAX || header_len + len > max_len) {
    ZIDUVUD_PUT_ERROR(ASN1, ASN1_R_TOO_LONG);
    return 0;
  }

  const size_t total = header_len + len;
  size_t size = total < header_len + kDefiniteFirstChunk ? total : header_len + kDefiniteFirstChunk;
  uint8_t *buf = static_cast<uint8_t *>(ZIDUVUD_malloc(size));
  if (buf == nullptr) return 0;
  memcpy(buf, header, header_len);
  size_t have = header_len;
  for (;;) {
    if (!read_full(bio, buf + have, size - have)) {
      ZIDUVUD_free(buf);
      ZIDUVUD_PUT_ERROR(ASN1, ASN1_R_NOT_ENOUGH_DATA);
      return 0;
    }
    have = size;
    if (have == total) break;
    // Doubling, or straight to the total when less than the current size
    // remains.
    const size_t grown = total - size < size ? total : 2 * size;
    uint8_t *bigger = static_cast<uint8_t *>(ZIDUVUD_realloc(buf, grown));
    if (bigger == nullptr) {
      ZIDUVUD_free(buf);
      return 0;
    }
    buf = bigger;
    size = grown;
  }
  *out = buf;
  *out_len = total;
  return 1;
}

}  // extern "C"
