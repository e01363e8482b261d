/*
 * Listens for peers, runs a handshake on each connection it admits and hands the finished links to
 * the link store. A connection is weighed twice: at accept, by handshakes under way, descriptors
 * and its source's links, and again once the handshake has shown its key. At either point a
 * newcomer may be refused, or may take the place of something held by a source past its share.
 * Handshakes under way live in handshakes_ and are counted by source in under_way_ and in the
 * store's descriptor counts; these must be left before an entry goes. One accept is pending at a
 * time, and each admitted or refused connection arms the next.
 */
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
  // The numbers compared below are errno values, which carry that meaning in the system category
  // alone; another category may use the same number for something else.
  if (error.category() != boost::system::system_category()) return false;
  const int value = error.value();
  return value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM;
}

// Turns a failed setup step into an exception that names the step.
void check(const boost::system::error_code& error, const std::string& what) {
  if (error) throw boost::system::system_error(error, what);
}

// Moves the connection onto the lowest free descriptor: the one that a
// handshake ended for it just freed, so that it holds none of the reserve and
// the next connection finds no room below it.
void move_to_lowest_descriptor(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp& protocol) {
  // The socket gives up its descriptor first, so that asio no longer watches the old number when
  // it is closed.
  const int high = socket.release();
  // F_DUPFD from 0 picks the lowest number not in use. With 0 to 9 open except 5, and the
  // connection on 9, it moves to 5 and 9 is closed.
  const int low = ::fcntl(high, F_DUPFD_CLOEXEC, 0);
  // Saved before close, which may overwrite errno.
  const int error = errno;
  ::close(high);
  // By now the old descriptor is closed too, so the connection is lost; on_accept catches this and
  // drops the peer.
  if (low < 0) throw std::system_error(error, std::generic_category(), "Cannot move connection to a free descriptor");
  socket.assign(protocol, low);
}

}  // namespace

// Opens, binds and listens before arming the first accept. A step that fails throws, so a
// constructed acceptor is a listening one.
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
    // An IPv6 listener takes IPv4 peers as well, as IPv4-mapped addresses. The option has to be
    // set before bind.
    acceptor_.set_option(boost::asio::ip::v6_only(false), error);
    check(error, "Cannot set IPV6_V6ONLY to false");
  }
  // Lets a restarted daemon bind its port again while connections of the previous run linger in
  // TIME_WAIT.
  acceptor_.set_option(boost::asio::socket_base::reuse_address(true), error);
  check(error, "Cannot reuse socket address");
  acceptor_.bind(endpoint, error);
  check(error, "Cannot bind to " + io::endpoint_text(endpoint));
  acceptor_.listen(128, error);
  check(error, "Cannot listen on TCP socket");
  // Asked of the socket rather than copied from the argument: with port 0 the system picks the
  // port at bind.
  local_endpoint_ = acceptor_.local_endpoint(error);
  check(error, "Cannot get socket name");
  accept_next();
}

node_acceptor_t::~node_acceptor_t() {
  // The handshakes first: each still holds a connection of this listener.
  handshakes_.clear();
}

// The pending accept writes to next_socket_ and peer_endpoint_, so both belong to it until
// on_accept runs, and a second accept must not be started beside it.
void node_acceptor_t::accept_next() {
  acceptor_.async_accept(next_socket_, peer_endpoint_,
                         wrap([this](const boost::system::error_code& error) { on_accept(error); }));
}

