// The splice's end record for code linked with the transport.
#pragma once

#include <wuk/wuk-splice.h>

#include <string>

#include "local/splice.h"

struct _WukSpliceEnd {
  std::string message;
  bool has_stream_name = false;
  std::string stream_name;
  WukSpliceSide side = WUK_SPLICE_SIDE_FIRST;
};

namespace wuk::capi {

// The boxed type that carries a splice end through a task ("WukSpliceEnd").
GType splice_end_get_type();
// A new record from the core's end: the display text of its stream error and
// the stream's name, each cut at its first NUL byte.
WukSpliceEnd *splice_end_from(const local::SpliceEnd &end);

}  // namespace wuk::capi
