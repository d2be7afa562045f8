// The settings readers: a legacy property list (XML or binary, as an older
// installation left it), the stored key file, and the property-list reader
// of the init file (read and written back as XML).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ivo/config.hpp"
#include "ivo/plist_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view input(reinterpret_cast<const char *>(data), size);
  (void)ivo::config::parseLegacy(input);
  (void)ivo::config::parseStored(input);
  (void)ivo::config::leadingInt(input);
  if (auto list = ivo::config::plistFromBytes(input)) {
    char *xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(list.get(), &xml, &length);
    std::free(xml);
  }
  return 0;
}
