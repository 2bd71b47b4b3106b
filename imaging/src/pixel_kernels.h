// Inner loops shared by the file object and the line and page operations.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvel::imaging::detail {

// Exchanges bytes 0 and 2 of each of `pixels` 3-byte pixels in place.
void swapRedBlue(std::uint8_t* data, std::size_t pixels);

}  // namespace orvel::imaging::detail
