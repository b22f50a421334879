#include "platform/qr_image.hpp"

#include <exception>
#include <optional>
#include <qrcodegen/qrcodegen.hpp>
#include <string>
#include <vector>

namespace kestrun::app {

QImage qrImage(std::string_view text) {
  if (text.empty()) return {};
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  std::optional<QrCode> code;
  try {
    std::string s(text);
    // The most compact single segment, as the terminal prints it.
    QrSegment seg = s.find('\0') == std::string::npos && QrSegment::isNumeric(s.c_str())
                        ? QrSegment::makeNumeric(s.c_str())
                    : s.find('\0') == std::string::npos && QrSegment::isAlphanumeric(s.c_str())
                        ? QrSegment::makeAlphanumeric(s.c_str())
                        : QrSegment::makeBytes(std::vector<std::uint8_t>(s.begin(), s.end()));
    code.emplace(QrCode::encodeSegments({seg}, QrCode::Ecc::LOW, QrCode::MIN_VERSION, QrCode::MAX_VERSION, -1, false));
  } catch (const std::exception&) {
    return {};
  }
  const int n = code->getSize();
  const int side = n + 2 * qrQuietZone;
  QImage img(side, side, QImage::Format_RGB32);
  if (img.isNull()) return {};
  img.fill(Qt::white);
  for (int y = 0; y < n; y++)
    for (int x = 0; x < n; x++)
      if (code->getModule(x, y)) img.setPixel(x + qrQuietZone, y + qrQuietZone, qRgb(0, 0, 0));
  return img;
}

}  // namespace kestrun::app
