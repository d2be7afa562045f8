// The byte-string builder: a growable or fixed buffer with nested,
// length-prefixed children whose prefix is filled in when they close.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <quzlc/bytestring.h>
#include <quzlc/err.h>
#include <quzlc/mem.h>

#include "bytestring/internal.h"
#include "core/internal.h"

namespace {

// The length, capacity and error flag live in one buffer record that the top-level builder holds
// and its open descendants point to. A child that has been closed, discarded or zeroed by a failed
// open has lost that pointer, so its base comes back null or is refused by the callers' null
// checks.
cbb_buffer_st *cbb_get_base(CBB *cbb) {
  return cbb->is_child ? cbb->u.child.base : &cbb->u.base;
}

// Puts the whole builder into the error state, from which it never recovers.
void cbb_on_error(CBB *cbb) {
  cbb_buffer_st *base = cbb_get_base(cbb);
  if (base != nullptr) base->error = 1;
  // Open children are forgotten as well, so the builder keeps no pointer to a child record on a
  // stack frame that is about to end.
  cbb->child = nullptr;
}

// Makes room for len more bytes; *out (optional) points at them.
bool cbb_buffer_reserve(cbb_buffer_st *base, uint8_t **out, size_t len) {
  if (base == nullptr) return false;
  const size_t newlen = base->len + len;
  // An unsigned sum that wrapped around comes out smaller than the old length.
  if (newlen < base->len) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_OVERFLOW);
    base->error = 1;
    return false;
  }
  if (newlen > base->cap) {
    if (!base->can_resize) {
      ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_OVERFLOW);
      base->error = 1;
      return false;
    }
    // Doubling keeps repeated small appends cheap; the exact size is used when doubling overflows
    // or falls short. With cap 16, len 10 and 40 more bytes, newlen is 50 and the doubled 32 is
    // too small, so the new capacity is 50.
    size_t newcap = base->cap * 2;
    if (newcap < base->cap || newcap < newlen) newcap = newlen;
    auto *newbuf = static_cast<uint8_t *>(ZIDUVUD_realloc(base->buf, newcap));
    if (newbuf == nullptr) {
      base->error = 1;
      return false;
    }
    // The block may have moved, so pointers handed out earlier are stale from here on. When the
    // reallocation fails, base->buf still holds the old block for cleanup to free.
    base->buf = newbuf;
    base->cap = newcap;
  }
  if (out != nullptr) *out = base->buf + base->len;
  return true;
}

// Unlike a plain reserve, this counts the bytes as written at once, so the caller must fill them
// through *out.
bool cbb_buffer_add(cbb_buffer_st *base, uint8_t **out, size_t len) {
  if (!cbb_buffer_reserve(base, out, len)) return false;
  base->len += len;
  return true;
}

