#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "share/party.hpp"
#include "share/rule.hpp"
#include "ssh/buffered_io.hpp"
#include "vx/link/peer_bytes.hpp"

namespace vx::link {

// What the connections peers opened here have queued to send them, in all:
// answers their peers have not read yet, and what a key exchange holds back.
// Each source is sure of 16 MiB, or of an even part of the node with more
// than fifteen sources; one that holds its part has its connections read
// nothing more until their peers have read some (an honest node reads its
// answers as they come, and holds a fraction of this).
inline constexpr std::size_t peer_output_budget = std::size_t{256} << 20;
inline constexpr std::size_t guaranteed_source_output = std::size_t{16} << 20;
inline constexpr share::limits_t peer_output_share{.node = peer_output_budget,
                                                    .party = guaranteed_source_output,
                                                    .guaranteed = guaranteed_source_output,
                                                    .guaranteed_shrinks = true};

static_assert(guaranteed_source_output >= 16 * zt::ssh::io::buffered_io_t::default_output_bound);

// The output of one connection a peer opened here, counted for its source in
// the pool of peers' output: while its source holds its even share of that
// pool or more, the connection reads nothing, so that what a source's peers
// leave unread holds back only that source's own requests. Output is counted
// as it is queued, never refused: what is under way when the source reaches
// its share still goes out.
class output_meter_t final : public zt::ssh::io::output_meter_t, public std::enable_shared_from_this<output_meter_t> {
public:
  output_meter_t(peer_bytes_t& pool, const share::party_t& source, boost::asio::any_io_executor executor);

  void on_queued(std::size_t bytes) override { account_.count(bytes); }
  void on_left(std::size_t bytes) override { account_.give_back(bytes); }
  bool holds_reading(std::function<void()> resume) override;

private:
  peer_bytes_t::account_t account_;
  boost::asio::any_io_executor executor_;
};

}  // namespace vx::link
