// The descriptor walker is public (the channel protocols use it too).
#pragma once

#include "wuk/wire/protobuf_check.h"