// Appends the low len_len bytes of v, big-endian. Bits above them are an
// error that poisons the builder (after the bytes are written).
int cbb_add_u(CBB *cbb, uint64_t v, size_t len_len) {
  if (!CBB_flush(cbb)) return 0;
  uint8_t *buf;
  if (!cbb_buffer_add(cbb_get_base(cbb), &buf, len_len)) return 0;
  // The index is unsigned: after 0 it wraps to a huge value, which ends the loop. It also makes a
  // zero len_len write nothing.
  for (size_t i = len_len - 1; i < len_len; i--) {
    buf[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  if (v != 0) {
    cbb_on_error(cbb);
    return 0;
  }
  return 1;
}

// Least significant byte first. Bits of v above len_len bytes are dropped without an error here,
// so callers pass a width that matches their value type.
int cbb_add_u_le(CBB *cbb, uint64_t v, size_t len_len) {
  if (!CBB_flush(cbb)) return 0;
  uint8_t *buf;
  if (!cbb_buffer_add(cbb_get_base(cbb), &buf, len_len)) return 0;
  for (size_t i = 0; i < len_len; i++) {
    buf[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  return 1;
}

// A caller that ignores a failure to open a child then writes into an inert
// record rather than into uninitialised memory. (out_contents may be the
// record of the child that the flush just closed, so it is only cleared once
// the flush is over.)
int fail_child(CBB *out_contents) {
  CBB_zero(out_contents);
  return 0;
}

int cbb_add_child(CBB *cbb, CBB *out_child, uint8_t len_len, bool is_asn1) {
  // A builder has at most one open child, because that child's contents run to the end of the
  // shared buffer. Callers flush first to close the previous one.
  QUZLC_CHECK(cbb->child == nullptr);
  QUZLC_CHECK(!is_asn1 || len_len == 1);
  cbb_buffer_st *base = cbb_get_base(cbb);
  // The position is kept as an offset, not a pointer, since the buffer can move while the child
  // grows.
  const size_t offset = base->len;
  uint8_t *prefix;
  if (!cbb_buffer_add(base, &prefix, len_len)) return fail_child(out_child);
  memset(prefix, 0, len_len);
  CBB_zero(out_child);
  out_child->is_child = 1;
  out_child->u.child.base = base;
  out_child->u.child.offset = offset;
  out_child->u.child.pending_len_len = len_len;
  out_child->u.child.pending_is_asn1 = is_asn1;
  cbb->child = out_child;
  return 1;
}

int cbb_add_length_prefixed(CBB *cbb, CBB *out_contents, uint8_t len_len) {
  if (!CBB_flush(cbb)) return fail_child(out_contents);
  return cbb_add_child(cbb, out_contents, len_len, false);
}

int compare_set_of_element(const void *a_ptr, const void *b_ptr) {
  // Shorter elements sort first when one is a prefix of the other.
  const CBS *a = static_cast<const CBS *>(a_ptr);
  const CBS *b = static_cast<const CBS *>(b_ptr);
  const size_t a_len = CBS_len(a), b_len = CBS_len(b);
  const size_t n = a_len < b_len ? a_len : b_len;
  const int r = n == 0 ? 0 : memcmp(CBS_data(a), CBS_data(b), n);
  if (r != 0) return r;
  if (a_len == b_len) return 0;
  return a_len < b_len ? -1 : 1;
}

// One dotted-decimal component: it ends the text or is followed by a dot and
// more text.
bool parse_dotted_decimal(CBS *cbs, uint64_t *out) {
  if (!CBS_get_u64_decimal(cbs, out)) return false;
  uint8_t dot;
  return !CBS_get_u8(cbs, &dot) || (dot == '.' && CBS_len(cbs) > 0);
}

}  // namespace

namespace quzlc {

// Base-128 with the most significant group first and the top bit set on every byte but the last.
// For example, 300 is 2 * 128 + 44 and is written as 0x82 0x2c.
bool add_base128_integer(CBB *cbb, uint64_t v) {
  unsigned len_len = 0;
  for (uint64_t copy = v; copy != 0; copy >>= 7) len_len++;
  if (len_len == 0) len_len = 1;  // 0 is the single byte 0x00
  for (unsigned i = len_len - 1; i < len_len; i--) {
    uint8_t byte = (v >> (7 * i)) & 0x7f;
    if (i != 0) byte |= 0x80;
    if (!CBB_add_u8(cbb, byte)) return false;
  }
  return true;
}

}  // namespace quzlc

extern "C" {

void CBB_zero(CBB *cbb) { memset(cbb, 0, sizeof(CBB)); }

// A zero capacity allocates nothing until the first append. If the allocation fails the builder
// stays zeroed, so cleaning it up is still harmless.
int CBB_init(CBB *cbb, size_t initial_capacity) {
  CBB_zero(cbb);
  uint8_t *buf = nullptr;
  if (initial_capacity > 0) {
    buf = static_cast<uint8_t *>(ZIDUVUD_malloc(initial_capacity));
    if (buf == nullptr) return 0;
  }
  cbb->u.base.buf = buf;
  cbb->u.base.cap = initial_capacity;
  cbb->u.base.can_resize = 1;
  return 1;
}

// The caller keeps ownership of buf, and it must outlive the builder. Writing past len fails and
// sets the error flag rather than growing.
int CBB_init_fixed(CBB *cbb, uint8_t *buf, size_t len) {
  CBB_zero(cbb);
  cbb->u.base.buf = buf;
  cbb->u.base.cap = len;
  cbb->u.base.can_resize = 0;
  return 1;
}

void CBB_cleanup(CBB *cbb) {
  // Only a top-level builder owns memory.
  QUZLC_CHECK(!cbb->is_child);
  if (cbb->u.base.can_resize) ZIDUVUD_free(cbb->u.base.buf);
  CBB_zero(cbb);
}

// On success a growable buffer passes to the caller, who must free it, and the builder is reset.
// On failure the builder keeps its buffer and still needs a cleanup.
int CBB_finish(CBB *cbb, uint8_t **out_data, size_t *out_len) {
  if (cbb->is_child) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
    return 0;
  }
  if (!CBB_flush(cbb)) return 0;
  if (cbb->u.base.can_resize && (out_data == nullptr || out_len == nullptr)) {
    // The buffer would be lost.
    return 0;
  }
  if (out_data != nullptr) *out_data = cbb->u.base.buf;
  if (out_len != nullptr) *out_len = cbb->u.base.len;
  // Ownership has moved out, so the cleanup must find nothing to free.
  cbb->u.base.buf = nullptr;
  CBB_cleanup(cbb);
  return 1;
}

// Follows the i2d convention and always consumes the builder. A null outp only yields the length,
// a null *outp receives the allocated buffer, and otherwise the bytes are copied to *outp, which
// must have room for them, and *outp moves past them. Failure returns -1.
int CBB_finish_i2d(CBB *cbb, uint8_t **outp) {
  QUZLC_CHECK(!cbb->is_child);
  QUZLC_CHECK(cbb->u.base.can_resize);
  uint8_t *der;
  size_t der_len;
  if (!CBB_finish(cbb, &der, &der_len)) {
    CBB_cleanup(cbb);
    return -1;
  }
  if (der_len > INT_MAX) {
    ZIDUVUD_free(der);
    return -1;
  }
  if (outp != nullptr) {
    if (*outp == nullptr) {
      *outp = der;
      // The caller now owns the buffer, so the free below must see null.
      der = nullptr;
    } else {
      memcpy(*outp, der, der_len);
      *outp += der_len;
    }
  }
  ZIDUVUD_free(der);
  return static_cast<int>(der_len);
}

// The contents start after the still unfilled length prefix. The pointer is good only until the
// buffer next grows, and an open child must be flushed first.
const uint8_t *CBB_data(const CBB *cbb) {
  QUZLC_CHECK(cbb->child == nullptr);
  if (cbb->is_child) {
    QUZLC_CHECK(cbb->u.child.base != nullptr);
    return cbb->u.child.base->buf + cbb->u.child.offset + cbb->u.child.pending_len_len;
  }
  return cbb->u.base.buf;
}

size_t CBB_len(const CBB *cbb) {
  QUZLC_CHECK(cbb->child == nullptr);
  if (cbb->is_child) {
    const cbb_buffer_st *base = cbb->u.child.base;
    QUZLC_CHECK(base != nullptr);
    const size_t start = cbb->u.child.offset + cbb->u.child.pending_len_len;
    QUZLC_CHECK(start <= base->len);
    return base->len - start;
  }
  return cbb->u.base.len;
}

// Closes the open child, and through recursion its descendants, by writing the length into the
// reserved prefix. Every append runs this first, so writing to a parent ends its child.
int CBB_flush(CBB *cbb) {
  cbb_buffer_st *base = cbb_get_base(cbb);
  if (base == nullptr || base->error) return 0;
  if (cbb->child == nullptr) return 1;

  CBB *child = cbb->child;
  QUZLC_CHECK(child->is_child);
  cbb_child_st *cd = &child->u.child;
  const size_t child_start = cd->offset + cd->pending_len_len;
  size_t len;
  // Grandchildren must close first, because a long-form length of theirs adds bytes that count
  // towards this child's length.
  if (!CBB_flush(child) || child_start < cd->offset || base->len < child_start) goto err;
  len = base->len - child_start;

  if (cd->pending_is_asn1) {
    // The reserved byte becomes the first length octet; a long form moves
    // the contents forward by the extra octets.
    QUZLC_CHECK(cd->pending_len_len == 1);
    uint8_t len_len, initial_length_byte;
    if (len > 0xfffffffe) {
      ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_OVERFLOW);
      goto err;
    } else if (len > 0xffffff) {
      len_len = 5;
      initial_length_byte = 0x80 | 4;
    } else if (len > 0xffff) {
      len_len = 4;
      initial_length_byte = 0x80 | 3;
    } else if (len > 0xff) {
      len_len = 3;
      initial_length_byte = 0x80 | 2;
    } else if (len > 0x7f) {
      len_len = 2;
      initial_length_byte = 0x80 | 1;
    } else {
      len_len = 1;
      initial_length_byte = static_cast<uint8_t>(len);
      // The whole length is already in the first octet; zeroing it lets the leftover check below
      // pass with no further octets to write.
      len = 0;
    }
    if (len_len != 1) {
      const size_t extra = len_len - 1;
      // For 200 bytes of contents with the prefix at offset 10, one extra byte is added, the
      // contents move from 11 to 12, and offsets 10 and 11 become 0x81 0xc8. Growing may move the
      // buffer, so base->buf is read again afterwards.
      if (!cbb_buffer_add(base, nullptr, extra)) goto err;
      memmove(base->buf + child_start + extra, base->buf + child_start, len);
    }
    base->buf[cd->offset++] = initial_length_byte;
    cd->pending_len_len = len_len - 1;
  }

  for (size_t i = cd->pending_len_len - 1; i < cd->pending_len_len; i--) {
    base->buf[cd->offset + i] = static_cast<uint8_t>(len);
    len >>= 8;
  }
  // What remains did not fit the prefix: 256 bytes under a one-byte prefix write 0x00 and leave 1.
  if (len != 0) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_OVERFLOW);
    goto err;
  }

  // Detaching the record makes later writes through the closed child fail instead of landing in
  // its parent's data.
  cd->base = nullptr;
  cbb->child = nullptr;
  return 1;

err:
  cbb_on_error(cbb);
  return 0;
}

