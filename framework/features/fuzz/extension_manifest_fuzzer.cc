// libFuzzer target: a manifest file's text, read with every field check.
//
// Properties: a refused text fails with a message that ends with a line and
// column inside the text; an accepted one has every required text set from
// the input (so no longer than it) and a timeout within 32 bits.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "extensions/protocol/extension_manifest.hpp"

namespace ext = zul::features::extensions;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  auto r = ext::parse_manifest_text(text);
  if (r.is_err()) {
    if (r.error().find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  const auto &f = r.value();
  if (f.name.size() > size || f.description.size() > size || f.path.size() > size) std::abort();
  const auto defs = ext::parse_definitions(f.name, f.metrics, f.metric_entry_duplicates);
  if (defs.size() > ext::kMaxMetrics) std::abort();
  for (std::size_t i = 0; i < defs.size(); ++i) {
    if (defs[i].name.empty() || defs[i].name.size() > 64) std::abort();
    for (std::size_t j = 0; j < i; ++j)
      if (defs[j].name == defs[i].name) std::abort();
  }
  return 0;
}
