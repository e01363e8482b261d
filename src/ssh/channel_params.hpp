#pragma once

#include <cstdint>

namespace zt::ssh::connection {

// What one side announces for its end of a channel (RFC 4254 section 5.1).
class channel_params_t {
public:
  static constexpr std::uint32_t default_window = 0x30000;
  static constexpr std::uint32_t default_max_packet = 0xC000;

  channel_params_t() noexcept = default;
  channel_params_t(std::uint32_t window, std::uint32_t max_packet) noexcept
      : window_(window), max_packet_(max_packet) {}

  // Bytes the peer may send before the next window adjustment.
  std::uint32_t window() const noexcept { return window_; }
  // The largest data payload the peer may send in one message.
  std::uint32_t max_packet() const noexcept { return max_packet_; }

  channel_params_t& set_window(std::uint32_t window) noexcept {
    window_ = window;
    return *this;
  }
  channel_params_t& set_max_packet(std::uint32_t max_packet) noexcept {
    max_packet_ = max_packet;
    return *this;
  }

private:
  std::uint32_t window_ = default_window;
  std::uint32_t max_packet_ = default_max_packet;
};

}  // namespace zt::ssh::connection