void CBB_discard_child(CBB *cbb) {
  if (cbb->child == nullptr) return;
  cbb_buffer_st *base = cbb_get_base(cbb);
  QUZLC_CHECK(cbb->child->is_child);
  // Going back to the child's offset removes its prefix and contents together. Tag bytes that
  // CBB_add_asn1 wrote lie before that offset and stay.
  base->len = cbb->child->u.child.offset;
  cbb->child->u.child.base = nullptr;
  cbb->child = nullptr;
}

int CBB_add_space(CBB *cbb, uint8_t **out_data, size_t len) {
  if (!CBB_flush(cbb)) return 0;
  return cbb_buffer_add(cbb_get_base(cbb), out_data, len);
}

int CBB_add_bytes(CBB *cbb, const uint8_t *data, size_t len) {
  uint8_t *dest;
  if (!CBB_add_space(cbb, &dest, len)) return 0;
  if (len > 0) memcpy(dest, data, len);
  return 1;
}

int CBB_add_zeros(CBB *cbb, size_t len) {
  uint8_t *dest;
  if (!CBB_add_space(cbb, &dest, len)) return 0;
  if (len > 0) memset(dest, 0, len);
  return 1;
}

// Offers room without changing the length; the caller writes there and then reports the count with
// CBB_did_write, with no other append in between.
int CBB_reserve(CBB *cbb, uint8_t **out_data, size_t len) {
  if (!CBB_flush(cbb)) return 0;
  return cbb_buffer_reserve(cbb_get_base(cbb), out_data, len);
}

