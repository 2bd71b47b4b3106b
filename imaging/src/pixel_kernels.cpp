#include "pixel_kernels.h"

#include <utility>

namespace orvel::imaging::detail {

void swapRedBlue(std::uint8_t* data, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i) std::swap(data[3 * i], data[3 * i + 2]);
}

}  // namespace orvel::imaging::detail
