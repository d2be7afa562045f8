// Texts from C are read as UTF-8 with every invalid sequence replaced by
// U+FFFD; this is the one helper that does it. A "sequence" is a maximal
// ill-formed subpart as Unicode recommends, so a truncated multi-byte
// character becomes one U+FFFD, a stray continuation byte one each.
#pragma once

#include <zul/zul-export.h>

#include <string>
#include <string_view>

namespace zul {

std::string utf8_lossy(std::string_view bytes);
// NUL-terminated C text; the caller has checked it is not NULL.
inline std::string utf8_lossy(const char *text) { return utf8_lossy(std::string_view(text)); }

ZUL_API bool utf8_valid(std::string_view bytes) noexcept;

}  // namespace zul
