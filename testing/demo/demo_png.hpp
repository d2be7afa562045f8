// PNG images of the server's own pixels (the answer to a client's
// screenshot request).
#pragma once

#include <cstdint>
#include <vector>

namespace zul::demo {

// The PNG file of a `width` x `height` RGB image, 8 bits a channel, rows
// `stride` bytes apart; empty when libpng fails.
std::vector<std::uint8_t> png_of_rgb(const std::uint8_t *rgb, std::uint32_t width, std::uint32_t height,
                                     std::size_t stride);

}  // namespace zul::demo
