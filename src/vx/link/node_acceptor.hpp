#pragma once

#include <array>
#include <chrono>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "cf/log_throttle.hpp"
#include "io/callback_wrapper.hpp"
#include "share/holders.hpp"
#include "share/party.hpp"
#include "vx/link/link.hpp"
#include "vx/link/link_gate.hpp"
#include "vx/link/link_store.hpp"
#include "vx/link/node_id.hpp"
#include "vx/link/server_handshake.hpp"
#include "vx/link/startup_gate.hpp"

namespace vx::link {

// Takes incoming links on one TCP endpoint: accepts peer nodes one after
// another, runs the server handshake on each, names every new link and adds
// it to the store, beside any link the store already holds for that node.
// A connection the startup gate refuses (too many handshakes under way, or a
// descriptor from the reserve) is closed at once, and a link the link gate
// refuses (the key its peer proved, or for a peer that proved none its
// address, holds too many; its source holds its share; all peers hold too
// many) is closed once its handshake is done; each with a line now and then,
// as are failed handshakes. A link from a source below its fair share
// (source_share_t) that finds the node full closes the newest link of the
// source that holds most in its place; likewise a connection from a source
// below its share of the handshakes under way that finds them all taken ends
// the newest handshake of the source that holds most. The descriptors peers
// hold (handshakes, links, the files kept for links) are shared by source
// within their part of the limit: a connection of a source below its share
// that finds them all held ends the newest handshake, else the newest link,
// of the source that holds most in its place, and finishes its handshake
// there; one of a source past its share is refused, and so is one whose
// source holds its share of the links, which nothing may take its place for.
class node_acceptor_t : private util::callback_wrapper_t {
public:
  using credentials_getter_t = server_handshake_t::credentials_getter_t;

  // Running out of descriptors or memory while accepting is passing: the
  // listener waits this long and accepts again.
  static constexpr std::chrono::milliseconds accept_retry_delay{100};

  // Opens, binds (IPv6 listeners also take IPv4 peers) and listens, then
  // accepts. Any failure throws a system error naming the step; nothing is
  // left open then.
  node_acceptor_t(boost::asio::io_context& io_context, credentials_getter_t credentials, link_store_t& store,
                  const boost::asio::ip::tcp::endpoint& endpoint,
                  std::chrono::steady_clock::duration handshake_deadline = server_handshake_t::default_deadline,
                  const startup_limits_t& limits = {}, const accepted_link_limits_t& link_limits = {});
  // Handshakes under way go without completing; stored links stay.
  ~node_acceptor_t();
  node_acceptor_t(const node_acceptor_t&) = delete;
  node_acceptor_t& operator=(const node_acceptor_t&) = delete;

  // Where peers reach this node, as the system bound it.
  const boost::asio::ip::tcp::endpoint& local_endpoint() const noexcept { return local_endpoint_; }
  // Handshakes under way.
  std::size_t handshake_count() const noexcept { return handshakes_.size(); }
  // Handshakes under way as the limits count them: in all, and of the source
  // of that address.
  std::size_t pending() const noexcept { return under_way_.all(); }
  std::size_t pending_from(const boost::asio::ip::address& address) const {
    return under_way_.held_by(share::party_t::source(address));
  }
  const startup_gate_t& startup_gate() const noexcept { return gate_; }
  const link_gate_t& link_gate() const noexcept { return link_gate_; }
  // Connections taken from the backlog, refused ones included.
  std::size_t accepted_connections() const noexcept { return accepted_connections_; }
  // Accepts retried after a shortage of descriptors or memory.
  std::size_t accept_retries() const noexcept { return accept_retries_; }
  // Handshakes ended for a connection of a source below its share.
  std::size_t handshakes_given_way() const noexcept { return handshakes_given_way_; }
  // Handshakes and links ended for a connection of a source below its share
  // of the peers' descriptors.
  std::size_t given_way_for_descriptors() const noexcept { return given_way_for_descriptors_; }

private:
  struct under_way_t;
  using handshakes_t = std::list<under_way_t>;
  // A handshake under way, counted for its source until done.
  struct under_way_t final : peer_descriptors_t::closable_t {
    node_acceptor_t* acceptor = nullptr;
    handshakes_t::iterator self;
    server_handshake_t handshake;
    boost::asio::ip::tcp::endpoint peer;
    std::optional<share::party_t> source;
    // Its place among its source's handshakes, and its connection's
    // descriptor, until done.
    std::optional<share::holders_t<under_way_t>::position_t> place;
    peer_descriptors_t::hold_t descriptor;

