#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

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
    const std::size_t n = std::min<std::size_t>(byte(), size_ - std::min(at_, size_));
    std::string out(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return out;
  }

private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace vx::test
