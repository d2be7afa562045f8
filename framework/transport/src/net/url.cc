/*
 * Parses text into a Url with a byte-driven state machine, and joins a Url back into text. Input
 * is trimmed and repaired first, then a cursor walks it while a shared buffer gathers the current
 * component; states hand over by changing the state and sometimes stepping the cursor back so the
 * next state sees the same byte. Host text goes to parse_host, which chooses between IPv6, opaque,
 * IPv4 and domain forms. The scheme is settled first because it decides how slashes, hosts, ports
 * and quoting are treated. Components are stored already percent-encoded, so serialize() and
 * path() only concatenate.
 */
#include "wuk/net/url.h"

#include <idn2.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "zul/core/utf8.hpp"

namespace wuk::net {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Expects a digit that is_hex has accepted; other input gives a meaningless number. Case is folded
// first, so 'F' and 'f' both give 15.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

// Percent-encode sets, by byte.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7e; }
// The sets hold no '%', so escapes already present in the input pass through encode_into unchanged
// instead of being escaped twice.
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) { return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}

// Works on bytes, not code points, so a multi-byte UTF-8 character becomes several escapes: U+00E9
// is appended as %C3%A9. Output is appended to whatever out already holds.
template <class Set>
void encode_into(std::string &out, std::string_view in, Set set) {
  static const char *digits = "0123456789ABCDEF";
  for (char ch : in) {
    // The unsigned cast keeps bytes from 0x80 up positive where char is signed; otherwise the set
    // comparisons and the digit index would go wrong.
    auto c = static_cast<unsigned char>(ch);
    if (set(c)) {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += ch;
    }
  }
}

// A '%' without two hex digits after it is copied literally, so this cannot fail: "a%4" stays
// "a%4", while "%41" becomes "A". The result may contain NUL or invalid UTF-8, which the caller
// must handle.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// Compares exactly, so the scheme must already be lower case; the Scheme state of the parser folds
// it before storing it.
bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool forbidden_host_cp(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>': case '?':
    case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
// Adds '%' and the remaining control bytes to the host set. A '%' still present after
// percent-decoding is therefore refused in a domain.
bool forbidden_domain_cp(unsigned char c) { return forbidden_host_cp(c) || c <= 0x1f || c == '%' || c == 0x7f; }

// ---- IPv4 --------------------------------------------------------------------

// The URL Standard's IPv4 number: decimal, octal (leading 0) or hex (0x).
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  // An empty part is not a number, so "1..2" fails in parse_ipv4.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  // Only a bare "0x" gets here empty, and it counts as zero. A lone "0" skips both prefix branches
  // and is read as decimal.
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c))
      d = hex_value(c);
    else if (radix == 10 && is_digit(c))
      d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7')
      d = c - '0';
    else
      return std::nullopt;
    // Saturate far above anything valid; the caller refuses it.
    v = v > (1ull << 40) ? v : v * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
  }
  return v;
}

// Always returns at least one part, which lets callers use back() freely. Empty parts are kept:
// "a." gives "a" and "". The views point into the argument, so its storage must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a domain must be read as IPv4. One trailing dot is ignored, so "1.2.3.4." still
// counts. When this is true a failed parse_ipv4 is an error, not a fallback to a domain name.
bool ends_in_a_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

