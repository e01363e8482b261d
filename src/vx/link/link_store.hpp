#pragma once

#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/signals2/dummy_mutex.hpp>
#include <boost/signals2/signal_type.hpp>

#include "cf/log_throttle.hpp"
#include "io/callback_wrapper.hpp"
#include "share/holders.hpp"
#include "vx/link/link.hpp"
#include "vx/link/node_id.hpp"
#include "vx/link/output_meter.hpp"
#include "vx/link/peer_bytes.hpp"
#include "vx/link/peer_channels.hpp"
#include "vx/link/peer_descriptors.hpp"
#include "vx/link/store_clock.hpp"

namespace vx::link {

// How a stored link came to be. An accepted link's peer id was never
// verified: the peer stated it in the id exchange, or it was derived from an
// RSA key that anybody can make. A link this node opened reached the
// endpoint it chose, through its own host-key checks; the id is still only
// what the peer at that endpoint claimed.
enum class link_origin_t { accepted, connected };

// Every link of this node, by the peer's node id. A link lives while someone
// holds a reference to it and for 30 seconds after the last one goes; a failed
// link goes as soon as nobody uses it. Several links to one peer may coexist,
// and so may links of several keys that state one node id: none replaces
// another, and only a link this node opened to an endpoint stands in for a
// new connection there (find_connected), so a peer stating another's id
// takes nothing from that node's own links.
class link_store_t {
public:
  class link_entry_t;
  using entries_t = std::multimap<node_id_t, std::unique_ptr<link_entry_t>>;
  // Names an entry until it is erased.
  using position_t = entries_t::iterator;

  template <class Signature>
  using signal_t = typename boost::signals2::signal_type<
      Signature, boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type;

  static constexpr std::chrono::seconds idle_time_limit{30};

  // Owns one link and is its delegate.
  class link_entry_t final : private link_t::delegate_t,
                             public util::callback_wrapper_t,
                             private peer_descriptors_t::closable_t {
  public:
    // Starts the link with the entry as its delegate. A link with an
    // endpoint is one this node opened there.
    link_entry_t(link_store_t* store, position_t position, std::unique_ptr<link_t> link,
                 std::optional<boost::asio::ip::tcp::endpoint> endpoint);
    ~link_entry_t();

    link_origin_t origin() const noexcept { return endpoint_ ? link_origin_t::connected : link_origin_t::accepted; }
    // Where this node connected to, for a link it opened.
    const std::optional<boost::asio::ip::tcp::endpoint>& endpoint() const noexcept { return endpoint_; }

    // Emitted when the entry leaves the store, while it and its link still exist.
    signal_t<void()> erased_signal;
    std::unique_ptr<link_t> link;

  private:
    friend class link_store_t;

    void on_error(std::exception_ptr error) override;
    std::string closable_name() const override;
    void close_for_descriptors() override;
    // An accepted link no longer open (closed, given way, failed) holds no
    // place among its source's links: it counts there no more and gives way
    // to nobody, though it stays stored while its users let go of it.
    void stop_counting();
    void arm_idle_timer();
    void on_idle_timer(const boost::system::error_code& error);

    link_store_t* store_;
    // The store's end once the entry is erased.
    position_t position_;
    const std::optional<boost::asio::ip::tcp::endpoint> endpoint_;
    int references_ = 0;
    std::unique_ptr<store_clock_t::timer_t> idle_timer_;
    bool timer_armed_ = false;
    store_clock_t::time_point last_used_;
    // An accepted link's descriptor, counted for its source until erased
    // (the descriptor closes only with the entry), and, while the link is
    // open, its place and count among its source's links.
    peer_descriptors_t::hold_t descriptor_;
    std::optional<share::holders_t<link_entry_t>::position_t> open_place_;
  };

  // Idle limits measured by the steady clock.
  explicit link_store_t(boost::asio::io_context& io_context);
  // Idle limits measured by the given clock.
  link_store_t(boost::asio::io_context& io_context, std::shared_ptr<store_clock_t> clock);
  // Entries go without erased signals; references still alive release nothing.
  ~link_store_t();
  link_store_t(const link_store_t&) = delete;
  link_store_t& operator=(const link_store_t&) = delete;

  // Stores and starts the link beside any of the same id, then announces it.
  // A link a peer opened here.
  position_t add(node_id_t id, std::unique_ptr<link_t> link);
  // A link this node opened to `endpoint`.
  position_t add_connected(node_id_t id, std::unique_ptr<link_t> link, const boost::asio::ip::tcp::endpoint& endpoint);
  // The oldest entry of the id whose link is still open. A failed link is
  // never handed out, even while references keep it in the store.
  std::optional<position_t> find_live(node_id_t id);
  // The same among the links this node opened to this endpoint (an IPv4
  // address and its IPv4-mapped IPv6 form are one): the only links that may
  // stand in for a new connection there. Neither a peer that connected here
  // nor one reached at another address proves the id it stated.
  std::optional<position_t> find_connected(node_id_t id, const boost::asio::ip::tcp::endpoint& endpoint);
  // One reference fewer; for link_ref_t.
  void release(position_t position);

