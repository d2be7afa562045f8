// Precondition messages of the C functions name the function as C callers
// know it ("zul_flags_to_string"), not by its C++ signature.
#pragma once

#include <glib.h>

#undef G_STRFUNC
#define G_STRFUNC (__func__)