std::optional<IpAddr> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    nums.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return std::nullopt;
  // The last part may span 5 - n bytes for n parts: below 2^32 when alone, below 256 when fourth.
  // Values saturated by ipv4_number exceed each of these bounds.
  if (nums.back() >= (1ull << (8 * (5 - nums.size())))) return std::nullopt;
  std::uint64_t v = nums.back();
  // Part i goes into byte 3 - i counted from the low end. The earlier range checks keep the parts
  // from overlapping, so adding is the same as combining bits.
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
  return IpAddr::v4({static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                     static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}

// ---- IPv6 ----------------------------------------------------------------------

std::optional<IpAddr> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> a{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  // Returns -1 past the end, which differs from every byte value, so the lookahead below needs no
  // separate bounds tests.
  auto c = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (c(p) == ':') {
    if (c(p + 1) != ':') return std::nullopt;
    p += 2;
    // The gap itself uses up one zero slot, hence the increment before compress is recorded.
    compress = ++piece;
  }
  while (c(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (c(p) == ':') {
      // A second "::" would leave the lengths of the gaps ambiguous.
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && c(p) != -1 && is_hex(static_cast<char>(c(p)))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(c(p))));
      ++p;
      ++length;
    }
    if (c(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex belong to a decimal IPv4 tail, so the cursor goes back to read
      // them again.
      p -= static_cast<std::size_t>(length);
      // The IPv4 tail fills two slots, so it must start no later than slot 6.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (c(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (c(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (c(p) == -1 || !is_digit(static_cast<char>(c(p)))) return std::nullopt;
        while (c(p) != -1 && is_digit(static_cast<char>(c(p)))) {
          int number = c(p) - '0';
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return std::nullopt;
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal bytes share a slot, the first ending up in the high half: 1.2 becomes
        // 0x0102. The slot advances after the second and fourth bytes.
        a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (c(p) == ':') {
      ++p;
      // A single colon must be followed by another piece, so "1:" fails. With "1::" the second
      // colon is still there and is taken by the gap branch.
      if (c(p) == -1) return std::nullopt;
    } else if (c(p) != -1) {
      return std::nullopt;
    }
    a[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Moves the pieces after the gap to the end, last one first, leaving zeros behind. For "1::2",
  // piece is 3 and compress is 2, so one swap exchanges slots 2 and 7.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return IpAddr::v6_segments(a);
}

// Writes lower-case hex without leading zeros and shortens the longest run of zero pieces to "::".
// The caller adds the brackets.
std::string serialize_ipv6(const IpAddr &ip) {
  std::array<std::uint16_t, 8> s{};
  for (int i = 0; i < 8; ++i) s[i] = static_cast<std::uint16_t>(ip.octets()[2 * i] << 8 | ip.octets()[2 * i + 1]);
  // Starting best_len at 1 means a single zero piece is not shortened. The strict comparison below
  // keeps the first of two equally long runs.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (s[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && s[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  bool ignore0 = false;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && s[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // Past the start, the preceding piece has already written one colon, so one more completes
      // the "::".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::snprintf(buf, sizeof buf, "%x", s[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  return out;
}

// ---- domains ---------------------------------------------------------------------

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// UTS #46 on one label that needs it (non-ASCII, or an A-label to check).
std::optional<std::string> idna_label(const std::string &label) {
  char *out = nullptr;
  int rc = idn2_to_ascii_8z(label.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK) {
    if (out) idn2_free(out);
    return std::nullopt;
  }
  std::string r(out);
  idn2_free(out);
  return r;
}

}  // namespace

// Lower-cases plain ASCII labels directly and sends the others through IDNA one at a time. Empty
// labels are kept, so "a..b" and a trailing dot survive; an empty result fails.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  // The full stops UTS #46 maps to "." separate labels too.
  std::string d;
  d.reserve(domain.size());
  for (std::size_t i = 0; i < domain.size(); ++i) {
    auto rest = domain.substr(i);
    if (rest.starts_with("\xE3\x80\x82") || rest.starts_with("\xEF\xBC\x8E") || rest.starts_with("\xEF\xBD\xA1")) {
      d += '.';
      // Each of these full stops takes three bytes in UTF-8; the loop's own increment skips the
      // third.
      i += 2;
    } else {
      d += domain[i];
    }
  }
  std::string out;
  for (auto label : split_dots(d)) {
    std::string lab(label);
    bool needs_idna = !is_ascii(lab);
    if (!needs_idna) {
      for (char &c : lab) c = lower(c);
      needs_idna = lab.starts_with("xn--");
    }
    if (needs_idna) {
      // Checked before conversion as well as after, since the IDNA step takes a NUL-terminated
      // string.
      for (char c : lab)
        if (forbidden_domain_cp(static_cast<unsigned char>(c))) return std::nullopt;
      auto mapped = idna_label(lab);
      if (!mapped) return std::nullopt;
      lab = *mapped;
    }
    out += lab;
    out += '.';
  }
  // Every label, even an empty one, appended a dot, so there is always one to remove.
  out.pop_back();
  if (out.empty()) return std::nullopt;
  // The final check covers ASCII labels, which skipped the one above, and also characters produced
  // by the IDNA mapping.
  for (char c : out)
    if (forbidden_domain_cp(static_cast<unsigned char>(c))) return std::nullopt;
  return out;
}

std::string UrlParseError::display() const {
  switch (kind) {
    case Kind::EmptyHost: return "empty host";
    case Kind::IdnaError: return "invalid international domain name";
    case Kind::InvalidPort: return "invalid port number";
    case Kind::InvalidIpv4Address: return "invalid IPv4 address";
    case Kind::InvalidIpv6Address: return "invalid IPv6 address";
    case Kind::InvalidDomainCharacter: return "invalid domain character";
    case Kind::RelativeUrlWithoutBase: return "relative URL without a base";
  }
  return "invalid URL";
}

std::string UrlHost::serialize() const {
  switch (kind) {
    case Kind::Ipv4: return ip.to_string();
    case Kind::Ipv6: return "[" + serialize_ipv6(ip) + "]";
    default: return name;
  }
}

// Expects a lower-case scheme. "file" is special but has no port, so it gives no value here.
std::optional<std::uint16_t> default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return std::nullopt;
}

class UrlParser {
 public:
  using E = UrlParseError::Kind;

  // Expects the host without port or credentials. A leading '[' commits to IPv6; a non-special
  // scheme then gets an opaque host that is only percent-encoded, while special schemes go on to
  // domain and IPv4 handling.
  static Result<UrlHost, UrlParseError> parse_host(std::string_view input, bool not_special) {
    if (!input.empty() && input[0] == '[') {
      if (input.back() != ']') return err(UrlParseError{E::InvalidIpv6Address});
      auto ip = parse_ipv6(input.substr(1, input.size() - 2));
      if (!ip) return err(UrlParseError{E::InvalidIpv6Address});
      return UrlHost{UrlHost::Kind::Ipv6, {}, *ip};
    }
    if (not_special) {
      for (char c : input)
        if (forbidden_host_cp(static_cast<unsigned char>(c))) return err(UrlParseError{E::InvalidDomainCharacter});
      std::string out;
      encode_into(out, input, in_c0_control_set);
      return UrlHost{UrlHost::Kind::Opaque, std::move(out), {}};
    }
    // Decoding comes before the forbidden check, so an escaped delimiter is caught too: "a%2Fb"
    // becomes "a/b" and is refused. "ex%41mple" ends up as "example".
    std::string domain = zul::utf8_lossy(percent_decode(input));
    bool forbidden = false;
    for (char c : domain) forbidden = forbidden || forbidden_domain_cp(static_cast<unsigned char>(c));
    auto ascii = forbidden ? std::nullopt : domain_to_ascii(domain);
    // The error kind depends on the text: a forbidden byte or a pure ASCII name reports a bad
    // domain character, anything else an IDNA failure.
    if (!ascii) return err(UrlParseError{forbidden || is_ascii(domain) ? E::InvalidDomainCharacter : E::IdnaError});
    // Runs on the converted name, so digits that IDNA maps to ASCII are recognised as an address
    // as well.
    if (ends_in_a_number(*ascii)) {
      auto ip = parse_ipv4(*ascii);
      if (!ip) return err(UrlParseError{E::InvalidIpv4Address});
      return UrlHost{UrlHost::Kind::Ipv4, {}, *ip};
    }
    return UrlHost{UrlHost::Kind::Domain, std::move(*ascii), {}};
  }

  static Result<Url, UrlParseError> parse(std::string_view raw) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines
    // anywhere go; invalid UTF-8 becomes U+FFFD.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string cleaned;
    for (char c : raw)
      if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
    std::string in = zul::utf8_lossy(cleaned);

    enum class S {
      SchemeStart, Scheme, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, PathOrAuthority, Authority,
      Host, Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment
    };
    Url url;
    S state = S::SchemeStart;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    auto n = static_cast<std::ptrdiff_t>(in.size());
    // Gives -1 at the end of input, which the states treat as one more delimiter, so the last
    // component is flushed by the same code as the others.
    auto at = [&](std::ptrdiff_t i) -> int { return i < n && i >= 0 ? static_cast<unsigned char>(in[i]) : -1; };
    auto special = [&] { return is_special_scheme(url.scheme_); };
    auto remaining_starts = [&](std::ptrdiff_t p, char c) { return at(p + 1) == c; };
    auto is_windows_drive_letter = [](std::string_view b, bool normalized) {
      return b.size() == 2 && is_alpha(b[0]) && (b[1] == ':' || (!normalized && b[1] == '|'));
    };
    auto shorten_path = [&] {
      if (url.scheme_ == "file" && url.path_.size() == 1 && is_windows_drive_letter(url.path_[0], true)) return;
      if (!url.path_.empty()) url.path_.pop_back();
    };

    // A state that does --p hands the same byte to the next state, because the loop increment
    // cancels it. The end marker can be handed on like this too, which is why the exit test at the
    // bottom looks at p as well as c.
    for (std::ptrdiff_t p = 0;; ++p) {
      int c = at(p);
      switch (state) {
        case S::SchemeStart:
          if (c != -1 && is_alpha(static_cast<char>(c))) {
            buffer += lower(static_cast<char>(c));
            state = S::Scheme;
          } else {
            return err(UrlParseError{E::RelativeUrlWithoutBase});
          }
          break;
        case S::Scheme:
          if (c != -1 && (is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) || c == '+' || c == '-' ||
                          c == '.')) {
            buffer += lower(static_cast<char>(c));
          } else if (c == ':') {
            url.scheme_ = std::move(buffer);
            // A moved-from string has an unspecified value, so it is cleared before reuse.
            buffer.clear();
            if (url.scheme_ == "file") {
              state = S::File;
            } else if (special()) {
              state = S::SpecialAuthoritySlashes;
            } else if (remaining_starts(p, '/')) {
              state = S::PathOrAuthority;
              ++p;
            } else {
              // No slash after a non-special scheme, as in "mailto:x", means the rest is one
              // opaque string and not a list of segments.
              url.opaque_path_ = std::string();
              state = S::OpaquePath;
            }
          } else {
            return err(UrlParseError{E::RelativeUrlWithoutBase});
          }
          break;
        case S::SpecialAuthoritySlashes:
          if (c == '/' && remaining_starts(p, '/')) {
            state = S::SpecialAuthorityIgnoreSlashes;
            ++p;
          } else {
            state = S::SpecialAuthorityIgnoreSlashes;
            --p;
          }
          break;
        case S::SpecialAuthorityIgnoreSlashes:
          if (c != '/' && c != '\\') {
            state = S::Authority;
            --p;
          }
          break;
        case S::PathOrAuthority:
          if (c == '/') {
            state = S::Authority;
          } else {
            state = S::Path;
            --p;
          }
          break;
        case S::Authority:
          if (c == '@') {
            // An earlier '@' turned out to be part of the credentials, so it is put back in
            // escaped form. "u@v@h" gives user "u%40v" and host "h".
            if (at_sign_seen) buffer = "%40" + buffer;
            at_sign_seen = true;
            for (char ch : buffer) {
              // The first ':' separates user from password and is dropped; later ones are data and
              // get escaped. The flag persists across a further '@'.
              if (ch == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
              }
              encode_into(password_token_seen ? url.password_ : url.username_, std::string_view(&ch, 1),
                          in_userinfo_set);
            }
            buffer.clear();
          } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            if (at_sign_seen && buffer.empty()) return err(UrlParseError{E::EmptyHost});
            p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
            buffer.clear();
            state = S::Host;
          } else {
            buffer += static_cast<char>(c);
          }
          break;
        case S::Host:
          // Colons inside brackets belong to an IPv6 address and do not start a port.
          if (c == ':' && !inside_brackets) {
            if (buffer.empty()) return err(UrlParseError{E::EmptyHost});
            auto h = parse_host(buffer, !special());
            if (h.is_err()) return err(h.error());
            url.host_ = std::move(h).value();
            buffer.clear();
            state = S::Port;
          } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            --p;
            if (special() && buffer.empty()) return err(UrlParseError{E::EmptyHost});
            if (buffer.empty()) {
              url.host_ = UrlHost{UrlHost::Kind::Opaque, {}, {}};
            } else {
              auto h = parse_host(buffer, !special());
              if (h.is_err()) return err(h.error());
              url.host_ = std::move(h).value();
            }
            buffer.clear();
            state = S::PathStart;
          } else {
            if (c == '[') inside_brackets = true;
            if (c == ']') inside_brackets = false;
            buffer += static_cast<char>(c);
          }
          break;
        case S::Port:
          if (c != -1 && is_digit(static_cast<char>(c))) {
            buffer += static_cast<char>(c);
          } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            if (!buffer.empty()) {
              std::uint32_t port = 0;
              for (char d : buffer) {
                port = port * 10 + static_cast<std::uint32_t>(d - '0');
                // Tested after each digit, so the 32-bit sum cannot overflow however long the text
                // is. Leading zeros are harmless: "0080" is 80.
                if (port > 65535) return err(UrlParseError{E::InvalidPort});
              }
              if (default_port(url.scheme_) == port)
                url.port_.reset();
              else
                url.port_ = static_cast<std::uint16_t>(port);
              buffer.clear();
            }
            state = S::PathStart;
            --p;
          } else {
            return err(UrlParseError{E::InvalidPort});
          }
          break;
        case S::File:
          // File URLs always get a host, empty unless FileHost replaces it, so they serialize with
          // "//".
          url.host_ = UrlHost{UrlHost::Kind::Domain, {}, {}};
          if (c == '/' || c == '\\') {
            state = S::FileSlash;
          } else {
            state = S::Path;
            --p;
          }
          break;
        case S::FileSlash:
          if (c == '/' || c == '\\') {
            state = S::FileHost;
          } else {
            state = S::Path;
            --p;
          }
          break;
        case S::FileHost:
          if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
            --p;
            if (is_windows_drive_letter(buffer, false)) {
              state = S::Path;  // the buffer becomes the first path segment
            } else if (buffer.empty()) {
              state = S::PathStart;
            } else {
              auto h = parse_host(buffer, false);
              if (h.is_err()) return err(h.error());
              auto host = std::move(h).value();
              // "localhost" means the same as no host in a file URL, so both are stored with an
              // empty name.
              if (host.kind == UrlHost::Kind::Domain && host.name == "localhost") host.name.clear();
              url.host_ = std::move(host);
              buffer.clear();
              state = S::PathStart;
            }
          } else {
            buffer += static_cast<char>(c);
          }
          break;
        case S::PathStart:
          if (special()) {
            state = S::Path;
            if (c != '/' && c != '\\') --p;
          } else if (c == '?') {
            url.query_ = std::string();
            state = S::Query;
          } else if (c == '#') {
            url.fragment_ = std::string();
            state = S::Fragment;
          } else if (c != -1) {
            state = S::Path;
            if (c != '/') --p;
          }
          break;
        case S::Path:
          if (c == -1 || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
            std::string lb;
            for (char ch : buffer) lb += lower(ch);
            bool slash = c == '/' || (special() && c == '\\');
            // The buffer keeps escapes as written, so dots spelled "%2e" in either case are
            // compared here too and cannot slip past dot-segment removal.
            if (lb == ".." || lb == ".%2e" || lb == "%2e." || lb == "%2e%2e") {
              shorten_path();
              // A dot segment at the end leaves an empty segment to keep the trailing slash:
              // "/a/b/.." becomes "/a/", while in "/a/../b" the following slash makes this
              // unnecessary.
              if (!slash) url.path_.emplace_back();
            } else if (lb == "." || lb == "%2e") {
              if (!slash) url.path_.emplace_back();
            } else {
              // Writes the drive form "C|" as "C:" so that shorten_path, which accepts only the
              // colon form, recognises it later.
              if (url.scheme_ == "file" && url.path_.empty() && is_windows_drive_letter(buffer, false)) buffer[1] = ':';
              url.path_.push_back(buffer);
            }
            buffer.clear();
            if (c == '?') {
              url.query_ = std::string();
              state = S::Query;
            } else if (c == '#') {
              url.fragment_ = std::string();
              state = S::Fragment;
            }
          } else {
            char ch = static_cast<char>(c);
            encode_into(buffer, std::string_view(&ch, 1), in_path_set);
          }
          break;
        case S::OpaquePath:
          if (c == '?') {
            url.query_ = std::string();
            state = S::Query;
          } else if (c == '#') {
            url.fragment_ = std::string();
            state = S::Fragment;
          } else if (c != -1) {
            char ch = static_cast<char>(c);
            encode_into(*url.opaque_path_, std::string_view(&ch, 1), in_c0_control_set);
          }
          break;
        case S::Query:
          if (c == -1 || c == '#') {
            // The quote character is escaped only in queries of special schemes, so the set is
            // chosen by scheme when the query ends.
            if (special())
              encode_into(*url.query_, buffer, in_special_query_set);
            else
              encode_into(*url.query_, buffer, in_query_set);
            buffer.clear();
            if (c == '#') {
              url.fragment_ = std::string();
              state = S::Fragment;
            }
          } else {
            buffer += static_cast<char>(c);
          }
          break;
        case S::Fragment:
          if (c != -1) {
            char ch = static_cast<char>(c);
            encode_into(*url.fragment_, std::string_view(&ch, 1), in_fragment_set);
          }
          break;
      }
      // After a step back at the end of input p is below n, so the loop goes round again and the
      // next state also gets to handle the end.
      if (c == -1 && p >= n) break;
    }
    return url;
  }
};

