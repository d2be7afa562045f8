// The I/O error values live in the public header now (the file-storage
// uploads report local read failures with them).
#pragma once

#include <zul/core/io_error.hpp>
