/* CBB, the byte-string builder through which every encoder writes, and CBS,
 * the read cursor through which every decoder reads: fixed-width integers,
 * length-prefixed sub-ranges and DER elements. A failed builder stays failed.
 * Results are 1 for success and 0 for failure unless noted. */
#ifndef QUZLC_BYTESTRING_H
#define QUZLC_BYTESTRING_H

#include <time.h>

#include <quzlc/base.h>

QUZLC_BEGIN_DECLS

/* ASN.1 tag values: class in bits 31..30, constructed in bit 29, number in
 * bits 28..0. */
typedef uint32_t CBS_ASN1_TAG;
/* Lifts the class and constructed bits of a DER identifier octet to bits 31 to 29, leaving room
   below for tag numbers too large for the octet's own five bits. A tag value is therefore not the
   wire octet: SEQUENCE is 0x20000010 here but 0x30 in DER. */
#define CBS_ASN1_TAG_SHIFT 24
#define CBS_ASN1_CONSTRUCTED (0x20u << CBS_ASN1_TAG_SHIFT)
#define CBS_ASN1_UNIVERSAL (0u << CBS_ASN1_TAG_SHIFT)
#define CBS_ASN1_APPLICATION (0x40u << CBS_ASN1_TAG_SHIFT)
/* Class, constructed bit and number are combined with OR: a constructed [0] is 0x80000000 |
   0x20000000 | 0 = 0xa0000000. */
#define CBS_ASN1_CONTEXT_SPECIFIC (0x80u << CBS_ASN1_TAG_SHIFT)
#define CBS_ASN1_PRIVATE (0xc0u << CBS_ASN1_TAG_SHIFT)
#define CBS_ASN1_CLASS_MASK (0xc0u << CBS_ASN1_TAG_SHIFT)
/* 5 + 24 = 29, so the mask is 0x1fffffff: it keeps the number and drops the constructed bit
   together with the class. */
#define CBS_ASN1_TAG_NUMBER_MASK ((1u << (5 + CBS_ASN1_TAG_SHIFT)) - 1)

/* The universal class is zero, so these bare numbers are complete tag values for primitive
   elements. */
#define CBS_ASN1_BOOLEAN 0x1u
#define CBS_ASN1_INTEGER 0x2u
#define CBS_ASN1_BITSTRING 0x3u
#define CBS_ASN1_OCTETSTRING 0x4u
#define CBS_ASN1_NULL 0x5u
#define CBS_ASN1_OBJECT 0x6u
#define CBS_ASN1_ENUMERATED 0xau
#define CBS_ASN1_UTF8STRING 0xcu
/* The constructed bit is part of the value, so a comparison with plain 0x10 does not match a
   sequence. */
#define CBS_ASN1_SEQUENCE (0x10u | CBS_ASN1_CONSTRUCTED)
#define CBS_ASN1_SET (0x11u | CBS_ASN1_CONSTRUCTED)
#define CBS_ASN1_PRINTABLESTRING 0x13u
#define CBS_ASN1_T61STRING 0x14u
#define CBS_ASN1_IA5STRING 0x16u
#define CBS_ASN1_UTCTIME 0x17u
#define CBS_ASN1_GENERALIZEDTIME 0x18u
#define CBS_ASN1_UNIVERSALSTRING 0x1cu
#define CBS_ASN1_BMPSTRING 0x1eu

/* The read cursor: a borrowed range; reading advances data and shrinks len. */
struct cbs_st {
  /* The bytes are not owned, so they must outlive any cursor over them. Copying the record copies
     only the position, which lets a caller keep a place to return to. */
  const uint8_t *data;
  size_t len;
};

/* The buffer record owned by a top-level builder. */
struct cbb_buffer_st {
  uint8_t *buf;
  size_t len;
  size_t cap;
  unsigned can_resize : 1;
  unsigned error : 1;
};

/* A child builder: a pending length prefix in its top-level builder's buffer. */
struct cbb_child_st {
  /* Points at the record embedded in the top-level CBB, so that CBB must stay at its address while
     a child is open; a copy of it would not be the one the child refers to. */
  struct cbb_buffer_st *base;
  /* An index rather than a pointer, so it stays valid when growing the buffer moves buf. */
  size_t offset;
  uint8_t pending_len_len;
  /* A DER length has no fixed width, unlike the other prefixes: 127 content bytes take the single
     octet 7f, but 200 take 81 c8. The final size of the prefix is known only once the contents are
     complete. */
  unsigned pending_is_asn1 : 1;
};

/* is_child tells which arm of the union is live: a top-level builder holds the buffer record
   itself, a child only a reference into it. Reading the other arm would misinterpret the same
   storage. */
struct cbb_st {
  CBB *child;
  char is_child;
  union {
    struct cbb_buffer_st base;
    struct cbb_child_st child;
  } u;
};

