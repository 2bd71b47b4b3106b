// The scanner's icon (icon group 2005), drawn at any square size: a card scanner seen from the
// front, a card in its slot.
#pragma once

#include <QImage>
#include <cstdint>

namespace orvel::wiapanel {

// Sizes from 1 to kMaxIconSize pixels; a null image for any other size.
inline constexpr uint32_t kMaxIconSize = 1024;
QImage drawDeviceIcon(uint32_t size);

}  // namespace orvel::wiapanel
