// Key-exchange groups by their TLS code point. The ML-KEM groups and hybrids
// have names here although the TLS library this builds on can negotiate none
// of them: a session never reports one today, and one that does later reads
// the same way.
#include <array>
#include <cctype>

#include "quic/tls.h"

namespace quic::tls {

namespace {

struct GroupName {
  uint16_t code;
  const char *name;
};

constexpr std::array<GroupName, 15> kNamedGroups{{
    {0x0017, "secp256r1"},
    {0x0018, "secp384r1"},
    {0x0019, "secp521r1"},
    {0x001d, "X25519"},
    {0x001e, "X448"},
    {0x0100, "FFDHE2048"},
    {0x0101, "FFDHE3072"},
    {0x0102, "FFDHE4096"},
    {0x0103, "FFDHE6144"},
    {0x0104, "FFDHE8192"},
    {0x0200, "MLKEM512"},
    {0x0201, "MLKEM768"},
    {0x0202, "MLKEM1024"},
    {0x11eb, "secp256r1MLKEM768"},
    {0x11ec, "X25519MLKEM768"},
}};

// Whether the name, lower-cased, contains "kem".
bool named_group_has_kem(const char *name) {
  for (const char *p = name; p[0] && p[1] && p[2]; ++p)
    if (std::tolower(static_cast<unsigned char>(p[0])) == 'k' && std::tolower(static_cast<unsigned char>(p[1])) == 'e' &&
        std::tolower(static_cast<unsigned char>(p[2])) == 'm')
      return true;
  return false;
}

}  // namespace

std::optional<NamedGroup> named_group(uint16_t code) {
  for (const GroupName &g : kNamedGroups)
    if (g.code == code) return NamedGroup{g.name, named_group_has_kem(g.name)};
  return std::nullopt;
}

}  // namespace quic::tls