// Decides what becomes of one accepted connection: refused, admitted, or admitted in place of
// another. Unless it throws, each path ends by arming the next accept, at once or through the
// retry timer; a path that forgot to would leave the node deaf to new peers.
void node_acceptor_t::on_accept(const boost::system::error_code& error) {
  if (error) {
    if (!is_resource_shortage(error)) throw boost::system::system_error(error, "Cannot accept TCP connection");
    util::log_throttled(shortage_log_, util::log_error, acceptor_prefix, "Cannot accept TCP connection: ",
                        error.message(), ", retrying in 100 ms");
    ++accept_retries_;
    // The waiting connection stays in the backlog, so accepting again at once would fail the same
    // way and spin the event loop while the shortage lasts.
    retry_timer_.expires_after(accept_retry_delay);
    retry_timer_.async_wait(wrap([this](const boost::system::error_code& e) {
      if (!e) accept_next();
    }));
    return;
  }
  ++accepted_connections_;
  // Copied because the next accept overwrites peer_endpoint_, while the handshake needs its peer's
  // address to the end.
  const boost::asio::ip::tcp::endpoint peer = peer_endpoint_;
  const share::party_t source = share::party_t::source(peer.address());
  // Read at every accept: the limit may be changed from outside the process.
  const std::size_t descriptor_limit = io::descriptor_limit();
  const int descriptor = next_socket_.native_handle();
  const share::holdings_t descriptors = store_.peer_descriptors().holdings(source);
  const std::size_t room = gate_.room(descriptor, descriptor_limit, under_way_.all(), descriptors);
  // True when the descriptors left allow fewer handshakes than the configured limit: with a limit
  // of 100 and room for 40, descriptors are what is short. It picks the reason given in a refusal
  // and whether the newcomer moves to the freed descriptor.
  const bool out_of_descriptors = room < gate_.limits().full;
  // The gate weighs handshakes and descriptors, with a random draw from 0 to 99, and the source's
  // share of the links is weighed along with it, so that a handshake is not spent on a link bound
  // to be refused.
  const auto verdict = startup_gate_t::unless_link_refused(
      gate_.check(under_way_.holdings(source), descriptor, descriptor_limit, static_cast<unsigned>(random_() % 100),
                  descriptors),
      link_verdict(source));
  const bool displaced = verdict == startup_gate_t::verdict_t::displace_most ||
                         verdict == startup_gate_t::verdict_t::displace_link;
  // The place is made before the newcomer is set up. If nobody can give way, nothing has been
  // closed and the newcomer is refused.
  if (displaced) {
    const bool given_way = verdict == startup_gate_t::verdict_t::displace_most
                               ? displace_handshake(peer, source, room)
                               : displace_for_descriptors(peer, source, descriptors, descriptor_limit);
    if (!given_way) {
      refuse(peer, out_of_descriptors ? startup_gate_t::verdict_t::descriptors_reserved
                                      : startup_gate_t::verdict_t::full,
             descriptors);
      accept_next();
      return;
    }
  } else if (verdict != startup_gate_t::verdict_t::admit) {
    refuse(peer, verdict, descriptors);
    accept_next();
    return;
  }
  log_acceptor(util::log_debug, "new client accepted: ", io::endpoint_text(peer));

  // The entry is made first, since the completion and the entry itself keep this iterator. It is
  // held across later insertions, so handshakes_ must be a container whose iterators survive them.
  const auto handshake = handshakes_.emplace(handshakes_.end());
  handshake->acceptor = this;
  handshake->self = handshake;
  boost::asio::ip::tcp::socket socket = std::move(next_socket_);
  // The next accept needs a socket that is not open.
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
        handshake_deadline_, std::make_shared<output_meter_t>(store_.peer_output(), source, io_context_.get_executor()));
    // Counted after the handshake has started; if starting throws, there is no place to give back,
    // and uncount stops after the descriptor.
    count(handshake, source);
  } catch (const std::exception&) {
    // A handshake that cannot even start drops this peer only.
    uncount(*handshake);
    // After uncount, because the place in under_way_ refers to this entry.
    handshakes_.erase(handshake);
    log_failure(std::current_exception());
  }
  accept_next();
}

// Completes the "Closing ..." message of displace_for_descriptors.
std::string node_acceptor_t::under_way_t::closable_name() const {
  return "connection of client " + io::endpoint_text(peer);
}

// Destroys this entry, so the caller must not touch it afterwards.
void node_acceptor_t::under_way_t::close_for_descriptors() { acceptor->end_handshake(self); }

// Enters the handshake in both counts under one order number, which grows by one with each
// handshake, so the highest is the newest. The descriptor's order also carries handshake_order,
// which marks it as a handshake's.
void node_acceptor_t::count(handshakes_t::iterator handshake, const share::party_t& source) {
  const std::uint64_t order = ++started_;
  // Set before the place exists, because uncount reads the source whenever there is a place.
  handshake->source = source;
  // Joined before counted, so that uncount, which goes by the place, never
  // leaves a count behind.
  handshake->place = under_way_.join(source, order, *handshake);
  under_way_.add(source);
  handshake->descriptor =
      store_.peer_descriptors().take(source, *handshake, peer_descriptors_t::handshake_order | order);
}

// May be called again for the same entry: the place is reset, so a second call does not lower the
// count twice.
void node_acceptor_t::uncount(under_way_t& handshake) {
  handshake.descriptor.release();
  if (!handshake.place) return;
  under_way_.leave(*handshake.place);
  under_way_.remove(*handshake.source);
  handshake.place.reset();
}

// Ends a handshake that has not completed. A completed one has left the counts by which givers are
// found, so it is not picked here while its own posted erase is pending, and is not erased twice.
void node_acceptor_t::end_handshake(handshakes_t::iterator handshake) {
  uncount(*handshake);
  // Not inside any completion of its own: the accept runs apart from it.
  handshakes_.erase(handshake);
}

// Weighed at accept, before the handshake; on_handshake_complete weighs again, as other links may
// have come or gone meanwhile.
share::verdict_t node_acceptor_t::link_verdict(const share::party_t& source) const {
  // Its key is not known yet: only its source's share of the links counts.
  return share::rule_t(link_gate_.limits().sources).check(store_.accepted_holdings(source));
}

