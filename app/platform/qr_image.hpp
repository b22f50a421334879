// The QR image of a text: the terminal's encoder (level L, no boost), one
// pixel per module, a quiet zone of 4 light modules on every side.
#pragma once

#include <QImage>

#include <string_view>

namespace kestrun::app {

inline constexpr int qrQuietZone = 4;

// Black modules on white, (modules + 8) pixels square; a null image for an
// empty text or one that does not fit in a QR code.
QImage qrImage(std::string_view text);

}  // namespace kestrun::app
