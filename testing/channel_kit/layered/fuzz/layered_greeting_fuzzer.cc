// libFuzzer target: server bodies read as greetings. A name that is read is
// a name, and one that is refused says why.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "names.hpp"
#include "protocol/layered_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  auto name = zul::layered::protocol::greeted_name(std::vector<std::uint8_t>(data, data + size));
  if (name.is_ok() && !zul::layered::names::is_name(name.value())) std::abort();
  if (name.is_err() && name.error().empty()) std::abort();
  return 0;
}