// Closes the connection without a handshake, which also leaves next_socket_ ready for the next
// accept. The caller arms that accept.
void node_acceptor_t::refuse(const boost::asio::ip::tcp::endpoint& peer, startup_gate_t::verdict_t verdict,
                             const share::holdings_t& descriptors) {
  boost::system::error_code ignored;
  next_socket_.close(ignored);
  const share::party_t source = share::party_t::source(peer.address());
  // What the verdict counted: the descriptors peers hold, the links, or the handshakes under way.
  std::string counts;
  if (verdict == startup_gate_t::verdict_t::descriptors_reserved ||
      verdict == startup_gate_t::verdict_t::descriptor_share) {
    counts = std::to_string(descriptors.node) + " descriptors held by peers, " + std::to_string(descriptors.party) +
             " by its source";
  } else if (verdict == startup_gate_t::verdict_t::link_share) {
    counts = std::to_string(store_.accepted_count()) + " links in all, " +
             std::to_string(store_.accepted_count_of_source(source)) + " from its source";
  } else {
    counts = std::to_string(under_way_.all()) + " handshakes in all, " + std::to_string(under_way_.held_by(source)) +
             " from its source";
  }
  // Each verdict has its own throttle, so a flood of refusals for one reason does not silence
  // another. The verdict is the index, so the array needs a slot for each value passed here.
  util::log_throttled(refusal_logs_[static_cast<std::size_t>(verdict)], util::log_warning, acceptor_prefix,
                      "Cannot accept client ", io::endpoint_text(peer), ": ", startup_gate_t::describe(verdict), " (",
                      counts, ")");
}

// Closes the newest handshake of the source with most under way, provided it holds more than an
// even share of the room among the sources, the newcomer's included. Returns false, with nothing
// closed, when no other source is past that share.
bool node_acceptor_t::displace_handshake(const boost::asio::ip::tcp::endpoint& peer, const share::party_t& source,
                                         std::size_t room) {
  const share::holdings_t held = under_way_.holdings(source);
  const std::size_t share = share::rule_t(gate_.handshake_share(room)).even_share(held.other_parties);
  const auto giver = under_way_.newest_of_most_other_than(source, share);
  if (!giver) return false;
  // Logged before the handshake ends, since the giver's address lives in the entry that is about
  // to go.
  util::log_throttled(displace_handshake_log_, util::log_warning, acceptor_prefix, "Closing connection of client ",
                      io::endpoint_text(giver->member->peer), " (", giver->party.text(), ", ",
                      std::to_string(giver->held), " handshakes under way, the most) for client ",
                      io::endpoint_text(peer), " (", std::to_string(held.party), " from its source, ",
                      std::to_string(held.node), " in all, ", std::to_string(held.other_parties + 1),
                      " sources, a share of ", std::to_string(share),
                      room < gate_.limits().full ? " of the " + std::to_string(room) + " the descriptors left allow)"
                                                 : std::string(")"));
  end_handshake(giver->member->self);
  ++handshakes_given_way_;
  return true;
}

// Like displace_handshake, but weighs descriptors, so the one that gives way may be a handshake or
// a stored link. A link's descriptor is freed in a later turn.
bool node_acceptor_t::displace_for_descriptors(const boost::asio::ip::tcp::endpoint& peer,
                                               const share::party_t& source, const share::holdings_t& descriptors,
                                               std::size_t descriptor_limit) {
  // Never one at its share, though a party that cannot give way (a link
  // this node opened, for its files) may hold more.
  const share::limits_t limits = gate_.descriptor_share(descriptor_limit);
  const std::size_t share = share::rule_t(limits).even_share(descriptors.other_parties);
  const auto giver = store_.peer_descriptors().giver_other_than(source, share);
  if (!giver) return false;
  util::log_throttled(displace_for_descriptors_log_, util::log_warning, acceptor_prefix, "Closing ",
                      giver->member->closable_name(), " (", giver->party.text(), ", ", std::to_string(giver->held),
                      " descriptors, the most) for client ", io::endpoint_text(peer), " (",
                      std::to_string(descriptors.party), " from its source, ", std::to_string(descriptors.node),
                      " in all, ", std::to_string(descriptors.other_parties + 1), " sources, a share of ",
                      std::to_string(share), " of the ", std::to_string(limits.node), " descriptors peers may hold)");
  // The message above had to come first: for a handshake this call destroys the member.
  giver->member->close_for_descriptors();
  ++given_way_for_descriptors_;
  return true;
}

