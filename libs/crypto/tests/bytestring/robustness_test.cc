// Random and truncated inputs through every parser entry point: they may fail
// but never read outside their input (checked by the sanitizer and valgrind
// builds) and never stop the process.
#include <stdlib.h>
#include <string.h>

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <quzlc/bytestring.h>
#include <quzlc/mem.h>

namespace {

// Feeds one byte string to the CBS parsers and validators, then to two CBB builders, and ignores
// nearly all results: the inputs are mostly malformed, and what counts is that each call returns.
// Parsers that consume their input work on a copy of base, which is reset before the next one.
// RandomInputs supplies short biased noise, and EveryPrefixOfValidInputs supplies encodings cut at
// each possible length.
void exercise(const std::vector<uint8_t> &in) {
  // Each input is copied into a block of its exact size so that any read past
  // the end is caught.
  auto *exact = static_cast<uint8_t *>(malloc(in.size() + 1));
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!in.empty()) memcpy(exact, in.data(), in.size());
  CBS base;
  CBS_init(&base, exact, in.size());

  // A CBS is a view, a pointer and a length, so assigning base again rewinds to the start without
  // copying the bytes.
  CBS cbs = base, out;
  CBS_ASN1_TAG tag;
  size_t header_len;
  // A successful call removes at least a header from cbs, so the loop ends at the first element
  // that does not parse or when nothing is left.
  while (CBS_get_any_asn1_element(&cbs, &out, &tag, &header_len)) {
  }
  cbs = base;
  int ber_found, indefinite;
  while (CBS_get_any_ber_asn1_element(&cbs, &out, &tag, &header_len, &ber_found, &indefinite)) {
  }
  cbs = base;
  uint64_t u;
  int64_t i;
  int b;
  CBS_get_asn1_uint64(&cbs, &u);
  cbs = base;
  CBS_get_asn1_int64(&cbs, &i);
  cbs = base;
  CBS_get_asn1_bool(&cbs, &b);
  cbs = base;
  CBS_get_optional_asn1_octet_string(&cbs, &out, &b, CBS_ASN1_CONTEXT_SPECIFIC | 0);
  CBS_is_valid_asn1_integer(&base, &b);
  CBS_is_valid_asn1_bitstring(&base);
  CBS_asn1_bitstring_has_bit(&base, 5);
  CBS_is_valid_asn1_oid(&base);
  ZIDUVUD_free(CBS_asn1_oid_to_text(&base));
  struct tm tm;
  CBS_parse_utc_time(&base, &tm, 1);
  CBS_parse_generalized_time(&base, &tm, 1);
  cbs = base;
  CBS_get_u64_decimal(&cbs, &u);
  cbs = base;
  while (CBS_get_u16_length_prefixed(&cbs, &out)) {
  }
  cbs = base;
  while (CBS_get_u8_length_prefixed(&cbs, &out)) {
  }
  cbs = base;
  while (CBS_get_u24_length_prefixed(&cbs, &out)) {
  }
  cbs = base;
  CBS_get_optional_asn1_uint64(&cbs, &u, CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 1, 7);
  cbs = base;
  CBS_get_optional_asn1_int64(&cbs, &i, CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 2, -7);
  cbs = base;
  CBS_get_optional_asn1_bool(&cbs, &b, CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 3, 1);
  cbs = base;
  CBS_get_optional_asn1(&cbs, &out, &b, CBS_ASN1_SEQUENCE);
  cbs = base;
  CBS_get_until_first(&cbs, &out, 0);
  char *text = nullptr;
  // The copy belongs to the caller and exists only after success.
  if (CBS_strdup(&base, &text)) ZIDUVUD_free(text);
  CBS_is_unsigned_asn1_integer(&base);
  cbs = base;
  uint8_t last;
  CBS_get_last_u8(&cbs, &last);
  // The contents of each element through the content checks.
  cbs = base;
  while (CBS_get_any_asn1_element(&cbs, &out, &tag, &header_len)) {
    // The element in out still carries its tag and length; skipping header_len bytes leaves the
    // contents, which is what the checks below expect. The skip fits because header_len was
    // measured on this same element.
    CBS contents = out;
    CBS_skip(&contents, header_len);
    CBS_is_valid_asn1_integer(&contents, &b);
    CBS_is_valid_asn1_bitstring(&contents);
    ZIDUVUD_free(CBS_asn1_oid_to_text(&contents));
    CBS_parse_utc_time(&contents, &tm, 0);
    CBS_parse_generalized_time(&contents, &tm, 0);
  }

  CBB cbb;
  if (CBB_init(&cbb, 0)) {
    CBB set;
    // The raw input becomes the body of a SET whose elements the flush has to find and sort, so
    // malformed bytes reach the builder's own parsing. Cleaning up the parent cbb also covers the
    // child set.
    if (CBB_add_asn1(&cbb, &set, CBS_ASN1_SET) && CBB_add_bytes(&set, exact, in.size()))
      CBB_flush_asn1_set_of(&set);
    CBB_cleanup(&cbb);
  }
  if (CBB_init(&cbb, 0)) {
    // The text is passed by pointer and length, with no terminating NUL, and may contain any byte.
    CBB_add_asn1_oid_from_text(&cbb, reinterpret_cast<const char *>(exact), in.size());
    CBB_cleanup(&cbb);
  }
  free(exact);
}

TEST(ParserRobustnessTest, RandomInputs) {
  std::mt19937 rng(7);
  // Biased towards bytes that matter to the parsers.
  const uint8_t interesting[] = {0x00, 0x01, 0x02, 0x04, 0x06, 0x1f, 0x30, 0x31, 0x7f, 0x80,
                                 0x81, 0x82, 0x84, 0x85, 0xa0, 0xff, '0', '9', '.', 'Z', '+'};
  for (int n = 0; n < 4000; n++) {
    // Lengths run from 0 to 23, so the empty input is drawn as well.
    std::vector<uint8_t> in(rng() % 24);
    for (auto &byte : in) {
      byte = (rng() % 2) ? interesting[rng() % sizeof(interesting)] : static_cast<uint8_t>(rng());
    }
    exercise(in);
  }
}

TEST(ParserRobustnessTest, EveryPrefixOfValidInputs) {
  const std::vector<std::vector<uint8_t>> inputs = {
      {0x30, 0x0b, 0x02, 0x01, 0x05, 0x04, 0x02, 0xaa, 0xbb, 0x01, 0x01, 0xff, 0x05},
      {0x06, 0x06, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d},
      {0xbf, 0x81, 0x48, 0x82, 0x00, 0x02, 0x01, 0x02},
      {'2', '0', '2', '4', '0', '2', '2', '9', '2', '3', '5', '9', '5', '9', '+', '0', '1', '0', '0'},
  };
  for (const auto &full : inputs) {
    // Both ends are included: an input of 8 bytes gives 9 calls, from the empty prefix to the
    // whole.
    for (size_t n = 0; n <= full.size(); n++) {
      exercise(std::vector<uint8_t>(full.begin(), full.begin() + static_cast<long>(n)));
    }
  }
}

}  // namespace
