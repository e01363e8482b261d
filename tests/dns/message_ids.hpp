#pragma once

#include <cstdint>
#include <utility>

#include "dns/message_id.hpp"

namespace zt::dns::test {

// New queries draw their ids from `source` while this lives; the random
// source is back afterwards, also when a test fails.
class message_ids_t {
public:
  explicit message_ids_t(message_id_source_t source) { set_message_id_source(std::move(source)); }
  ~message_ids_t() { set_message_id_source(nullptr); }
  // Every query draws `id`: a query that meets it in use keeps it.
  static message_ids_t always(std::uint16_t id) {
    return message_ids_t([id] { return id; });
  }

  message_ids_t(const message_ids_t&) = delete;
  message_ids_t& operator=(const message_ids_t&) = delete;
};

}  // namespace zt::dns::test
