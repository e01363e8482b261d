#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vx::test {

// A fuzz target's input read front to back; zeros once it runs out, so a
// target's steps never need to check what is left.
class fuzz_input_t {
public:
  fuzz_input_t(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool done() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  // A length byte, then that many bytes, or what is left.
  std::string bytes() {
    // The length byte first: it moves the position the rest is taken from.
    const std::size_t length = byte();
    const std::size_t n = std::min<std::size_t>(length, size_ - std::min(at_, size_));
    std::string out(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return out;
  }
  // The rest as frames, each a 2-byte length, high byte first, and that many
  // bytes, or what is left; a last lone byte makes no frame.
  std::vector<std::string> frames() {
    std::vector<std::string> out;
    while (at_ + 2 <= size_) {
      const std::size_t high = byte();
      const std::size_t length = high << 8 | byte();
      const std::size_t n = std::min(length, size_ - at_);
      out.emplace_back(reinterpret_cast<const char*>(data_ + at_), n);
      at_ += n;
    }
    return out;
  }

private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace vx::test
