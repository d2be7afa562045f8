// The known-answer vector reader over arbitrary text: every case it returns
// has non-empty trimmed values, each attribute reads once and only once,
// and the value accessors end in a value or an error, never a crash.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "quzlc/api/test.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  namespace t = quzlc::api::test;
  const t::LineSource src = t::lines_of(std::string(reinterpret_cast<const char *>(data), size));
  std::string section;
  for (int n = 0; n < 10000; n++) {
    auto r = t::parse_test_case(section, src);
    if (!r || !r.value()) break;
    t::TestCase &c = *r.value();
    const auto attributes = c.attributes();
    for (size_t i = 0; i < attributes.size(); i++) {
      const t::Attribute &a = attributes[i];
      if (a.value.empty()) abort();
      // Only the first of equal names is ever found.
      bool first = true;
      for (size_t j = 0; j < i; j++) first = first && attributes[j].name != a.name;
      if (!first) continue;
      const bool read = (i % 4 == 0)   ? c.consume_bytes(a.name).is_ok()
                        : (i % 4 == 1) ? c.consume_bool(a.name).is_ok()
                        : (i % 4 == 2) ? c.consume_usize(a.name).is_ok()
                                       : c.consume_string(a.name).is_ok();
      (void)read;
      if (c.consume_optional_string(a.name).is_ok()) abort();  // already consumed
    }
  }
  return 0;
}
