// Fatal stops for programming errors of the framework's own callers: the
// public part (fatal, fatal_null, the NULL-check macros) is
// <zul/core/fatal.hpp>; the hook below is the logging set-up's alone.
#pragma once

#include <zul/core/fatal.hpp>

namespace zul {

// Called by fatal() before the message is printed and the process ends; the
// logging set-up installs one that writes the stop into the log. Not for
// general use.
using FatalHook = void (*)(std::string_view message, const std::source_location &where);
void set_fatal_hook(FatalHook hook) noexcept;

}  // namespace zul
