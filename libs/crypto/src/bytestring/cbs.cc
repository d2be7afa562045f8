// The byte-string parser: a read cursor over a borrowed range with strict DER
// rules, a BER entry point with exactly two relaxations, and the checks and
// conversions of INTEGER, BOOLEAN, BIT STRING, OBJECT IDENTIFIER and the two
// certificate time forms.
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <quzlc/bytestring.h>
#include <quzlc/mem.h>
#include <quzlc/posix_time.h>

#include "bytestring/internal.h"
#include "core/internal.h"

namespace {

// Takes n bytes off the front and returns a pointer into the borrowed range, so the bytes live
// only as long as the caller's buffer. The length is compared before the pointer moves, so a short
// range fails with the cursor unmoved. n == 0 succeeds even on an empty range, and the pointer may
// then be null.
bool cbs_get(CBS *cbs, const uint8_t **p, size_t n) {
  if (cbs->len < n) return false;
  *p = cbs->data;
  cbs->data += n;
  cbs->len -= n;
  return true;
}

// Big-endian read: 01 02 gives 0x0102. A len above 8 would push the first bytes out of result
// unnoticed; the callers here pass 1 to 8.
bool cbs_get_u(CBS *cbs, uint64_t *out, size_t len) {
  const uint8_t *data;
  if (!cbs_get(cbs, &data, len)) return false;
  uint64_t result = 0;
  for (size_t i = 0; i < len; i++) result = (result << 8) | data[i];
  *out = result;
  return true;
}

bool cbs_get_u_le(CBS *cbs, uint64_t *out, size_t len) {
  const uint8_t *data;
  if (!cbs_get(cbs, &data, len)) return false;
  uint64_t result = 0;
  // Runs from the last byte to the first, so the byte at index 0 ends up lowest: 01 02 gives
  // 0x0201. Testing before decrementing lets the unsigned index stop at zero.
  for (size_t i = len; i-- > 0;) result = (result << 8) | data[i];
  *out = result;
  return true;
}

// The prefix is consumed before the body is checked: if fewer bytes follow than it announces, the
// call fails with cbs already past the prefix. A caller that wants to try again must work on a
// copy.
bool cbs_get_length_prefixed(CBS *cbs, CBS *out, size_t len_len) {
  uint64_t len;
  if (!cbs_get_u(cbs, &len, len_len)) return false;
  return CBS_get_bytes(cbs, out, static_cast<size_t>(len));
}

bool parse_asn1_tag(CBS *cbs, CBS_ASN1_TAG *out) {
  uint8_t tag_byte;
  if (!CBS_get_u8(cbs, &tag_byte)) return false;
  // Class and constructed bits move to the top of the tag word, leaving room below for numbers
  // wider than five bits. Octet 0x30 gives 0x20 << CBS_ASN1_TAG_SHIFT here and number 0x10 on the
  // next line.
  CBS_ASN1_TAG tag = static_cast<CBS_ASN1_TAG>(tag_byte & 0xe0) << CBS_ASN1_TAG_SHIFT;
  CBS_ASN1_TAG tag_number = tag_byte & 0x1f;
  // All five number bits set means the number follows in base 128: bf 81 00 carries number 128,
  // while 1f 1e is refused because 30 fits in the first octet.
  if (tag_number == 0x1f) {
    uint64_t v;
    // Small numbers must use the one-octet form, in both modes.
    if (!quzlc::parse_base128_integer(cbs, &v) || v < 0x1f || v > CBS_ASN1_TAG_NUMBER_MASK)
      return false;
    tag_number = static_cast<CBS_ASN1_TAG>(v);
  }
  tag |= tag_number;
  // Universal tag 0 is reserved for the end-of-contents marker.
  if ((tag & ~CBS_ASN1_CONSTRUCTED) == 0) return false;
  *out = tag;
  return true;
}

// Header parsing runs on a copy, and cbs moves only through CBS_get_bytes, so a failure leaves it
// where it was. out receives header and contents together; out_header_len tells the caller how
// much to skip to reach the contents.
bool cbs_get_any_asn1_element(CBS *cbs, CBS *out, CBS_ASN1_TAG *out_tag, size_t *out_header_len,
                              int *out_ber_found, int *out_indefinite, bool ber_ok) {
  CBS header = *cbs;
  CBS throwaway;
  if (out == nullptr) out = &throwaway;
  if (ber_ok) {
    // An indefinite-length element and an empty one both come back as a bare header, and only this
    // flag tells them apart, so BER callers must supply it.
    QUZLC_CHECK(out_indefinite != nullptr);
    if (out_ber_found != nullptr) *out_ber_found = 0;
    *out_indefinite = 0;
  } else {
    QUZLC_CHECK(out_ber_found == nullptr && out_indefinite == nullptr);
  }
  bool ber_found = false;

  CBS_ASN1_TAG tag;
  uint8_t length_byte;
  if (!parse_asn1_tag(&header, &tag) || !CBS_get_u8(&header, &length_byte)) return false;
  const size_t header_len = CBS_len(cbs) - CBS_len(&header);

  size_t total_len, full_header_len;
  if ((length_byte & 0x80) == 0) {
    // Short form, where the octet is the length itself: 30 03 has header_len 2 and total_len 5.
    total_len = length_byte + header_len;
    full_header_len = header_len;
  } else {
    // Long form, where the low seven bits count the length octets that follow. 30 82 01 00 has
    // num_bytes 2, len64 256, full_header_len 4 and total_len 260.
    const size_t num_bytes = length_byte & 0x7f;
    if (ber_ok && (tag & CBS_ASN1_CONSTRUCTED) != 0 && num_bytes == 0) {
      // Indefinite length: only the header; the caller reads the contents up
      // to the end-of-contents octets.
      if (!CBS_get_bytes(cbs, out, header_len)) return false;
      if (out_tag != nullptr) *out_tag = tag;
      if (out_header_len != nullptr) *out_header_len = header_len;
      if (out_ber_found != nullptr) *out_ber_found = 1;
      *out_indefinite = 1;
      return true;
    }
    // Zero gets here for an indefinite length in strict mode or on a primitive element. The limit
    // of four octets keeps len64 below 2^32, so the cast to size_t loses nothing even where size_t
    // has 32 bits.
    if (num_bytes == 0 || num_bytes > 4) return false;
    uint64_t len64;
    if (!cbs_get_u(&header, &len64, num_bytes)) return false;
    // Non-minimal long forms: below 128 (short form expected) or with a
    // leading zero octet.
    if (len64 < 128 || (len64 >> ((num_bytes - 1) * 8)) == 0) {
      if (!ber_ok) return false;
      ber_found = true;
    }
    const size_t len = static_cast<size_t>(len64);
    full_header_len = header_len + num_bytes;
    // With a 32-bit size_t, adding the header to a length near 2^32 can wrap to a small total; a
    // sum below len reveals it.
    if (len + full_header_len < len) return false;
    total_len = len + full_header_len;
  }
  // This is also the bounds check on the contents. out_tag and out_header_len are written only
  // after it succeeds.
  if (!CBS_get_bytes(cbs, out, total_len)) return false;
  if (out_tag != nullptr) *out_tag = tag;
  if (out_header_len != nullptr) *out_header_len = full_header_len;
  if (ber_found && out_ber_found != nullptr) *out_ber_found = 1;
  return true;
}

// The element is consumed before its tag is compared, so on a mismatch cbs is already past it.
// Code that only wants to test for a tag must peek first, as CBS_get_optional_asn1 does.
bool cbs_get_asn1(CBS *cbs, CBS *out, CBS_ASN1_TAG tag_value, bool skip_header) {
  size_t header_len;
  CBS_ASN1_TAG tag;
  CBS throwaway;
  if (out == nullptr) out = &throwaway;
  if (!CBS_get_any_asn1_element(cbs, out, &tag, &header_len) || tag != tag_value) return false;
  if (skip_header && !CBS_skip(out, header_len)) return false;
  return true;
}

bool add_decimal(CBB *out, uint64_t v) {
  // UINT64_MAX has 20 digits, so any value fits with its terminator, which strlen then leaves out
  // of the output.
  char buf[24];
  snprintf(buf, sizeof(buf), "%" PRIu64, v);
  return CBB_add_bytes(out, reinterpret_cast<const uint8_t *>(buf), strlen(buf));
}

// Both characters must be digits, so signs and spaces fail. A failure may leave part of the pair
// consumed, which does no harm to parse_rfc5280_time because it reads from a copy.
bool cbs_get_two_digits(CBS *cbs, int *out) {
  uint8_t first, second;
  if (!CBS_get_u8(cbs, &first) || !ZIDUVUD_isdigit(first) || !CBS_get_u8(cbs, &second) ||
      !ZIDUVUD_isdigit(second))
    return false;
  *out = (first - '0') * 10 + (second - '0');
  return true;
}

// The month must already be known to lie in 1 to 12: any value not named here counts as 31 days.
int cbs_days_in_month(int year, int month) {
  if (month == 2) {
    // 2000 is a leap year by the 400 rule; 1900 is divisible by 100 but not by 400, so it is not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
  }
  if (month == 4 || month == 6 || month == 9 || month == 11) return 30;
  return 31;
}

// cbs itself never moves, and the text must be used up exactly. A null out_tm only validates. The
// fields are stored after the format checks, but a failed offset adjustment returns with them
// already written.
bool parse_rfc5280_time(const CBS *cbs, bool is_gentime, bool allow_timezone_offset,
                        struct tm *out_tm) {
  int year, month, day, hour, min, sec, tmp;
  CBS copy = *cbs;
  uint8_t tz;
  if (is_gentime) {
    if (!cbs_get_two_digits(&copy, &tmp)) return false;
    year = tmp * 100;
    if (!cbs_get_two_digits(&copy, &tmp)) return false;
    year += tmp;
  } else {
    if (!cbs_get_two_digits(&copy, &tmp)) return false;
    // The two-digit year turns at 50: 49 is 2049 and 50 is 1950.
    year = tmp < 50 ? 2000 + tmp : 1900 + tmp;
  }
  // The order matters: the day can be checked only once year and month are known to be good.
  // Seconds are mandatory and stop at 59, so a leap second written as 60 is refused.
  if (!cbs_get_two_digits(&copy, &month) || month < 1 || month > 12 ||
      !cbs_get_two_digits(&copy, &day) || day < 1 || day > cbs_days_in_month(year, month) ||
      !cbs_get_two_digits(&copy, &hour) || hour > 23 || !cbs_get_two_digits(&copy, &min) ||
      min > 59 || !cbs_get_two_digits(&copy, &sec) || sec > 59 || !CBS_get_u8(&copy, &tz)) {
    return false;
  }
  int offset_sign = 0;
  switch (tz) {
    case 'Z': break;
    case '+': offset_sign = 1; break;
    case '-': offset_sign = -1; break;
    default: return false;
  }
  // The fields are local time at the given offset from UTC; UTC is the local
  // time minus the offset (12:00+0100 is 11:00Z).
  long offset_seconds = 0;
  if (offset_sign != 0) {
    if (!allow_timezone_offset) return false;
    int offset_hours, offset_minutes;
    if (!cbs_get_two_digits(&copy, &offset_hours) || offset_hours > 23 ||
        !cbs_get_two_digits(&copy, &offset_minutes) || offset_minutes > 59)
      return false;
    offset_seconds = offset_sign * (offset_hours * 3600 + offset_minutes * 60);
  }
  if (CBS_len(&copy) != 0) return false;
  if (out_tm != nullptr) {
    out_tm->tm_year = year - 1900;
    out_tm->tm_mon = month - 1;
    out_tm->tm_mday = day;
    out_tm->tm_hour = hour;
    out_tm->tm_min = min;
    out_tm->tm_sec = sec;
    // The shift can cross a day, month or year boundary: 00:30 at +0100 is 23:30Z on the day
    // before. Changing tm_hour alone would not be enough.
    if (offset_seconds != 0 && !ZIDUVUD_gmtime_adj(out_tm, 0, -offset_seconds)) return false;
  }
  return true;
}

}  // namespace

