#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zt::ssh::transport {

class algo_factory_impl_t;

// Computes the tag of one packet: MAC(key, sequence number || unencrypted packet).
class mac_t {
public:
  virtual ~mac_t() = default;
  virtual std::size_t length() const = 0;
  virtual std::string compute(std::uint32_t sequence_number, const void* data, std::size_t size) = 0;
};

namespace mac {

// The state before the first key exchange: no tag at all.
class none_t final : public mac_t {
public:
  std::size_t length() const override { return 0; }
  std::string compute(std::uint32_t, const void*, std::size_t) override { return {}; }
};

// Registers "none" as a negotiable MAC. The default sets never offer it.
void add_none(algo_factory_impl_t& factory);

}  // namespace mac

}  // namespace zt::ssh::transport
