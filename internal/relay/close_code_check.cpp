#include "relay/close_code_check.hpp"

namespace kestrun::relay {

void CloseCodeCheck::Walk(unsigned char* p, std::size_t len) {
  std::size_t i = 0;
  while (i < len) {
    if (header_) {
      head_[have_++] = p[i++];
      if (have_ == 2) {
        std::size_t ext = (head_[1] & 0x7f) == 126 ? 2 : (head_[1] & 0x7f) == 127 ? 8 : 0;
        need_ = 2 + ext + ((head_[1] & 0x80) ? 4 : 0);
      }
      if (have_ < 2 || have_ < need_) continue;
      std::uint64_t size = head_[1] & 0x7f;
      std::size_t at = 2;
      if (size >= 126) {
        std::size_t bytes = size == 126 ? 2 : 8;
        size = 0;
        for (std::size_t k = 0; k < bytes; ++k) size = (size << 8) | head_[at++];
      }
      masked_ = (head_[1] & 0x80) != 0;
      if (masked_) std::copy(head_ + at, head_ + at + 4, mask_);
      close_ = (head_[0] & 0x0f) == 0x8 && size >= 2;
      if ((head_[0] & 0x0f) < 0x8) fragmented_ = (head_[0] & 0x80) == 0;  // data, not control
      remain_ = size;
      have_ = 0;
      need_ = 2;
      header_ = false;
      if (remain_ == 0) FrameDone();
      continue;
    }
    if (close_) {  // the two bytes of the code
      if (first_ == nullptr) {
        first_ = p + i++;
        continue;
      }
      unsigned char* second = p + i++;
      unsigned char m0 = masked_ ? mask_[0] : 0, m1 = masked_ ? mask_[1] : 0;
      auto code = static_cast<std::uint16_t>(((*first_ ^ m0) << 8) | (*second ^ m1));
      if (!Allowed(code)) {
        *first_ = m0;  // code 0, masked
        *second = m1;
      }
      first_ = nullptr;
      close_ = false;
      remain_ -= 2;
      if (remain_ == 0) FrameDone();
      continue;
    }
    std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(remain_, len - i));
    i += skip;
    remain_ -= skip;
    if (remain_ == 0) FrameDone();
  }
}

}  // namespace kestrun::relay