  position_t begin() { return entries_.begin(); }
  position_t end() { return entries_.end(); }
  std::size_t size() const noexcept { return entries_.size(); }
  // Links peers opened here that are still open, in all and from one source
  // (link_t::party): the share of the links weighs these, and a link stops
  // counting the moment it closes, gives way or fails, not when its users
  // have let go of it. Of one node id and of one key (link_t::peer_key: a
  // proved key, or the address of a peer that proved none), failed ones
  // still stored count too.
  std::size_t accepted_count() const noexcept { return accepted_.all(); }
  std::size_t accepted_count(node_id_t id) const;
  std::size_t accepted_count_of_key(const std::string& key) const;
  std::size_t accepted_count_of_source(const share::party_t& source) const { return accepted_.held_by(source); }
  // The accepted links as they weigh one more of `source`.
  share::holdings_t accepted_holdings(const share::party_t& source) const { return accepted_.holdings(source); }
  // Of the sources other than `except` with an open accepted link, the one
  // that holds most links, how many, and its link opened last; none while
  // no such source holds more than `share`.
  std::optional<position_t> newest_open_accepted_of_most(const share::party_t& except, std::size_t share = 0) const;
  // The link from that source a peer opened last that is still open.
  std::optional<position_t> newest_open_accepted(const share::party_t& source) const;
  // The descriptors peers hold here by source: the accepted links count
  // theirs; the acceptor counts its handshakes and the channels the files
  // they keep for a link.
  peer_descriptors_t& peer_descriptors() noexcept { return peer_descriptors_; }
  const peer_descriptors_t& peer_descriptors() const noexcept { return peer_descriptors_; }
  // A descriptor for a file kept for a link of `source` (an aux file),
  // within the source's share of the peers' part of the descriptor limit
  // (peer_descriptor_share); none when its source holds its share of those
  // left. A source below its share that finds them all held has it at once;
  // in the next turn, if the peers still hold more than their part, the
  // newest handshake, else the newest link, of the source that holds most
  // (while past its share) closes, one for each such file at most.
  std::optional<peer_descriptors_t::hold_t> take_file_descriptor(const share::party_t& source);
  // The channels peers hold open on the links stored, by source; each link
  // counts the channels its peer opens there.
  peer_channels_t& peer_channels() noexcept { return peer_channels_; }
  const peer_channels_t& peer_channels() const noexcept { return peer_channels_; }
  // What the channels of the links stored hold of their peers' messages, by
  // party.
  peer_bytes_t& peer_bytes() noexcept { return peer_bytes_; }
  const peer_bytes_t& peer_bytes() const noexcept { return peer_bytes_; }
  // What the connections peers opened here have queued to send them, by
  // source (output_meter_t).
  peer_bytes_t& peer_output() noexcept { return peer_output_; }
  const peer_bytes_t& peer_output() const noexcept { return peer_output_; }
  // Ends the link and every channel on it, whose users let it go at once;
  // its entry goes then, or at the last release of a reference held apart
  // from its channels.
  void close(position_t position);

  // Runs inside add, once the entry is complete and its link started.
  signal_t<void(position_t)> new_link_signal;

private:
  friend class link_ref_t;

  position_t insert(node_id_t id, std::unique_ptr<link_t> link, std::optional<boost::asio::ip::tcp::endpoint> endpoint);
  void acquire(position_t position) { ++position->second->references_; }
  void erase(position_t position);
  void post_give_way();
  // Closes a link for the files taken past the peers' part, if still past it.
  void give_way_for_files();

  // Set when the store goes; every link reference holds a copy.
  std::shared_ptr<bool> gone_ = std::make_shared<bool>(false);
  boost::asio::io_context& io_context_;
  std::shared_ptr<store_clock_t> clock_;
  entries_t entries_;
  // The open accepted links by source.
  share::holders_t<link_entry_t> accepted_;
  std::unordered_map<std::string, std::size_t> accepted_of_key_;
  peer_descriptors_t peer_descriptors_;
  peer_channels_t peer_channels_;
  peer_bytes_t peer_bytes_{io_context_.get_executor()};
  peer_bytes_t peer_output_{io_context_.get_executor(), peer_output_share};
  util::log_throttle_t file_displace_log_;
  // Files taken past the peers' part for sources below their share, not yet
  // made up for by a link that gave way or descriptors let go; a look is
  // posted while any are.
  std::size_t over_part_ = 0;
};

// A counted use of one stored link: keeps it in the store and not idle.
class link_ref_t {
public:
  link_ref_t(link_store_t& store, link_store_t::position_t position);
  link_ref_t(const link_ref_t& other);
  // The moved-from reference counts nothing.
  link_ref_t(link_ref_t&& other) noexcept;
  link_ref_t& operator=(const link_ref_t& other);
  ~link_ref_t();

  link_store_t::position_t position() const { return position_; }
  link_t& link() const { return *position_->second->link; }
  // False once the store is gone: the link went with it.
  bool store_alive() const { return store_ && !*gone_; }

private:
  void swap(link_ref_t& other) noexcept;

  std::shared_ptr<bool> gone_;
  link_store_t* store_;
  link_store_t::position_t position_;
};

}  // namespace vx::link
