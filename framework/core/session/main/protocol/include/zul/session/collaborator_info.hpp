// A collaborator of a shared session, as the main channel reports it.
#pragma once

#include <cstdint>
#include <string>

namespace zul::session::main_channel {

struct CollaboratorInfo {
  std::string username;
  std::uint32_t connection_id = 0;
  bool owner = false;
};

}  // namespace zul::session::main_channel