// Takes the outcome of one handshake: logs a failure, or labels the link with its name, key and
// source, weighs it against the links stored, and then stores or refuses it.
void node_acceptor_t::on_handshake_complete(handshakes_t::iterator handshake,
                                            const boost::asio::ip::tcp::endpoint& peer, std::exception_ptr error,
                                            node_id_t id, std::unique_ptr<link_t> link) {
  // Not inside its own completion: the handshake goes in a later turn. A
  // link stored counts the descriptor as its own.
  uncount(*handshake);
  // Until this runs the entry still exists but is no longer counted, so no displacement can pick
  // it and leave this iterator dangling.
  boost::asio::post(io_context_, wrap([this, handshake] { handshakes_.erase(handshake); }));

  if (error) return log_failure(error);
  const std::string id_text = id.to_string();
  log_acceptor(util::log_debug, "handshake complete; client node id is ", id_text);
  link->name = id_text + " " + io::endpoint_text(peer);
  // A peer that proved no key is known by the address it connects from.
  const bool proved_key = !link->peer_key.empty();
  link->peer_key = peer_key_of(link->peer_key, peer.address());
  link->party = share::party_t::source(peer.address());
  // Taken before the link is stored, so the counts do not include it.
  const held_links_t held{.sources = store_.accepted_holdings(link->party),
                          .of_key = store_.accepted_count_of_key(link->peer_key)};
  const auto verdict = link_gate_.check(held, proved_key);
  if (verdict == link_gate_t::verdict_t::displace_most) {
    // Only open links count, so one of the source that holds most is found;
    // should none be, nothing is closed for a link that is then refused.
    if (!displace(peer, id, held, link->party)) return refuse_link(peer, id, link_gate_t::verdict_t::full, std::move(link));
  } else if (verdict != link_gate_t::verdict_t::admit) {
    return refuse_link(peer, id, verdict, std::move(link));
  }
  store_.add(id, std::move(link));
}

// Closes the newest open link of the source with most, if that source is past an even share, to
// make room for a link whose handshake is done. Returns false, with nothing closed, when there is
// none.
bool node_acceptor_t::displace(const boost::asio::ip::tcp::endpoint& peer, node_id_t id, const held_links_t& held,
                               const share::party_t& source) {
  const std::size_t share = share::rule_t(link_gate_.limits().sources).even_share(held.sources.other_parties);
  const auto newest = store_.newest_open_accepted_of_most(source, share);
  if (!newest) return false;
  const link_t& given_way = *(*newest)->second->link;
  // The message reads the link's name and party by reference, so it comes before the close, which
  // may take the link away.
  util::log_throttled(displace_log_, util::log_warning, acceptor_prefix, "Closing link ", given_way.name, " (",
                      given_way.party.text(), ", ", std::to_string(store_.accepted_count_of_source(given_way.party)),
                      " links, the most) for client ", io::endpoint_text(peer), " (node ", id.to_string(), ", ",
                      std::to_string(held.sources.party), " from its source, ", std::to_string(held.sources.node),
                      " in all, ", std::to_string(held.sources.other_parties + 1), " sources, a share of ",
                      std::to_string(share), ")");
  store_.close(*newest);
  return true;
}

// Turns away a link that completed its handshake but was not stored, so the counts logged leave it
// out.
void node_acceptor_t::refuse_link(const boost::asio::ip::tcp::endpoint& peer, node_id_t id,
                                  link_gate_t::verdict_t verdict, std::unique_ptr<link_t> link) {
  // The peer hears the disconnect of a closed link; the links stored stay.
  link->close();
  const bool by_address = is_address_key(link->peer_key);
  // The texts and counts are gathered while the link is still at hand; the move into the holder
  // below empties the pointer.
  const std::string party = by_address ? "no key, " + link->peer_key : "key " + link->peer_key;
  const std::size_t of_party = store_.accepted_count_of_key(link->peer_key);
  const std::size_t of_source = store_.accepted_count_of_source(link->party);
  const std::string source = link->party.text();
  auto holder = std::make_shared<std::unique_ptr<link_t>>(std::move(link));
  // The link is destroyed in a later turn rather than inside the handshake completion that
  // delivered it. The handler captures the holder alone, so it does not need the acceptor to live
  // that long.
  boost::asio::post(io_context_, [holder] { holder->reset(); });
  util::log_throttled(link_refusal_logs_[static_cast<std::size_t>(verdict)], util::log_warning, acceptor_prefix,
                      "Cannot accept client ", io::endpoint_text(peer), " (node ", id.to_string(), ", ", party,
                      "): ", link_gate_t::describe(verdict), " (", std::to_string(of_party),
                      by_address ? " of its address, " : " of its key, ", std::to_string(of_source),
                      " from its ", source, ", ", std::to_string(store_.accepted_count()), " in all)");
}

// Shared by handshakes that could not start and those that failed later, under one throttle.
void node_acceptor_t::log_failure(std::exception_ptr error) {
  util::log_throttled(failure_log_, util::log_info, acceptor_prefix, "Cannot accept client: ",
                      util::exception_text(error));
}

}  // namespace vx::link
