// A library of the layered example below its protocol (as the input's keys
// are below the input protocol): what a name may be.
#pragma once

#include <string_view>

namespace zul::layered::names {

// 1 to 32 letters, digits or '-', not starting with '-'.
bool is_name(std::string_view text);

}  // namespace zul::layered::names
