#pragma once

#include <memory>
#include <optional>

#include <boost/system/error_code.hpp>

#include "dns/client/query.hpp"

namespace zt::dns::test {

// What a query's callback was called with last, and how many times.
struct outcome_t {
  std::optional<boost::system::error_code> ec;
  int calls = 0;

  client::query_callback_t callback() {
    return [this](const std::shared_ptr<client::query_t>&, const boost::system::error_code& e) {
      ec = e;
      ++calls;
    };
  }
  bool done() const { return calls > 0; }
};

}  // namespace zt::dns::test
