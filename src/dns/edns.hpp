#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "dns/bytes.hpp"
#include "dns/decoder.hpp"
#include "dns/encoder.hpp"
#include "dns/rcode.hpp"

namespace zt::dns {
class dname_cache_t;
}

namespace zt::dns::edns {

// One option of an OPT record; decode() gets exactly the option's bytes.
class option_t {
public:
  virtual void decode(decoder_t& d) = 0;
  virtual void encode(encoder_t& e) const = 0;
  virtual ~option_t() = default;
};

class unknown_option_t final : public option_t {
public:
  bytes_t data;

  void decode(decoder_t& d) override;
  void encode(encoder_t& e) const override;
};

// A new option of the type registered for the code; no type is registered,
// so every option is kept as unknown_option_t.
std::shared_ptr<option_t> make_option(std::int32_t code);

// The OPT pseudo-record: the sender's UDP payload size in the class field,
// the upper 8 bits of the message's rcode, version 0 and the flags in the TTL
// field, then the options.
struct record_t {
  static constexpr std::uint16_t default_payload_size = 4096;

  std::uint16_t payload_size = default_payload_size;
  std::uint16_t flags = 0;
  // At most one per code.
  std::map<std::int32_t, std::shared_ptr<option_t>> options;

  // d stands at the record's name. Sets the upper bits of `rcode`.
  void decode(decoder_t& d, rcode_t& rcode);
  void encode(encoder_t& e, rcode_t rcode, dname_cache_t* cache) const;
};

}  // namespace zt::dns::edns
