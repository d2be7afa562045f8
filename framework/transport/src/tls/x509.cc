/*
 * Reads X.509 names straight from their DER bytes and puts GnuTLS's parser errors into words.
 * for_each_ava walks a name and passes each attribute to a callback; name_text uses it to render
 * the whole name, first_common_name to pick one value. The attributes it hands out borrow the raw
 * name's bytes, so the callbacks copy what they keep. A name that does not read gives a fixed
 * error text from name_text and no value from first_common_name.
 */
#include "tls/x509.h"

#include <cstdint>
#include <cstring>
#include <mutex>

#include "tls/text.h"

namespace wuk::tls::detail {

// May be called repeatedly and from several threads: call_once runs the initialisation once and
// makes concurrent callers wait until it is done.
void ensure_gnutls() {
  static std::once_flag once;
  std::call_once(once, [] { gnutls_global_init(); });
}

namespace {
// Types whose bytes name_text takes as they are, provided they form valid UTF-8. Tag 30 is absent
// because its 16-bit units have to go through decode_bmp first.
bool is_string_tag(unsigned long tag) {
  switch (tag) {
    case 7: case 12: case 18: case 19: case 20: case 21: case 22: case 25: case 26: case 27: return true;
    default: return false;
  }
}

std::string oid_abbreviation(const std::string &oid) {
  static const std::pair<const char *, const char *> known[] = {
      {"2.5.4.3", "CN"},  {"2.5.4.6", "C"},  {"2.5.4.7", "L"},  {"2.5.4.8", "ST"},
      {"2.5.4.10", "O"},  {"2.5.4.11", "OU"}, {"0.9.2342.19200300.100.1.25", "DC"},
      {"1.2.840.113549.1.9.1", "Email"},
  };
  // This table comes before GnuTLS's own names, so its spellings win. An identifier that neither
  // knows is shown in full, for example OID(1.2.3).
  for (auto &[o, n] : known)
    if (oid == o) return n;
  if (const char *n = gnutls_x509_dn_oid_name(oid.c_str(), 0)) return n;
  return "OID(" + oid + ")";
}

// BMPString: UTF-16BE code units.
std::optional<std::string> decode_bmp(std::span<const std::uint8_t> v) {
  if (v.size() % 2) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < v.size(); i += 2) {
    char32_t cu = (v[i] << 8) | v[i + 1];
    if (cu >= 0xD800 && cu <= 0xDBFF) {
      // A high surrogate needs two more bytes for its partner; at the end of the value the text is
      // cut and is refused.
      if (i + 3 >= v.size()) return std::nullopt;
      char32_t lo = (v[i + 2] << 8) | v[i + 3];
      if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The
      // extra step of i skips the low half, which would be refused on its own.
      cu = 0x10000 + ((cu - 0xD800) << 10) + (lo - 0xDC00);
      i += 2;
    } else if (cu >= 0xDC00 && cu <= 0xDFFF) {
      return std::nullopt;
    }
    if (cu < 0x80) {
      out += static_cast<char>(cu);
    } else if (cu < 0x800) {
      out += static_cast<char>(0xC0 | (cu >> 6));
      out += static_cast<char>(0x80 | (cu & 0x3F));
    } else if (cu < 0x10000) {
      out += static_cast<char>(0xE0 | (cu >> 12));
      out += static_cast<char>(0x80 | ((cu >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cu & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cu >> 18));
      out += static_cast<char>(0x80 | ((cu >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cu >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cu & 0x3F));
    }
  }
  return out;
}

// The element at the start of `in`, when it reads and its first byte is
// `want_first` (any, when 0).
std::optional<DerElement> read_element(std::span<const std::uint8_t> in, std::uint8_t want_first) {
  auto e = der_element(in);
  if (!e || (want_first && e->first != want_first)) return std::nullopt;
  return e;
}

// The dotted text of an object identifier's content.
std::optional<std::string> oid_text(std::span<const std::uint8_t> c) {
  // A set top bit means that more bytes follow, so a last byte with it set leaves an unfinished
  // number.
  if (c.empty() || (c.back() & 0x80)) return std::nullopt;
  std::string out;
  std::uint64_t v = 0;
  bool start = true;
  for (std::uint8_t b : c) {
    if (start && b == 0x80) return std::nullopt;  // not in the fewest bytes
    // Refuses a number that would overflow 64 bits, before the shift could drop its top bits.
    if (v > (UINT64_MAX >> 7)) return std::nullopt;
    v = (v << 7) | (b & 0x7F);
    start = !(b & 0x80);
    if (!start) continue;
    if (out.empty()) {
      // The first number packs two arcs as 40 * first + second, with first at most 2. For 55 04
      // 03, the 0x55 is 85, hence 2 and 5, and the whole reads 2.5.4.3.
      const std::uint64_t first = v < 40 ? 0 : v < 80 ? 1 : 2;
      out = std::to_string(first) + "." + std::to_string(v - 40 * first);
    } else {
      out += "." + std::to_string(v);
    }
    v = 0;
  }
  return out;
}

// One attribute of a name. The identifier is owned text, but value points into the raw name and is
// valid only as long as those bytes are.
struct Ava {
  std::string oid;
  unsigned long value_tag;
  std::span<const std::uint8_t> value;
};

// Calls f(rdn index, index in the RDN, attribute) for every attribute of a
// name, in order, until f answers false; false when the name does not read.
// Read here in one pass: GnuTLS's name reader takes time that grows with the
// square of the number of RDNs, and its per-index getter walks them again.
template <class F>
bool for_each_ava(const gnutls_datum_t &raw, F f) {
  const std::span<const std::uint8_t> in(raw.data, raw.size);
  auto name = read_element(in, 0x30);
  // The sequence must fill the input exactly, so trailing bytes make the name unreadable. An empty
  // sequence is a valid name: f isn't called and the result is true.
  if (!name || name->size != in.size()) return false;
  int irdn = 0;
  for (auto rdns = name->content; !rdns.empty(); ++irdn) {
    auto rdn = read_element(rdns, 0x31);
    // An RDN without attributes is refused, while a name without RDNs is accepted.
    if (!rdn || rdn->content.empty()) return false;
    rdns = rdns.subspan(rdn->size);
    int iava = 0;
    for (auto avas = rdn->content; !avas.empty(); ++iava) {
      auto pair = read_element(avas, 0x30);
      if (!pair) return false;
      auto type = read_element(pair->content, 0x06);
      if (!type) return false;
      avas = avas.subspan(pair->size);
      const auto rest = pair->content.subspan(type->size);
      auto value = read_element(rest, 0);
      // The value may be of any type, but it has to take up all that is left of the pair after the
      // identifier.
      if (!value || value->size != rest.size()) return false;
      auto oid = oid_text(type->content);
      if (!oid) return false;
      // Stopping early still answers true, so a callback that stops because of an error must
      // record that itself. The rest of the name is then not checked.
      if (!f(irdn, iava, Ava{std::move(*oid), value->tag, value->content})) return true;
    }
  }
  return true;
}
}  // namespace

std::string name_text(const gnutls_datum_t &raw_dn) {
  static const std::string kInvalid = "<X509Error: Invalid X.509 name>";
  std::string out;
  // Set by the callback when a value can't be decoded, because for_each_ava answers true for a
  // walk that was stopped.
  bool invalid = false;
  bool ok = for_each_ava(raw_dn, [&](int irdn, int iava, const Ava &ava) {
    // Attributes of one RDN are joined with " + " and RDNs with ", ", in encoded order: "CN=a +
    // OU=b, O=c".
    if (iava > 0)
      out += " + ";
    else if (irdn > 0)
      out += ", ";
    out += oid_abbreviation(ava.oid) + "=";
    std::string_view v(reinterpret_cast<const char *>(ava.value.data()), ava.value.size());
    if (is_string_tag(ava.value_tag)) {
      if (!valid_utf8(v)) {
        invalid = true;
        return false;
      }
      out += v;
    } else if (ava.value_tag == 30) {
      auto s = decode_bmp(ava.value);
      if (!s) {
        invalid = true;
        return false;
      }
      out += *s;
    } else {
      // Values of other types are shown as upper-case hex of their content, without tag and
      // length.
      static const char *hex = "0123456789ABCDEF";
      for (std::uint8_t b : ava.value) {
        out += hex[b >> 4];
        out += hex[b & 15];
      }
    }
    return true;
  });
  if (!ok || invalid) return kInvalid;
  return out;
}

std::optional<std::string> first_common_name(const gnutls_datum_t &raw_dn) {
  // The whole name is read: one that does not read has no common name.
  std::optional<std::string> cn;
  bool seen = false;
  const bool ok = for_each_ava(raw_dn, [&](int, int, const Ava &ava) {
    if (seen || ava.oid != "2.5.4.3") return true;
    // Set before the type is looked at: when the first common name has another string type or
    // isn't UTF-8, the result is none, even if a later one would do.
    seen = true;
    std::string_view v(reinterpret_cast<const char *>(ava.value.data()), ava.value.size());
    auto tag = ava.value_tag;
    if ((tag == 12 || tag == 18 || tag == 19 || tag == 22) && valid_utf8(v)) cn = std::string(v);
    return true;
  });
  // A failure further on in the name discards a common name already found. An empty but readable
  // one is returned as an empty string, which differs from none.
  return ok ? cn : std::nullopt;
}

// Sorts GnuTLS's error codes into a few descriptions. The ASN.1 group alone adds GnuTLS's own
// message after "BER error: "; a code not listed here becomes "invalid certificate".
std::string parser_description(int e) {
  switch (e) {
    case GNUTLS_E_X509_DUPLICATE_EXTENSION: return "duplicate extensions";
    case GNUTLS_E_X509_UNSUPPORTED_EXTENSION: return "invalid extensions";
    case GNUTLS_E_ASN1_DER_ERROR:
    case GNUTLS_E_ASN1_ELEMENT_NOT_FOUND:
    case GNUTLS_E_ASN1_IDENTIFIER_NOT_FOUND:
    case GNUTLS_E_ASN1_VALUE_NOT_FOUND:
    case GNUTLS_E_ASN1_GENERIC_ERROR:
    case GNUTLS_E_ASN1_VALUE_NOT_VALID:
    case GNUTLS_E_ASN1_TAG_ERROR:
    case GNUTLS_E_ASN1_TAG_IMPLICIT:
    case GNUTLS_E_ASN1_TYPE_ANY_ERROR:
    case GNUTLS_E_ASN1_SYNTAX_ERROR:
    case GNUTLS_E_ASN1_DER_OVERFLOW:
      return std::string("BER error: ") + gnutls_strerror(e);
    case GNUTLS_E_X509_UNKNOWN_SAN: return "invalid extensions";
    case GNUTLS_E_UNKNOWN_ALGORITHM:
    case GNUTLS_E_X509_UNSUPPORTED_OID: return "invalid algorithm identifier";
    default: return "invalid certificate";
  }
}

}  // namespace wuk::tls::detail
