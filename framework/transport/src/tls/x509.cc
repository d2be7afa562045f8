#include "tls/x509.h"

#include <cstring>
#include <mutex>

#include "tls/text.h"

namespace wuk::tls::detail {

void ensure_gnutls() {
  static std::once_flag once;
  std::call_once(once, [] { gnutls_global_init(); });
}

namespace {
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
  for (auto &[o, n] : known)
    if (oid == o) return n;
  if (const char *n = gnutls_x509_dn_oid_name(oid.c_str(), 0)) return n;
  return "OID(" + oid + ")";
}

// BMPString: UTF-16BE code units.
std::optional<std::string> decode_bmp(const gnutls_datum_t &v) {
  if (v.size % 2) return std::nullopt;
  std::string out;
  for (unsigned i = 0; i < v.size; i += 2) {
    char32_t cu = (v.data[i] << 8) | v.data[i + 1];
    if (cu >= 0xD800 && cu <= 0xDBFF) {
      if (i + 3 >= v.size) return std::nullopt;
      char32_t lo = (v.data[i + 2] << 8) | v.data[i + 3];
      if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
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

template <class F>
bool for_each_ava(const gnutls_datum_t &raw, F f) {
  gnutls_x509_dn_t dn;
  if (gnutls_x509_dn_init(&dn) < 0) return false;
  bool ok = gnutls_x509_dn_import(dn, &raw) >= 0;
  for (int irdn = 0; ok; ++irdn) {
    gnutls_x509_ava_st ava;
    if (gnutls_x509_dn_get_rdn_ava(dn, irdn, 0, &ava) < 0) break;
    for (int iava = 0; gnutls_x509_dn_get_rdn_ava(dn, irdn, iava, &ava) >= 0; ++iava)
      if (!f(irdn, iava, ava)) {
        gnutls_x509_dn_deinit(dn);
        return true;
      }
  }
  gnutls_x509_dn_deinit(dn);
  return ok;
}
}  // namespace

std::string name_text(const gnutls_datum_t &raw_dn) {
  static const std::string kInvalid = "<X509Error: Invalid X.509 name>";
  std::string out;
  bool invalid = false;
  bool ok = for_each_ava(raw_dn, [&](int irdn, int iava, const gnutls_x509_ava_st &ava) {
    if (iava > 0)
      out += " + ";
    else if (irdn > 0)
      out += ", ";
    std::string oid(reinterpret_cast<const char *>(ava.oid.data), ava.oid.size);
    while (!oid.empty() && oid.back() == '\0') oid.pop_back();
    out += oid_abbreviation(oid) + "=";
    std::string_view v(reinterpret_cast<const char *>(ava.value.data), ava.value.size);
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
      static const char *hex = "0123456789ABCDEF";
      for (unsigned i = 0; i < ava.value.size; ++i) {
        out += hex[ava.value.data[i] >> 4];
        out += hex[ava.value.data[i] & 15];
      }
    }
    return true;
  });
  if (!ok || invalid) return kInvalid;
  return out;
}

std::optional<std::string> first_common_name(const gnutls_datum_t &raw_dn) {
  std::optional<std::string> cn;
  bool seen = false;
  for_each_ava(raw_dn, [&](int, int, const gnutls_x509_ava_st &ava) {
    std::string oid(reinterpret_cast<const char *>(ava.oid.data), ava.oid.size);
    while (!oid.empty() && oid.back() == '\0') oid.pop_back();
    if (oid != "2.5.4.3") return true;
    seen = true;
    std::string_view v(reinterpret_cast<const char *>(ava.value.data), ava.value.size);
    auto tag = ava.value_tag;
    if ((tag == 12 || tag == 18 || tag == 19 || tag == 22) && valid_utf8(v)) cn = std::string(v);
    return false;
  });
  (void)seen;
  return cn;
}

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