int CBB_did_write(CBB *cbb, size_t len) {
  cbb_buffer_st *base = cbb_get_base(cbb);
  if (base == nullptr || cbb->child != nullptr) return 0;
  const size_t newlen = base->len + len;
  // Only bytes within the reserved capacity can be claimed. A refusal leaves the length and the
  // error flag as they were.
  if (newlen < base->len || newlen > base->cap) return 0;
  base->len = newlen;
  return 1;
}

int CBB_add_u8(CBB *cbb, uint8_t value) { return cbb_add_u(cbb, value, 1); }
int CBB_add_u16(CBB *cbb, uint16_t value) { return cbb_add_u(cbb, value, 2); }
int CBB_add_u16le(CBB *cbb, uint16_t value) { return cbb_add_u_le(cbb, value, 2); }
// The argument is wider than the field, so a value of 0x1000000 or more fails and poisons the
// builder.
int CBB_add_u24(CBB *cbb, uint32_t value) { return cbb_add_u(cbb, value, 3); }
int CBB_add_u32(CBB *cbb, uint32_t value) { return cbb_add_u(cbb, value, 4); }
int CBB_add_u32le(CBB *cbb, uint32_t value) { return cbb_add_u_le(cbb, value, 4); }
int CBB_add_u64(CBB *cbb, uint64_t value) { return cbb_add_u(cbb, value, 8); }
int CBB_add_u64le(CBB *cbb, uint64_t value) { return cbb_add_u_le(cbb, value, 8); }

