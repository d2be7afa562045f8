// The settings readers: a legacy property list (XML or binary, as an older
// installation left it) and the stored key file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ivo/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view input(reinterpret_cast<const char *>(data), size);
  (void)ivo::config::parseLegacy(input);
  (void)ivo::config::parseStored(input);
  (void)ivo::config::leadingInt(input);
  return 0;
}