Result<Url, UrlParseError> Url::parse(std::string_view input) { return UrlParser::parse(input); }

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::optional<std::uint16_t> Url::port_or_known_default() const {
  if (port_) return port_;
  return default_port(scheme_);
}

// Each segment brings its own leading slash, so a single empty segment gives "/" and no segments
// give "". An opaque path is returned as it is.
std::string Url::path() const {
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const auto &s : path_) out += "/" + s;
  return out;
}

// Returns false and changes nothing when the URL has no host, an empty host or the file scheme.
// Passing no value removes the password, and so does an empty string.
bool Url::set_password(std::optional<std::string_view> password) {
  if (!host_ || host_->is_empty() || scheme_ == "file") return false;
  password_.clear();
  if (password) encode_into(password_, *password, in_userinfo_set);
  return true;
}

std::string Url::serialize() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += "@";
    }
    out += host_->serialize();
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    out += "/.";
  }
  out += path();
  // Tests presence, not content, so an empty query or fragment keeps its '?' or '#'.
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

namespace {
// Escapes only quotes and backslashes; other bytes are copied unchanged.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}
std::string opt_quoted(const std::optional<std::string> &s) { return s ? "Some(" + quoted(*s) + ")" : "None"; }
}  // namespace

std::string Url::debug() const {
  std::string host = "None";
  if (host_) {
    switch (host_->kind) {
      case UrlHost::Kind::Ipv4: host = "Some(Ipv4(" + host_->ip.to_string() + "))"; break;
      case UrlHost::Kind::Ipv6: host = "Some(Ipv6(" + host_->ip.to_string() + "))"; break;
      // Opaque hosts take this branch too, so they print as Domain.
      default: host = "Some(Domain(" + quoted(host_->name) + "))"; break;
    }
  }
  return "Url { scheme: " + quoted(scheme_) + ", cannot_be_a_base: " + (cannot_be_a_base() ? "true" : "false") +
         ", username: " + quoted(username_) + ", password: " + opt_quoted(password()) + ", host: " + host +
         ", port: " + (port_ ? "Some(" + std::to_string(*port_) + ")" : "None") + ", path: " + quoted(path()) +
         ", query: " + opt_quoted(query_) + ", fragment: " + opt_quoted(fragment_) + " }";
}

}  // namespace wuk::net