int CBB_add_u8_length_prefixed(CBB *cbb, CBB *out_contents) {
  return cbb_add_length_prefixed(cbb, out_contents, 1);
}
int CBB_add_u16_length_prefixed(CBB *cbb, CBB *out_contents) {
  return cbb_add_length_prefixed(cbb, out_contents, 2);
}
int CBB_add_u24_length_prefixed(CBB *cbb, CBB *out_contents) {
  return cbb_add_length_prefixed(cbb, out_contents, 3);
}

int CBB_add_asn1(CBB *cbb, CBB *out_contents, CBS_ASN1_TAG tag) {
  if (!CBB_flush(cbb)) return fail_child(out_contents);
  const uint8_t tag_bits = static_cast<uint8_t>((tag >> CBS_ASN1_TAG_SHIFT) & 0xe0);
  // Tag numbers up to 30 fit beside the class and constructed bits. A number of 201 takes three
  // bytes: the first with its low five bits set, then 0x81 0x49.
  const CBS_ASN1_TAG tag_number = tag & CBS_ASN1_TAG_NUMBER_MASK;
  if (tag_number >= 0x1f) {
    // High-tag-number form.
    if (!CBB_add_u8(cbb, tag_bits | 0x1f) || !quzlc::add_base128_integer(cbb, tag_number))
      return fail_child(out_contents);
  } else if (!CBB_add_u8(cbb, tag_bits | static_cast<uint8_t>(tag_number))) {
    return fail_child(out_contents);
  }
  return cbb_add_child(cbb, out_contents, 1, true);
}

// Writes the shortest non-negative encoding: 128 has the contents 0x00 0x80, and 0 is a single
// zero byte.
int CBB_add_asn1_uint64_with_tag(CBB *cbb, uint64_t value, CBS_ASN1_TAG tag) {
  CBB child;
  bool started = false;
  if (!CBB_add_asn1(cbb, &child, tag)) goto err;
  for (size_t i = 0; i < 8; i++) {
    const uint8_t byte = static_cast<uint8_t>(value >> 8 * (7 - i));
    if (!started) {
      if (byte == 0) continue;  // leading zeros are not written
      // A set high bit would read as negative: prefix a zero byte.
      if ((byte & 0x80) != 0 && !CBB_add_u8(&child, 0)) goto err;
      started = true;
    }
    if (!CBB_add_u8(&child, byte)) goto err;
  }
  if (!started && !CBB_add_u8(&child, 0)) goto err;
  // The child is a local record, so it must be closed before returning or cbb would keep a
  // dangling pointer to it.
  if (!CBB_flush(cbb)) goto err;
  return 1;

err:
  cbb_on_error(cbb);
  return 0;
}

int CBB_add_asn1_uint64(CBB *cbb, uint64_t value) {
  return CBB_add_asn1_uint64_with_tag(cbb, value, CBS_ASN1_INTEGER);
}

// Non-negative values take the unsigned path. For -129 the eight bytes end in 0xff 0x7f; trimming
// stops there, since dropping that 0xff would turn the sign positive, so two bytes are written.
// For -1 a single 0xff remains.
int CBB_add_asn1_int64_with_tag(CBB *cbb, int64_t value, CBS_ASN1_TAG tag) {
  if (value >= 0) return CBB_add_asn1_uint64_with_tag(cbb, static_cast<uint64_t>(value), tag);
  uint8_t bytes[8];
  const uint64_t u = static_cast<uint64_t>(value);
  for (size_t i = 0; i < 8; i++) bytes[i] = static_cast<uint8_t>(u >> 8 * (7 - i));
  // Shortest two's complement: drop 0xff bytes that only repeat the sign.
  size_t start = 0;
  while (start < 7 && bytes[start] == 0xff && (bytes[start + 1] & 0x80) != 0) start++;
  CBB child;
  if (!CBB_add_asn1(cbb, &child, tag) || !CBB_add_bytes(&child, bytes + start, 8 - start) ||
      !CBB_flush(cbb)) {
    cbb_on_error(cbb);
    return 0;
  }
  return 1;
}

int CBB_add_asn1_int64(CBB *cbb, int64_t value) {
  return CBB_add_asn1_int64_with_tag(cbb, value, CBS_ASN1_INTEGER);
}