/* Builder. */
QUZLC_EXPORT void CBB_zero(CBB *cbb);
QUZLC_EXPORT int CBB_init(CBB *cbb, size_t initial_capacity);
QUZLC_EXPORT int CBB_init_fixed(CBB *cbb, uint8_t *buf, size_t len);
QUZLC_EXPORT void CBB_cleanup(CBB *cbb);
QUZLC_EXPORT int CBB_finish(CBB *cbb, uint8_t **out_data, size_t *out_len);
QUZLC_EXPORT int CBB_finish_i2d(CBB *cbb, uint8_t **outp);
QUZLC_EXPORT const uint8_t *CBB_data(const CBB *cbb);
QUZLC_EXPORT size_t CBB_len(const CBB *cbb);
QUZLC_EXPORT int CBB_flush(CBB *cbb);
QUZLC_EXPORT void CBB_discard_child(CBB *cbb);
QUZLC_EXPORT int CBB_add_space(CBB *cbb, uint8_t **out_data, size_t len);
QUZLC_EXPORT int CBB_add_bytes(CBB *cbb, const uint8_t *data, size_t len);
QUZLC_EXPORT int CBB_add_zeros(CBB *cbb, size_t len);
QUZLC_EXPORT int CBB_reserve(CBB *cbb, uint8_t **out_data, size_t len);
QUZLC_EXPORT int CBB_did_write(CBB *cbb, size_t len);
QUZLC_EXPORT int CBB_add_u8(CBB *cbb, uint8_t value);
QUZLC_EXPORT int CBB_add_u16(CBB *cbb, uint16_t value);
QUZLC_EXPORT int CBB_add_u16le(CBB *cbb, uint16_t value);
/* Three bytes hold at most 0xffffff, although the parameter has 32 bits. */
QUZLC_EXPORT int CBB_add_u24(CBB *cbb, uint32_t value);
QUZLC_EXPORT int CBB_add_u32(CBB *cbb, uint32_t value);
QUZLC_EXPORT int CBB_add_u32le(CBB *cbb, uint32_t value);
QUZLC_EXPORT int CBB_add_u64(CBB *cbb, uint64_t value);
QUZLC_EXPORT int CBB_add_u64le(CBB *cbb, uint64_t value);
QUZLC_EXPORT int CBB_add_u8_length_prefixed(CBB *cbb, CBB *out_contents);
QUZLC_EXPORT int CBB_add_u16_length_prefixed(CBB *cbb, CBB *out_contents);
QUZLC_EXPORT int CBB_add_u24_length_prefixed(CBB *cbb, CBB *out_contents);
QUZLC_EXPORT int CBB_add_asn1(CBB *cbb, CBB *out_contents, CBS_ASN1_TAG tag);
/* DER integers are signed, so a value with its top bit set needs a leading zero octet: 127 is 02
   01 7f, 128 is 02 02 00 80. */
QUZLC_EXPORT int CBB_add_asn1_uint64(CBB *cbb, uint64_t value);
QUZLC_EXPORT int CBB_add_asn1_uint64_with_tag(CBB *cbb, uint64_t value, CBS_ASN1_TAG tag);
QUZLC_EXPORT int CBB_add_asn1_int64(CBB *cbb, int64_t value);
QUZLC_EXPORT int CBB_add_asn1_int64_with_tag(CBB *cbb, int64_t value, CBS_ASN1_TAG tag);
QUZLC_EXPORT int CBB_add_asn1_octet_string(CBB *cbb, const uint8_t *data, size_t data_len);
QUZLC_EXPORT int CBB_add_asn1_bool(CBB *cbb, int value);
/* In DER the first two arcs share one number and the rest are base 128: 1.2.840 becomes 2a 86 48,
   since 40 * 1 + 2 = 42 and 840 = 6 * 128 + 72. */
QUZLC_EXPORT int CBB_add_asn1_oid_from_text(CBB *cbb, const char *text, size_t len);
/* DER orders the elements of a SET OF by their encoded bytes, so the order of insertion need not
   survive. */
QUZLC_EXPORT int CBB_flush_asn1_set_of(CBB *cbb);

/* Parser. */
QUZLC_EXPORT void CBS_init(CBS *cbs, const uint8_t *data, size_t len);
QUZLC_EXPORT int CBS_skip(CBS *cbs, size_t len);
QUZLC_EXPORT const uint8_t *CBS_data(const CBS *cbs);
QUZLC_EXPORT size_t CBS_len(const CBS *cbs);
QUZLC_EXPORT int CBS_stow(const CBS *cbs, uint8_t **out_ptr, size_t *out_len);
QUZLC_EXPORT int CBS_strdup(const CBS *cbs, char **out_ptr);
/* Matters before CBS_strdup: a C string ends at its first zero byte, so text with an embedded zero
   would look shorter than the range. */