namespace quzlc {

// 86 48 reads as (6 << 7) | 0x48 = 840. On failure the octets read so far stay consumed, and out
// is not written.
bool parse_base128_integer(CBS *cbs, uint64_t *out) {
  uint64_t v = 0;
  uint8_t b;
  do {
    if (!CBS_get_u8(cbs, &b)) return false;
    if ((v >> (64 - 7)) != 0) return false;  // would overflow 64 bits
    // v can be 0 only at the first octet, because a continuing octet with no value bits is refused
    // right here. Later 0x80 groups are ordinary zero digits.
    if (v == 0 && b == 0x80) return false;   // leading empty group
    v = (v << 7) | (b & 0x7f);
  } while (b & 0x80);
  *out = v;
  return true;
}

}  // namespace quzlc

extern "C" {

void CBS_init(CBS *cbs, const uint8_t *data, size_t len) {
  cbs->data = data;
  cbs->len = len;
}

int CBS_skip(CBS *cbs, size_t len) {
  const uint8_t *dummy;
  return cbs_get(cbs, &dummy, len);
}

const uint8_t *CBS_data(const CBS *cbs) { return cbs->data; }
size_t CBS_len(const CBS *cbs) { return cbs->len; }

// The old *out_ptr is freed first, so it must be null or a pointer that ZIDUVUD_free accepts. An
// empty range succeeds with a null pointer and length 0, so only the return value tells it from a
// failed allocation.
int CBS_stow(const CBS *cbs, uint8_t **out_ptr, size_t *out_len) {
  ZIDUVUD_free(*out_ptr);
  *out_ptr = nullptr;
  *out_len = 0;
  if (cbs->len == 0) return 1;
  *out_ptr = static_cast<uint8_t *>(ZIDUVUD_memdup(cbs->data, cbs->len));
  if (*out_ptr == nullptr) return 0;
  *out_len = cbs->len;
  return 1;
}

int CBS_strdup(const CBS *cbs, char **out_ptr) {
  // The previous string is released, so *out_ptr must be initialised before the first call. A C
  // string ends at its first zero byte; call CBS_contains_zero_byte beforehand where truncation
  // would matter.
  if (*out_ptr != nullptr) ZIDUVUD_free(*out_ptr);
  // An empty range may have no data pointer at all.
  const char *data = cbs->len == 0 ? "" : reinterpret_cast<const char *>(cbs->data);
  *out_ptr = ZIDUVUD_strndup(data, cbs->len);
  return *out_ptr != nullptr;
}

int CBS_contains_zero_byte(const CBS *cbs) {
  // The length is tested first because memchr must not be given a null pointer, which an empty
  // range may hold.
  return cbs->len != 0 && memchr(cbs->data, 0, cbs->len) != nullptr;
}

int CBS_mem_equal(const CBS *cbs, const uint8_t *data, size_t len) {
  if (len != cbs->len) return 0;
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so only a length mismatch shows
  // up in timing.
  return CRYPTO_memcmp(cbs->data, data, len) == 0;
}

int CBS_get_u8(CBS *cbs, uint8_t *out) {
  const uint8_t *v;
  if (!cbs_get(cbs, &v, 1)) return 0;
  *out = *v;
  return 1;
}

// Each generated reader goes through 64 bits and then narrows. The cast loses nothing because no
// type is smaller than its len; 24 bits go into a uint32_t. A failed read leaves *out alone.
#define QUZLC_CBS_GET(name, type, len, reader)   \
  int name(CBS *cbs, type *out) {                \
    uint64_t v;                                  \
    if (!reader(cbs, &v, len)) return 0;         \
    *out = static_cast<type>(v);                 \
    return 1;                                    \
  }
QUZLC_CBS_GET(CBS_get_u16, uint16_t, 2, cbs_get_u)
QUZLC_CBS_GET(CBS_get_u16le, uint16_t, 2, cbs_get_u_le)
QUZLC_CBS_GET(CBS_get_u24, uint32_t, 3, cbs_get_u)
QUZLC_CBS_GET(CBS_get_u32, uint32_t, 4, cbs_get_u)
QUZLC_CBS_GET(CBS_get_u32le, uint32_t, 4, cbs_get_u_le)
QUZLC_CBS_GET(CBS_get_u64, uint64_t, 8, cbs_get_u)
QUZLC_CBS_GET(CBS_get_u64le, uint64_t, 8, cbs_get_u_le)
#undef QUZLC_CBS_GET

int CBS_get_last_u8(CBS *cbs, uint8_t *out) {
  if (cbs->len == 0) return 0;
  *out = cbs->data[cbs->len - 1];
  cbs->len--;
  return 1;
}

// out is written after cbs has moved, so both may be the same object, which then becomes the
// sub-range.
int CBS_get_bytes(CBS *cbs, CBS *out, size_t len) {
  const uint8_t *v;
  if (!cbs_get(cbs, &v, len)) return 0;
  CBS_init(out, v, len);
  return 1;
}

int CBS_copy_bytes(CBS *cbs, uint8_t *out, size_t len) {
  const uint8_t *v;
  if (!cbs_get(cbs, &v, len)) return 0;
  // memcpy with a null pointer is undefined even for zero bytes, so an empty copy skips it.
  if (len > 0) memcpy(out, v, len);
  return 1;
}

int CBS_get_u8_length_prefixed(CBS *cbs, CBS *out) { return cbs_get_length_prefixed(cbs, out, 1); }
int CBS_get_u16_length_prefixed(CBS *cbs, CBS *out) { return cbs_get_length_prefixed(cbs, out, 2); }
int CBS_get_u24_length_prefixed(CBS *cbs, CBS *out) { return cbs_get_length_prefixed(cbs, out, 3); }

// out gets the bytes before c, possibly none, and c itself stays as the next byte in cbs. Without
// a match the call fails and nothing moves.
int CBS_get_until_first(CBS *cbs, CBS *out, uint8_t c) {
  if (cbs->len == 0) return 0;
  const auto *split = static_cast<const uint8_t *>(memchr(cbs->data, c, cbs->len));
  if (split == nullptr) return 0;
  return CBS_get_bytes(cbs, out, static_cast<size_t>(split - cbs->data));
}

// Stops at the first non-digit, which stays in cbs. "0" gives 0, but "07" fails since v is still 0
// when the 7 arrives. On failure the digits already read stay consumed.
int CBS_get_u64_decimal(CBS *cbs, uint64_t *out) {
  uint64_t v = 0;
  bool seen_digit = false;
  while (cbs->len != 0 && ZIDUVUD_isdigit(cbs->data[0])) {
    // Forbid leading zeros.
    if (seen_digit && v == 0) return 0;
    const uint8_t c = cbs->data[0];
    CBS_skip(cbs, 1);
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // The first test guards the multiplication, the second the addition. At v =
    // 1844674407370955161 a last digit of 5 gives exactly UINT64_MAX, and 6 is refused.
    if (v > UINT64_MAX / 10 || v * 10 > UINT64_MAX - digit) return 0;
    v = v * 10 + digit;
    seen_digit = true;
  }
  *out = v;
  return seen_digit;
}

int CBS_get_any_asn1_element(CBS *cbs, CBS *out, CBS_ASN1_TAG *out_tag, size_t *out_header_len) {
  return cbs_get_any_asn1_element(cbs, out, out_tag, out_header_len, nullptr, nullptr, false);
}

// When *out_indefinite is set, out covers the header alone and cbs stands at the first octet of
// the contents.
int CBS_get_any_ber_asn1_element(CBS *cbs, CBS *out, CBS_ASN1_TAG *out_tag,
                                 size_t *out_header_len, int *out_ber_found,
                                 int *out_indefinite) {
  return cbs_get_any_asn1_element(cbs, out, out_tag, out_header_len, out_ber_found,
                                  out_indefinite, true);
}

int CBS_get_any_asn1(CBS *cbs, CBS *out, CBS_ASN1_TAG *out_tag) {
  size_t header_len;
  if (!CBS_get_any_asn1_element(cbs, out, out_tag, &header_len)) return 0;
  // out must not be null here, unlike in CBS_get_any_asn1_element, because the header is skipped
  // on it.
  return CBS_skip(out, header_len);
}

int CBS_get_asn1(CBS *cbs, CBS *out, CBS_ASN1_TAG tag_value) {
  return cbs_get_asn1(cbs, out, tag_value, true);
}

int CBS_get_asn1_element(CBS *cbs, CBS *out, CBS_ASN1_TAG tag_value) {
  return cbs_get_asn1(cbs, out, tag_value, false);
}

// Only the identifier octets are looked at, so a match does not promise that the length or
// contents are valid. An empty range gives 0.
int CBS_peek_asn1_tag(const CBS *cbs, CBS_ASN1_TAG tag_value) {
  CBS copy = *cbs;
  CBS_ASN1_TAG actual;
  return parse_asn1_tag(&copy, &actual) && actual == tag_value;
}

// Absence is a success: an empty range or another tag leaves cbs and out untouched. A matching tag
// on a malformed element is a failure, not an absence.
int CBS_get_optional_asn1(CBS *cbs, CBS *out, int *out_present, CBS_ASN1_TAG tag) {
  int present = 0;
  if (CBS_peek_asn1_tag(cbs, tag)) {
    if (!CBS_get_asn1(cbs, out, tag)) return 0;
    present = 1;
  }
  if (out_present != nullptr) *out_present = present;
  return 1;
}

int CBS_get_optional_asn1_octet_string(CBS *cbs, CBS *out, int *out_present, CBS_ASN1_TAG tag) {
  QUZLC_CHECK(out != nullptr);
  CBS child;
  int present;
  if (!CBS_get_optional_asn1(cbs, &child, &present, tag)) return 0;
  if (present) {
    // The tagged wrapper must hold one OCTET STRING and nothing after it.
    if (!CBS_get_asn1(&child, out, CBS_ASN1_OCTETSTRING) || CBS_len(&child) != 0) return 0;
  } else {
    CBS_init(out, nullptr, 0);
  }
  if (out_present != nullptr) *out_present = present;
  return 1;
}

extern "C++" {
namespace {
// An optional explicitly tagged element holding exactly one value read by get;
// when the element is absent the value is the default.
template <typename T>
int get_optional_asn1_value(CBS *cbs, T *out, CBS_ASN1_TAG tag, T default_value, int (*get)(CBS *, T *)) {
  CBS child;
  int present;
  if (!CBS_get_optional_asn1(cbs, &child, &present, tag)) return 0;
  if (present) {
    if (!get(&child, out) || CBS_len(&child) != 0) return 0;
  } else {
    *out = default_value;
  }
  return 1;
}
}  // namespace
}

int CBS_get_optional_asn1_uint64(CBS *cbs, uint64_t *out, CBS_ASN1_TAG tag,
                                 uint64_t default_value) {
  return get_optional_asn1_value(cbs, out, tag, default_value, CBS_get_asn1_uint64);
}

int CBS_get_optional_asn1_int64(CBS *cbs, int64_t *out, CBS_ASN1_TAG tag, int64_t default_value) {
  return get_optional_asn1_value(cbs, out, tag, default_value, CBS_get_asn1_int64);
}

int CBS_get_optional_asn1_bool(CBS *cbs, int *out, CBS_ASN1_TAG tag, int default_value) {
  return get_optional_asn1_value(cbs, out, tag, default_value, CBS_get_asn1_bool);
}

int CBS_get_asn1_uint64(CBS *cbs, uint64_t *out) {
  CBS bytes;
  if (!CBS_get_asn1(cbs, &bytes, CBS_ASN1_INTEGER) || !CBS_is_unsigned_asn1_integer(&bytes))
    return 0;
  uint64_t v = 0;
  for (size_t i = 0; i < bytes.len; i++) {
    // A leading 00 that keeps a number positive costs nothing: 00 followed by eight ff octets
    // still has v >> 56 == 0 at the ninth octet and gives UINT64_MAX.
    if ((v >> 56) != 0) return 0;  // too large
    v = (v << 8) | bytes.data[i];
  }
  *out = v;
  return 1;
}

int CBS_get_asn1_int64(CBS *cbs, int64_t *out) {
  int is_negative;
  CBS bytes;
  if (!CBS_get_asn1(cbs, &bytes, CBS_ASN1_INTEGER) ||
      !CBS_is_valid_asn1_integer(&bytes, &is_negative) || bytes.len > 8)
    return 0;
  // Seeding with ones extends the sign: the single octet 80 gives -128. With eight octets the seed
  // is shifted out completely.
  uint64_t v = is_negative ? UINT64_MAX : 0;
  for (size_t i = 0; i < bytes.len; i++) v = (v << 8) | bytes.data[i];
  *out = static_cast<int64_t>(v);
  return 1;
}

int CBS_get_asn1_bool(CBS *cbs, int *out) {
  CBS bytes;
  if (!CBS_get_asn1(cbs, &bytes, CBS_ASN1_BOOLEAN) || bytes.len != 1) return 0;
  const uint8_t value = bytes.data[0];
  // DER allows one encoding per value, so 01 is refused as true.
  if (value != 0 && value != 0xff) return 0;
  *out = value != 0;
  return 1;
}

// cbs holds the contents only, without tag and length. 00 80 is valid because the 00 keeps 128
// positive; 00 7f is not. *out_is_negative is set before the second octet is checked, so it means
// something only on success.
int CBS_is_valid_asn1_integer(const CBS *cbs, int *out_is_negative) {
  CBS copy = *cbs;
  uint8_t first, second;
  if (!CBS_get_u8(&copy, &first)) return 0;  // INTEGER may not be empty
  if (out_is_negative != nullptr) *out_is_negative = (first & 0x80) != 0;
  if (!CBS_get_u8(&copy, &second)) return 1;
  // A redundant sign byte: the first nine bits are all equal.
  if ((first == 0x00 && (second & 0x80) == 0) || (first == 0xff && (second & 0x80) != 0)) return 0;
  return 1;
}

int CBS_is_unsigned_asn1_integer(const CBS *cbs) {
  int is_negative;
  return CBS_is_valid_asn1_integer(cbs, &is_negative) && !is_negative;
}

int CBS_is_valid_asn1_bitstring(const CBS *cbs) {
  CBS in = *cbs;
  uint8_t num_unused_bits;
  if (!CBS_get_u8(&in, &num_unused_bits) || num_unused_bits > 7) return 0;
  // The single octet 00 is the empty bit string. A nonzero count with no byte after it fails
  // below, as there is nothing for the unused bits to belong to.
  if (num_unused_bits == 0) return 1;
  // The unused bits of the last byte must be zero.
  uint8_t last;
  if (!CBS_get_last_u8(&in, &last) || (last & ((1u << num_unused_bits) - 1)) != 0) return 0;
  return 1;
}

int CBS_asn1_bitstring_has_bit(const CBS *cbs, unsigned bit) {
  if (!CBS_is_valid_asn1_bitstring(cbs)) return 0;
  // Bit 0 is the top bit of the first data byte, and the + 1 steps over the unused-bits octet. Bit
  // 9 is found in byte 2 under mask 0x40. Bits past the end read as clear.
  const size_t byte_num = (bit >> 3) + 1;
  const unsigned bit_num = 7 - (bit & 7);
  return byte_num < cbs->len && (cbs->data[byte_num] & (1u << bit_num)) != 0;
}

int CBS_is_valid_asn1_oid(const CBS *cbs) {
  if (cbs->len == 0) return 0;
  CBS copy = *cbs;
  // prev starts at 0 so that the first byte counts as the start of a subidentifier.
  uint8_t v, prev = 0;
  while (CBS_get_u8(&copy, &v)) {
    // A subidentifier starts after a byte with bit 7 clear and must not
    // begin with an empty group.
    if ((prev & 0x80) == 0 && v == 0x80) return 0;
    prev = v;
  }
  // The last byte must end its subidentifier: 2a 86 is cut off and fails.
  return (prev & 0x80) == 0;
}

char *CBS_asn1_oid_to_text(const CBS *cbs) {
  CBB cbb;
  if (!CBB_init(&cbb, 32)) return nullptr;
  CBS copy = *cbs;
  uint64_t v;
  uint8_t *txt;
  size_t txt_len;
  if (!quzlc::parse_base128_integer(&copy, &v)) goto err;
  // The first number packs two arcs as 40 * first + second, and second stays below 40 under arcs 0
  // and 1, so 80 and above belongs to arc 2. 2a is 42 and gives 1.2; 88 37 is 1079 and gives
  // 2.999.
  if (v >= 80) {
    if (!CBB_add_bytes(&cbb, reinterpret_cast<const uint8_t *>("2."), 2) ||
        !add_decimal(&cbb, v - 80))
      goto err;
  } else if (!add_decimal(&cbb, v / 40) || !CBB_add_u8(&cbb, '.') || !add_decimal(&cbb, v % 40)) {
    goto err;
  }
  while (CBS_len(&copy) != 0) {
    if (!quzlc::parse_base128_integer(&copy, &v) || !CBB_add_u8(&cbb, '.') ||
        !add_decimal(&cbb, v))
      goto err;
  }
  // The terminator has to be appended as an ordinary byte before finishing. On success the buffer
  // passes to the caller, who must free it, so CBB_cleanup runs only on the error path.
  if (!CBB_add_u8(&cbb, '\0') || !CBB_finish(&cbb, &txt, &txt_len)) goto err;
  return reinterpret_cast<char *>(txt);

err:
  CBB_cleanup(&cbb);
  return nullptr;
}

int CBS_parse_generalized_time(const CBS *cbs, struct tm *out_tm, int allow_timezone_offset) {
  return parse_rfc5280_time(cbs, true, allow_timezone_offset != 0, out_tm);
}

int CBS_parse_utc_time(const CBS *cbs, struct tm *out_tm, int allow_timezone_offset) {
  return parse_rfc5280_time(cbs, false, allow_timezone_offset != 0, out_tm);
}

}  // extern "C"