int CBB_add_asn1_octet_string(CBB *cbb, const uint8_t *data, size_t data_len) {
  CBB child;
  if (!CBB_add_asn1(cbb, &child, CBS_ASN1_OCTETSTRING) || !CBB_add_bytes(&child, data, data_len) ||
      !CBB_flush(cbb)) {
    cbb_on_error(cbb);
    return 0;
  }
  return 1;
}

int CBB_add_asn1_bool(CBB *cbb, int value) {
  CBB child;
  // DER allows only 0xff for true, so any non-zero value is normalised.
  if (!CBB_add_asn1(cbb, &child, CBS_ASN1_BOOLEAN) || !CBB_add_u8(&child, value != 0 ? 0xff : 0) ||
      !CBB_flush(cbb)) {
    cbb_on_error(cbb);
    return 0;
  }
  return 1;
}

// Appends only the contents octets; the caller opens the tagged element. The text "1.2.840" gives
// 0x2a, from 40 * 1 + 2, then 0x86 0x48.
int CBB_add_asn1_oid_from_text(CBB *cbb, const char *text, size_t len) {
  if (!CBB_flush(cbb)) return 0;
  if (len >= 32768) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_OVERFLOW);
    return 0;
  }
  CBS cbs;
  CBS_init(&cbs, reinterpret_cast<const uint8_t *>(text), len);
  // The first two components share the first subidentifier.
  uint64_t a, b;
  if (!parse_dotted_decimal(&cbs, &a) || !parse_dotted_decimal(&cbs, &b)) return 0;
  // The second component is limited to 39 under 0 and 1 so that the combined number decodes
  // unambiguously; under 2 it may be larger, and the UINT64_MAX bound keeps the addition of up to
  // 80 from overflowing.
  if (a > 2 || (a < 2 && b > 39) || b > UINT64_MAX - 80 ||
      !quzlc::add_base128_integer(cbb, 40u * a + b)) {
    return 0;
  }
  while (CBS_len(&cbs) > 0) {
    // A malformed later component fails after earlier ones have been appended, so a zero return
    // does not mean the builder is unchanged.
    if (!parse_dotted_decimal(&cbs, &a) || !quzlc::add_base128_integer(cbb, a)) return 0;
  }
  return 1;
}

// Puts the elements already in cbb into DER SET OF order, comparing their full encodings. The
// total length does not change, so offsets held by enclosing builders remain valid.
int CBB_flush_asn1_set_of(CBB *cbb) {
  if (!CBB_flush(cbb)) return 0;
  CBS cbs;
  size_t num_children = 0;
  CBS_init(&cbs, CBB_data(cbb), CBB_len(cbb));
  // The first pass checks that the contents are whole elements and counts them to size the array.
  while (CBS_len(&cbs) != 0) {
    if (!CBS_get_any_asn1_element(&cbs, nullptr, nullptr, nullptr)) {
      ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
      return 0;
    }
    num_children++;
  }
  if (num_children < 2) return 1;

  // Sort views into a copy, then write the elements back in order.
  int ret = 0;
  const size_t buf_len = CBB_len(cbb);
  // The sorted views point into this copy, because writing back in place overwrites elements that
  // are still to be read.
  auto *buf = static_cast<uint8_t *>(ZIDUVUD_memdup(CBB_data(cbb), buf_len));
  auto *children = static_cast<CBS *>(ZIDUVUD_calloc(num_children, sizeof(CBS)));
  if (buf == nullptr || children == nullptr) goto out;
  CBS_init(&cbs, buf, buf_len);
  for (size_t i = 0; i < num_children; i++) {
    if (!CBS_get_any_asn1_element(&cbs, &children[i], nullptr, nullptr)) goto out;
  }
  qsort(children, num_children, sizeof(CBS), compare_set_of_element);
  {
    uint8_t *out = const_cast<uint8_t *>(CBB_data(cbb));
    size_t offset = 0;
    for (size_t i = 0; i < num_children; i++) {
      memcpy(out + offset, CBS_data(&children[i]), CBS_len(&children[i]));
      offset += CBS_len(&children[i]);
    }
    QUZLC_CHECK(offset == buf_len);
  }
  ret = 1;

out:
  ZIDUVUD_free(buf);
  ZIDUVUD_free(children);
  return ret;
}

}  // extern "C"