QUZLC_EXPORT int CBS_contains_zero_byte(const CBS *cbs);
QUZLC_EXPORT int CBS_mem_equal(const CBS *cbs, const uint8_t *data, size_t len);
QUZLC_EXPORT int CBS_get_u8(CBS *cbs, uint8_t *out);
QUZLC_EXPORT int CBS_get_u16(CBS *cbs, uint16_t *out);
QUZLC_EXPORT int CBS_get_u16le(CBS *cbs, uint16_t *out);
QUZLC_EXPORT int CBS_get_u24(CBS *cbs, uint32_t *out);
QUZLC_EXPORT int CBS_get_u32(CBS *cbs, uint32_t *out);
QUZLC_EXPORT int CBS_get_u32le(CBS *cbs, uint32_t *out);
QUZLC_EXPORT int CBS_get_u64(CBS *cbs, uint64_t *out);
QUZLC_EXPORT int CBS_get_u64le(CBS *cbs, uint64_t *out);
QUZLC_EXPORT int CBS_get_last_u8(CBS *cbs, uint8_t *out);
QUZLC_EXPORT int CBS_get_bytes(CBS *cbs, CBS *out, size_t len);
QUZLC_EXPORT int CBS_copy_bytes(CBS *cbs, uint8_t *out, size_t len);
QUZLC_EXPORT int CBS_get_u8_length_prefixed(CBS *cbs, CBS *out);
QUZLC_EXPORT int CBS_get_u16_length_prefixed(CBS *cbs, CBS *out);
QUZLC_EXPORT int CBS_get_u24_length_prefixed(CBS *cbs, CBS *out);
QUZLC_EXPORT int CBS_get_until_first(CBS *cbs, CBS *out, uint8_t c);
QUZLC_EXPORT int CBS_get_u64_decimal(CBS *cbs, uint64_t *out);

QUZLC_EXPORT int CBS_get_any_asn1_element(CBS *cbs, CBS *out, CBS_ASN1_TAG *out_tag,
                                          size_t *out_header_len);
/* BER also permits an indefinite length, 80, closed by 00 00, which DER forbids; hence the two
   extra outputs. */
QUZLC_EXPORT int CBS_get_any_ber_asn1_element(CBS *cbs, CBS *out, CBS_ASN1_TAG *out_tag,
                                              size_t *out_header_len, int *out_ber_found,
                                              int *out_indefinite);
QUZLC_EXPORT int CBS_get_any_asn1(CBS *cbs, CBS *out, CBS_ASN1_TAG *out_tag);
QUZLC_EXPORT int CBS_get_asn1(CBS *cbs, CBS *out, CBS_ASN1_TAG tag_value);
QUZLC_EXPORT int CBS_get_asn1_element(CBS *cbs, CBS *out, CBS_ASN1_TAG tag_value);
QUZLC_EXPORT int CBS_peek_asn1_tag(const CBS *cbs, CBS_ASN1_TAG tag_value);
QUZLC_EXPORT int CBS_get_optional_asn1(CBS *cbs, CBS *out, int *out_present, CBS_ASN1_TAG tag);
QUZLC_EXPORT int CBS_get_optional_asn1_octet_string(CBS *cbs, CBS *out, int *out_present,
                                                    CBS_ASN1_TAG tag);
QUZLC_EXPORT int CBS_get_optional_asn1_uint64(CBS *cbs, uint64_t *out, CBS_ASN1_TAG tag,
                                              uint64_t default_value);
QUZLC_EXPORT int CBS_get_optional_asn1_int64(CBS *cbs, int64_t *out, CBS_ASN1_TAG tag,
                                             int64_t default_value);
QUZLC_EXPORT int CBS_get_optional_asn1_bool(CBS *cbs, int *out, CBS_ASN1_TAG tag,
                                            int default_value);
QUZLC_EXPORT int CBS_get_asn1_uint64(CBS *cbs, uint64_t *out);
QUZLC_EXPORT int CBS_get_asn1_int64(CBS *cbs, int64_t *out);
QUZLC_EXPORT int CBS_get_asn1_bool(CBS *cbs, int *out);
QUZLC_EXPORT int CBS_is_valid_asn1_integer(const CBS *cbs, int *out_is_negative);
/* The sign is the top bit of the first content octet: 00 80 is 128, while 80 alone is -128. */
QUZLC_EXPORT int CBS_is_unsigned_asn1_integer(const CBS *cbs);
QUZLC_EXPORT int CBS_is_valid_asn1_bitstring(const CBS *cbs);
/* Bit 0 is the most significant bit of the first octet after the unused-bits count: contents 07 80
   have bit 0 set. */
QUZLC_EXPORT int CBS_asn1_bitstring_has_bit(const CBS *cbs, unsigned bit);
QUZLC_EXPORT int CBS_is_valid_asn1_oid(const CBS *cbs);
/* A new text (free with ZIDUVUD_free), or null. */
QUZLC_EXPORT char *CBS_asn1_oid_to_text(const CBS *cbs);
/* struct tm counts years from 1900 and months from 0, so May 2024 is tm_year 124 and tm_mon 4. */
QUZLC_EXPORT int CBS_parse_generalized_time(const CBS *cbs, struct tm *out_tm,
                                            int allow_timezone_offset);
QUZLC_EXPORT int CBS_parse_utc_time(const CBS *cbs, struct tm *out_tm, int allow_timezone_offset);

QUZLC_END_DECLS

#endif /* QUZLC_BYTESTRING_H */
