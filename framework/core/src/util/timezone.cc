#include <zul/core/timezone.hpp>

#include "platform/platform.h"

namespace zul {

std::optional<std::string> local_timezone_in_iana() { return platform::system_timezone_name(); }

}  // namespace zul
