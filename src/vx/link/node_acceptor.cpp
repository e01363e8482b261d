#include "vx/link/node_acceptor.hpp"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/system/system_error.hpp>

#include "cf/exception.hpp"
#include "cf/log_sink.hpp"
#include "io/descriptor_limit.hpp"
#include "io/endpoint_text.hpp"

namespace vx::link {
namespace {

constexpr const char* acceptor_prefix = "Node acceptor: ";

template <class... Parts>
void log_acceptor(util::log_level_t level, const Parts&... parts) {
  util::log_parts(level, acceptor_prefix, parts...);
}

// A peer that holds many connections open must not stop the daemon: running
// out of descriptors or memory passes, and the next peer waits in the backlog.
bool is_resource_shortage(const boost::system::error_code& error) {
  if (error.category() != boost::system::system_category()) return false;
  const int value = error.value();
  return value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM;
}

void check(const boost::system::error_code& error, const std::string& what) {
  if (error) throw boost::system::system_error(error, what);
}

// Moves the connection onto the lowest free descriptor: the one that a
// handshake ended for it just freed, so that it holds none of the reserve and
// the next connection finds no room below it.
void move_to_lowest_descriptor(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp& protocol) {
  const int high = socket.release();
  const int low = ::fcntl(high, F_DUPFD_CLOEXEC, 0);
  const int error = errno;
  ::close(high);
  if (low < 0) throw std::system_error(error, std::generic_category(), "Cannot move connection to a free descriptor");
  socket.assign(protocol, low);
}

}  // namespace

node_acceptor_t::node_acceptor_t(boost::asio::io_context& io_context, credentials_getter_t credentials,
                                 link_store_t& store, const boost::asio::ip::tcp::endpoint& endpoint,
                                 std::chrono::steady_clock::duration handshake_deadline,
                                 const startup_limits_t& limits, const accepted_link_limits_t& link_limits)
    : io_context_(io_context),
      credentials_(std::move(credentials)),
      store_(store),
      handshake_deadline_(handshake_deadline),
      acceptor_(io_context),
      next_socket_(io_context),
      retry_timer_(io_context),
      gate_(limits),
      random_(std::random_device{}()),
      link_gate_(link_limits) {
  boost::system::error_code error;
  acceptor_.open(endpoint.protocol(), error);
  check(error, "Cannot open TCP socket");
  if (endpoint.address().is_v6()) {
    acceptor_.set_option(boost::asio::ip::v6_only(false), error);
    check(error, "Cannot set IPV6_V6ONLY to false");
  }
  acceptor_.set_option(boost::asio::socket_base::reuse_address(true), error);
  check(error, "Cannot reuse socket address");
  acceptor_.bind(endpoint, error);
  check(error, "Cannot bind to " + io::endpoint_text(endpoint));
  acceptor_.listen(128, error);
  check(error, "Cannot listen on TCP socket");
  local_endpoint_ = acceptor_.local_endpoint(error);
  check(error, "Cannot get socket name");
  accept_next();
}

node_acceptor_t::~node_acceptor_t() {
  // The handshakes first: each still holds a connection of this listener.
  handshakes_.clear();
}

void node_acceptor_t::accept_next() {
  acceptor_.async_accept(next_socket_, peer_endpoint_,
                         wrap([this](const boost::system::error_code& error) { on_accept(error); }));
}

void node_acceptor_t::on_accept(const boost::system::error_code& error) {
  if (error) {
    if (!is_resource_shortage(error)) throw boost::system::system_error(error, "Cannot accept TCP connection");
    util::log_throttled(shortage_log_, util::log_error, acceptor_prefix, "Cannot accept TCP connection: ",
                        error.message(), ", retrying in 100 ms");
    ++accept_retries_;
    retry_timer_.expires_after(accept_retry_delay);
    retry_timer_.async_wait(wrap([this](const boost::system::error_code& e) {
      if (!e) accept_next();
    }));
    return;
  }
  ++accepted_connections_;
  const boost::asio::ip::tcp::endpoint peer = peer_endpoint_;
  // Read at every accept: the limit may be changed from outside the process.
  const std::size_t descriptor_limit = io::descriptor_limit();
  const int descriptor = next_socket_.native_handle();
  const source_holdings_t held = store_.peer_descriptors().holdings(share::party_t::source(peer.address()));
  const std::size_t room = gate_.room(descriptor, descriptor_limit, held);
  const bool out_of_descriptors = room < gate_.limits().full;
  const auto verdict = startup_gate_t::unless_link_refused(
      gate_.check(peer.address(), descriptor, descriptor_limit, static_cast<unsigned>(random_() % 100), held),
      link_verdict(share::party_t::source(peer.address())));
  const bool displaced = verdict == startup_gate_t::verdict_t::displace_most ||
                         verdict == startup_gate_t::verdict_t::displace_link;
  if (displaced) {
    const bool given_way = verdict == startup_gate_t::verdict_t::displace_most
                               ? displace_handshake(peer, room)
                               : displace_for_descriptors(peer, held, descriptor_limit);
    if (!given_way) {
      refuse(peer, out_of_descriptors ? startup_gate_t::verdict_t::descriptors_reserved
                                      : startup_gate_t::verdict_t::full,
             held);
      accept_next();
      return;
    }
  } else if (verdict != startup_gate_t::verdict_t::admit) {
    refuse(peer, verdict, held);
    accept_next();
    return;
  }
  log_acceptor(util::log_debug, "new client accepted: ", io::endpoint_text(peer));

  const auto handshake = handshakes_.emplace(handshakes_.end());
  boost::asio::ip::tcp::socket socket = std::move(next_socket_);
  next_socket_ = boost::asio::ip::tcp::socket(io_context_);
  try {
    // A link given way frees its descriptor only in a later turn: a
    // connection in its place keeps the one it has.
    if (verdict == startup_gate_t::verdict_t::displace_most && out_of_descriptors)
      move_to_lowest_descriptor(socket, local_endpoint_.protocol());
    handshake->peer = peer;
    handshake->handshake = server_handshake_t(
        io_context_, credentials_, std::move(socket),
        wrap([this, handshake, peer](std::exception_ptr e, node_id_t id, std::unique_ptr<link_t> link) {
          on_handshake_complete(handshake, peer, std::move(e), id, std::move(link));
        }),
        handshake_deadline_);
    gate_.add(peer.address());
    handshake->descriptor = store_.peer_descriptors().take(share::party_t::source(peer.address()));
  } catch (const std::exception&) {
    // A handshake that cannot even start drops this peer only.
    handshakes_.erase(handshake);
    log_failure(std::current_exception());
  }
  accept_next();
}

source_share_t::verdict_t node_acceptor_t::link_verdict(const share::party_t& source) const {
  // Its key is not known yet: only its source's share of the links counts.
  const auto most_holder = store_.most_accepted_source(source);
  const std::size_t most = most_holder ? most_holder->second : 0;
  const std::size_t of_source = store_.accepted_count_of_source(source);
  return source_share_t(link_gate_.limits().sources)
      .check({.of_source = of_source,
              .all = store_.accepted_count(),
              .most_of_another = most,
              .other_sources = store_.accepted_source_count() - (of_source > 0 ? 1 : 0)});
}

void node_acceptor_t::refuse(const boost::asio::ip::tcp::endpoint& peer, startup_gate_t::verdict_t verdict,
                             const source_holdings_t& held) {
  boost::system::error_code ignored;
  next_socket_.close(ignored);
  // What the verdict counted: the descriptors peers hold, the links, or the handshakes under way.
  std::string counts;
  if (verdict == startup_gate_t::verdict_t::descriptors_reserved ||
      verdict == startup_gate_t::verdict_t::descriptor_share) {
    counts = std::to_string(held.all) + " descriptors held by peers, " + std::to_string(held.of_source) +
             " by its source";
  } else if (verdict == startup_gate_t::verdict_t::link_share) {
    counts = std::to_string(store_.accepted_count()) + " links in all, " +
             std::to_string(store_.accepted_count_of_source(share::party_t::source(peer.address()))) + " from its source";
  } else {
    counts = std::to_string(gate_.pending()) + " handshakes in all, " +
             std::to_string(gate_.pending_from(peer.address())) + " from its source";
  }
  util::log_throttled(refusal_logs_[static_cast<std::size_t>(verdict)], util::log_warning, acceptor_prefix,
                      "Cannot accept client ", io::endpoint_text(peer), ": ", startup_gate_t::describe(verdict), " (",
                      counts, ")");
}

bool node_acceptor_t::displace_handshake(const boost::asio::ip::tcp::endpoint& peer, std::size_t room) {
  const auto most = gate_.most_other_source(peer.address());
  if (!most) return false;
  const auto newest = newest_handshake(most->first);
  if (!newest) return false;
  const boost::asio::ip::tcp::endpoint given_way = (*newest)->peer;
  util::log_throttled(displace_handshake_log_, util::log_warning, acceptor_prefix, "Closing connection of client ",
                      io::endpoint_text(given_way), " (", share::party_t::source(given_way.address()).text(), ", ",
                      std::to_string(most->second), " handshakes under way, the most) for client ",
                      io::endpoint_text(peer), " (", std::to_string(gate_.pending_from(peer.address())),
                      " from its source, ", std::to_string(gate_.pending()), " in all, ",
                      std::to_string(gate_.sources() + (gate_.pending_from(peer.address()) > 0 ? 0 : 1)),
                      " sources, a share of ", std::to_string(gate_.fair_share(peer.address(), room)),
                      room < gate_.limits().full ? " of the " + std::to_string(room) + " the descriptors left allow)"
                                                 : std::string(")"));
  // Not inside any completion of its own: the accept runs apart from it.
  handshakes_.erase(*newest);
  gate_.remove(given_way.address());
  ++handshakes_given_way_;
  return true;
}

std::optional<node_acceptor_t::handshakes_t::iterator> node_acceptor_t::newest_handshake(const share::party_t& source) {
  const auto newest = std::find_if(handshakes_.rbegin(), handshakes_.rend(), [&](const under_way_t& under_way) {
    return !under_way.done && share::party_t::source(under_way.peer.address()) == source;
  });
  if (newest == handshakes_.rend()) return std::nullopt;
  return std::next(newest).base();
}

std::optional<node_acceptor_t::closable_t> node_acceptor_t::newest_closable(const share::party_t& source) {
  if (auto handshake = newest_handshake(source)) return *handshake;
  if (auto link = store_.newest_open_accepted(source)) return *link;
  return std::nullopt;
}

bool node_acceptor_t::displace_for_descriptors(const boost::asio::ip::tcp::endpoint& peer,
                                               const source_holdings_t& held, std::size_t descriptor_limit) {
  const share::party_t source = share::party_t::source(peer.address());
  const auto most_holder = store_.peer_descriptors().most_of(
      [&](const share::party_t& of) { return of != source && newest_closable(of).has_value(); });
  if (!most_holder) return false;
  const auto& [most_source, most] = *most_holder;
  // Never one at its share, though a party that cannot give way (a link
  // this node opened, for its files) may hold more.
  const std::size_t share = source_share_t(gate_.descriptor_share(descriptor_limit)).fair_share(held.other_sources);
  if (most <= share) return false;
  const std::optional<closable_t> closable = newest_closable(most_source);
  if (!closable) return false;
  const auto* handshake = std::get_if<handshakes_t::iterator>(&*closable);
  const std::string given_way = handshake ? "connection of client " + io::endpoint_text((*handshake)->peer)
                                          : "link " + std::get<link_store_t::position_t>(*closable)->second->link->name;
  util::log_throttled(
      displace_for_descriptors_log_, util::log_warning, acceptor_prefix, "Closing ", given_way, " (",
      most_source.text(), ", ", std::to_string(most), " descriptors, the most) for client ", io::endpoint_text(peer), " (",
      std::to_string(held.of_source), " from its source, ", std::to_string(held.all), " in all, ",
      std::to_string(held.other_sources + 1), " sources, a share of ", std::to_string(share), " of the ",
      std::to_string(gate_.descriptor_share(descriptor_limit).node), " descriptors peers may hold)");
  if (handshake) {
    const boost::asio::ip::address address = (*handshake)->peer.address();
    // Not inside any completion of its own: the accept runs apart from it.
    handshakes_.erase(*handshake);
    gate_.remove(address);
  } else {
    store_.close(std::get<link_store_t::position_t>(*closable));
  }
  ++given_way_for_descriptors_;
  return true;
}

void node_acceptor_t::on_handshake_complete(handshakes_t::iterator handshake,
                                            const boost::asio::ip::tcp::endpoint& peer, std::exception_ptr error,
                                            node_id_t id, std::unique_ptr<link_t> link) {
  // Not inside its own completion: the handshake goes in a later turn.
  handshake->done = true;
  boost::asio::post(io_context_, wrap([this, handshake] { handshakes_.erase(handshake); }));
  gate_.remove(peer.address());
  // A link stored counts the descriptor as its own.
  handshake->descriptor.release();

  if (error) return log_failure(error);
  const std::string id_text = id.to_string();
  log_acceptor(util::log_debug, "handshake complete; client node id is ", id_text);
  link->name = id_text + " " + io::endpoint_text(peer);
  // A peer that proved no key is known by the address it connects from.
  const bool proved_key = !link->peer_key.empty();
  link->peer_key = peer_key_of(link->peer_key, peer.address());
  link->party = share::party_t::source(peer.address());
  const auto most_holder = store_.most_accepted_source(link->party);
  const std::size_t most = most_holder ? most_holder->second : 0;
  const std::size_t of_source = store_.accepted_count_of_source(link->party);
  const held_links_t held{.all = store_.accepted_count(),
                          .of_key = store_.accepted_count_of_key(link->peer_key),
                          .of_source = of_source,
                          .most_of_another_source = most,
                          .other_sources = store_.accepted_source_count() - (of_source > 0 ? 1 : 0)};
  const auto verdict = link_gate_.check(held, proved_key);
  if (verdict == link_gate_t::verdict_t::displace_most) {
    // Its links may all be closed already and still in use: then nothing gives way.
    if (!most_holder || !displace(most_holder->first, peer, id, held))
      return refuse_link(peer, id, link_gate_t::verdict_t::full, std::move(link));
  } else if (verdict != link_gate_t::verdict_t::admit) {
    return refuse_link(peer, id, verdict, std::move(link));
  }
  store_.add(id, std::move(link));
}

bool node_acceptor_t::displace(const share::party_t& most_source, const boost::asio::ip::tcp::endpoint& peer,
                               node_id_t id, const held_links_t& held) {
  const auto newest = store_.newest_open_accepted(most_source);
  if (!newest) return false;
  util::log_throttled(displace_log_, util::log_warning, acceptor_prefix, "Closing link ", (*newest)->second->link->name,
                      " (", most_source.text(), ", ", std::to_string(held.most_of_another_source),
                      " links, the most) for client ", io::endpoint_text(peer), " (node ", id.to_string(), ", ",
                      std::to_string(held.of_source), " from its source, ", std::to_string(held.all), " in all, ",
                      std::to_string(held.other_sources + 1), " sources, a share of ",
                      std::to_string(source_share_t(link_gate_.limits().sources).fair_share(held.other_sources)),
                      ")");
  store_.close(*newest);
  return true;
}

void node_acceptor_t::refuse_link(const boost::asio::ip::tcp::endpoint& peer, node_id_t id,
                                  link_gate_t::verdict_t verdict, std::unique_ptr<link_t> link) {
  // The peer hears the disconnect of a closed link; the links stored stay.
  link->close();
  const bool by_address = is_address_key(link->peer_key);
  const std::string party = by_address ? "no key, " + link->peer_key : "key " + link->peer_key;
  const std::size_t of_party = store_.accepted_count_of_key(link->peer_key);
  const std::size_t of_source = store_.accepted_count_of_source(link->party);
  const std::string source = link->party.text();
  auto holder = std::make_shared<std::unique_ptr<link_t>>(std::move(link));
  boost::asio::post(io_context_, [holder] { holder->reset(); });
  util::log_throttled(link_refusal_logs_[static_cast<std::size_t>(verdict)], util::log_warning, acceptor_prefix,
                      "Cannot accept client ", io::endpoint_text(peer), " (node ", id.to_string(), ", ", party,
                      "): ", link_gate_t::describe(verdict), " (", std::to_string(of_party),
                      by_address ? " of its address, " : " of its key, ", std::to_string(of_source),
                      " from its ", source, ", ", std::to_string(store_.accepted_count()), " in all)");
}

void node_acceptor_t::log_failure(std::exception_ptr error) {
  util::log_throttled(failure_log_, util::log_info, acceptor_prefix, "Cannot accept client: ",
                      util::exception_text(error));
}

}  // namespace vx::link
