// The video context's insides for the render context that owns one.
#pragma once

#include <zul/zul-gfx.h>

namespace zul::display::render {

// Frees the video context; deletes its frames' textures only when `bound`
// (a context sharing them is current), else warns that the render context
// was not bound and leaves them.
void video_context_destroy(ZulGfxVideoContext *context, bool bound);

}  // namespace zul::display::render
