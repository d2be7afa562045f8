// Images of the server's own pixels (the answer to a client's screenshot
// request): PNG, or JPEG when the client asks for that.
#pragma once

#include <cstdint>
#include <vector>

namespace zul::demo {

// The PNG file of a `width` x `height` RGB image, 8 bits a channel, rows
// `stride` bytes apart; empty when libpng fails.
std::vector<std::uint8_t> png_of_rgb(const std::uint8_t *rgb, std::uint32_t width, std::uint32_t height,
                                     std::size_t stride);
// The JPEG file (4:2:0, quality 90) of a packed `width` x `height` RGB image;
// empty when TurboJPEG fails.
std::vector<std::uint8_t> jpeg_of_rgb(const std::uint8_t *rgb, std::uint32_t width, std::uint32_t height);

}  // namespace zul::demo
