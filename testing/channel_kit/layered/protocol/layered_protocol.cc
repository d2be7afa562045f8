/*
 * Reads a greeting in three steps, each with its own error text: decode the body by the schema,
 * check that it is a greeting, then check its name with names::is_name.
 */
#include "protocol/layered_protocol.hpp"

#include "names.hpp"

namespace zul::layered::protocol {

wuk::Result<std::string, std::string> greeted_name(const std::vector<std::uint8_t> &body) {
  auto decoded = kSchema.decode_server_typed(body);
  if (decoded.is_err()) return wuk::err(decoded.error());
  const Zul__Layered__ServerMessage &message = *decoded.value();
  if (message.msg_case != ZUL__LAYERED__SERVER_MESSAGE__MSG_GREETING) return wuk::err(std::string("no greeting"));
  std::string name = message.greeting->name;
  if (!names::is_name(name)) return wuk::err("not a name: \"" + name + "\"");
  return name;
}

}  // namespace zul::layered::protocol
