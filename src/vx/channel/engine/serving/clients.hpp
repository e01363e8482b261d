#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include <boost/signals2/dummy_mutex.hpp>
#include <boost/signals2/signal_type.hpp>

#include "io/message_stream.hpp"
#include "remote_engine/engine.hpp"
#include "share/party.hpp"
#include "vx/channel/engine/serving/client.hpp"
#include "vx/channel/engine/serving/info_provider.hpp"
#include "vx/channel/engine/serving/link_limits.hpp"
#include "vx/channel/engine/serving/pools.hpp"
#include "vx/channel/engine/serving/serving_log.hpp"
#include "vx/link/peer_descriptors.hpp"

namespace vx::channel::engine {

// The serving side of the ENGINE channel: one client per ENGINE channel that
// a peer has opened to this node. A client runs the peer's engine sessions on
// the local engine, forwards the engine's callbacks to the peer and its
// results back, writes the peer's aux data into sparse temporary files, and
// passes engine information to a subscribed peer. Any protocol error of a
// peer ends that peer's client with all its sessions and aux files, and no
// other. The clients share the node's pools (pools_t) by party.
class clients_t {
public:
  using client_t = engine::client_t;
  using client_list_t = client_t::list_t;
  using client_gone_signal_t =
      boost::signals2::signal_type<void(), boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type;
  using clock_t = serving_log_t::clock_t;

  // The directory is copied: later changes of the configuration do not reach
  // this object. `now` times the Warnings of the bounds.
  clients_t(remote_engine::engine_t& engine, std::string temp_dir, info_provider_t& info_provider,
            link_limits_t limits = {}, std::function<clock_t::time_point()> now = &clock_t::now);
  // Fires nothing.
  ~clients_t();

  clients_t(const clients_t&) = delete;
  clients_t& operator=(const clients_t&) = delete;

  // The client runs by itself from here on. Channels added with the same
  // link serial (vx::link::link_t::serial) share that link's bounds;
  // without one a channel has them to itself. Those of one `party` (the
  // source its link's peer connected from, vx::link::link_t::party) share
  // every pool of the node; without one their link is the party, and its
  // aux files' descriptors count nowhere.
  void add(std::unique_ptr<io::message_stream_t> stream, std::string name,
           std::optional<std::uint64_t> link_serial = std::nullopt, std::optional<share::party_t> party = std::nullopt);
  // Ends every client's sessions, firing client_gone once per client, then
  // destroys them; nothing is sent to the peers.
  void stop();

  // Where an aux file takes the descriptor it holds, counted for its link's
  // source, or for the link itself when this node opened it
  // (link::link_store_t::take_file_descriptor); none when that party holds
  // its share. Unset, aux files count nowhere.
  using descriptor_taker_t =
      std::function<std::optional<link::peer_descriptors_t::hold_t>(const share::party_t& party)>;
  void set_descriptor_taker(descriptor_taker_t taker) { take_descriptor_ = std::move(taker); }
  const descriptor_taker_t& descriptor_taker() const { return take_descriptor_; }

  // Fired once for every client that ends through a channel failure or stop.
  client_gone_signal_t& client_gone() { return client_gone_; }
  std::size_t size() const { return clients_.size(); }
  const client_list_t& clients() const { return clients_; }
  const std::string& temp_dir() const { return temp_dir_; }
  // Whether the directory may be used now: only while the daemon holds its
  // claim on it. Aux sessions are refused while it may not.
  void set_temp_dir_usable(bool usable) { temp_dir_usable_ = usable; }
  bool temp_dir_usable() const { return temp_dir_usable_; }
  // What all clients hold together.
  std::size_t sessions() const { return pools_.sessions().all(); }
  std::size_t aux_sessions() const { return pools_.aux_sessions().all(); }
  std::uint64_t aux_bytes() const { return pools_.aux_bytes().all(); }
  // The bytes of all clients' messages that wait for the local engine.
  std::uint64_t engine_queue_bytes() const { return pools_.engine_queues().bytes(); }
  // What each party's clients hold, and all of them.
  const pools_t& pools() const { return pools_; }

private:
  friend class engine::client_t;

  remote_engine::engine_t& engine_;
  std::string temp_dir_;
  bool temp_dir_usable_ = true;
  info_provider_t& info_provider_;
  pools_t pools_;
  serving_log_t log_;
  party_groups_t parties_;
  descriptor_taker_t take_descriptor_;
  // The order the next channel comes in.
  std::uint64_t next_age_ = 0;
  // A channel of no link is a party of its own, numbered down from the top,
  // where no link's serial reaches.
  std::uint64_t next_lone_party_ = std::numeric_limits<std::uint64_t>::max();
  client_list_t clients_;
  client_gone_signal_t client_gone_;
};

}  // namespace vx::channel::engine
