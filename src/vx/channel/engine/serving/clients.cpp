/*
 * Owns the list of serving clients: add appends one for each channel, stop ends them all with a
 * signal for each, and the destructor removes them without one.
 */
#include "vx/channel/engine/serving/clients.hpp"

#include <iterator>
#include <utility>

namespace vx::channel::engine {

clients_t::clients_t(remote_engine::engine_t& engine, std::string temp_dir, info_provider_t& info_provider,
                     link_limits_t limits, std::function<clock_t::time_point()> now)
    : engine_(engine),
      temp_dir_(std::move(temp_dir)),
      info_provider_(info_provider),
      pools_(limits),
      log_(std::move(now)) {}

// Clients refer back to this object, so they go here, while all its members are still alive.
clients_t::~clients_t() {
  while (!clients_.empty()) clients_.pop_front();
}

void clients_t::add(std::unique_ptr<io::message_stream_t> stream, std::string name,
                    std::optional<std::uint64_t> link_serial, std::optional<share::party_t> party) {
  // Without party and serial, the first channel becomes link party 18446744073709551615 and the
  // next one 18446744073709551614.
  const client_t::place_t place{
      .link = link_serial,
      .party = party ? *party : share::party_t::link(link_serial ? *link_serial : next_lone_party_--),
      .counts_descriptors = party.has_value(),
      .age = next_age_++,
  };
  // The empty slot comes first because the client is told its own position in the list.
  clients_.emplace_back();
  const auto position = std::prev(clients_.end());
  *position = std::make_unique<client_t>(*this, position, std::move(stream), std::move(name), place);
}

void clients_t::stop() {
  for (auto& client : clients_) {
    client->end_sessions();
    client_gone_();
  }
  while (!clients_.empty()) clients_.pop_front();
}

}  // namespace vx::channel::engine