    std::string closable_name() const override;
    void close_for_descriptors() override;
  };

  void accept_next();
  void on_accept(const boost::system::error_code& error);
  // Closes the connection; the log line gives what `verdict` counted.
  void refuse(const boost::asio::ip::tcp::endpoint& peer, startup_gate_t::verdict_t verdict,
              const share::holdings_t& descriptors);
  // How the links stored weigh one more of `source` at the link gate.
  share::verdict_t link_verdict(const share::party_t& source) const;
  // Ends the newest handshake under way of the source that holds most for
  // the new connection, in a node that holds `room` (startup_gate_t::room);
  // false when there is none.
  bool displace_handshake(const boost::asio::ip::tcp::endpoint& peer, const share::party_t& source, std::size_t room);
  // Ends the newest handshake, else closes the newest open link, of the
  // source that holds most descriptors, for the new connection; false when
  // it has neither.
  bool displace_for_descriptors(const boost::asio::ip::tcp::endpoint& peer, const share::party_t& source,
                                const share::holdings_t& descriptors, std::size_t descriptor_limit);
  // A handshake starts or stops counting for its source.
  void count(handshakes_t::iterator handshake, const share::party_t& source);
  void uncount(under_way_t& handshake);
  // Ends a handshake for another source's connection.
  void end_handshake(handshakes_t::iterator handshake);
  void refuse_link(const boost::asio::ip::tcp::endpoint& peer, node_id_t id, link_gate_t::verdict_t verdict,
                   std::unique_ptr<link_t> link);
  // Closes the newest open link of the source that holds most, past its
  // share, for a new link of `source`; false when none has one open.
  bool displace(const boost::asio::ip::tcp::endpoint& peer, node_id_t id, const held_links_t& held,
                const share::party_t& source);
  void log_failure(std::exception_ptr error);
  void on_handshake_complete(handshakes_t::iterator handshake, const boost::asio::ip::tcp::endpoint& peer,
                             std::exception_ptr error, node_id_t id, std::unique_ptr<link_t> link);

  boost::asio::io_context& io_context_;
  credentials_getter_t credentials_;
  link_store_t& store_;
  std::chrono::steady_clock::duration handshake_deadline_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint local_endpoint_;
  boost::asio::ip::tcp::endpoint peer_endpoint_;
  boost::asio::ip::tcp::socket next_socket_;
  boost::asio::steady_timer retry_timer_;
  handshakes_t handshakes_;
  // The handshakes under way by source, and the order of the last started.
  share::holders_t<under_way_t> under_way_;
  std::uint64_t started_ = 0;
  startup_gate_t gate_;
  std::minstd_rand random_;
  util::log_throttle_t shortage_log_;
  // One per reason, so that one kind of refusal does not hide another.
  std::array<util::log_throttle_t, startup_gate_t::verdict_count> refusal_logs_;
  link_gate_t link_gate_;
  std::array<util::log_throttle_t, link_gate_t::verdict_count> link_refusal_logs_;
  util::log_throttle_t displace_log_;
  util::log_throttle_t displace_handshake_log_;
  util::log_throttle_t displace_for_descriptors_log_;
  // Failed handshakes are one reason: a peer that resets in a loop costs a
  // line now and then.
  util::log_throttle_t failure_log_;
  std::size_t accepted_connections_ = 0;
  std::size_t accept_retries_ = 0;
  std::size_t handshakes_given_way_ = 0;
  std::size_t given_way_for_descriptors_ = 0;
};

// A source's guaranteed links, with an aux file each, fit its guaranteed
// descriptors.
static_assert(guaranteed_source_descriptors >= 2 * guaranteed_source_links);

}  // namespace vx::link
