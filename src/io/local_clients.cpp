/*
 * Decides whether a new local connection may have a client slot and a descriptor, and builds the
 * stream that holds both. admit() comes first and finds a place in both pools before it closes
 * anyone; make_stream() follows, and the stream takes its places as it is constructed. A stream
 * counts in the pools until it leaves them, in give_way() or at the latest in its destructor.
 * Messages held back because of what their uid holds are reported through note_party_bound().
 */
#include "io/local_clients.hpp"

#include <sys/socket.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "cf/log_sink.hpp"
#include "io/local_client_stream.hpp"
#include "io/request_count.hpp"

namespace vx::io {

namespace {

// Where a new connection finds a place in a pool: a free one (member null),
// the one of a connection that gives way (member set), or none, then
// because the pool is full or because only its reserve is left.
struct placing_t {
  bool found = false;
  local_client_pool_t::member_t* member = nullptr;
  std::size_t share = 0;  // the new uid's fair share, when one gives way
  bool reserved = false;  // none: only the reserve is free
};

placing_t place_in(const local_client_pool_t& pool, const share::party_t& uid,
                   const std::optional<share::party_t>& gone, const local_client_pool_t::member_t* spared) {
  // Read once, since the limit may change between calls: the rule and the reserved flag must judge
  // by the same number.
  const std::size_t places = pool.places();
  const share::holdings_t held = pool.holdings(uid, gone);
  // Places still free mean that a refusal below is due to the reserve, not to a full pool. Of 256
  // places 32 are the reserve: a uid refused with 224 held gets reserved true, one refused with
  // 256 held gets false.
  const bool reserved = held.node < places;
  const share::rule_t rule(local_client_share(places));
  switch (rule.check(held)) {
    case share::verdict_t::admit:
      return {.found = true};
    case share::verdict_t::take_place: {
      const std::size_t share = rule.even_share(held.other_parties);
      // The uids above the share may have only busy connections; then none gives way and the new
      // one is refused.
      if (auto* member = pool.newest_idle_of_most(uid, share, spared, gone)) {
        return {.found = true, .member = member, .share = share};
      }
      return {.reserved = reserved};
    }
    case share::verdict_t::party_full:
    case share::verdict_t::over_share:
    case share::verdict_t::node_full:
      break;
  }
  return {.reserved = reserved};
}

// A new connection of `uid` finds only the reserve of `pool` free, which
// `what` names, once per interval.
void note_reserved(local_client_pool_t& pool, const share::party_t& uid, const std::string& path,
                   const std::string& what) {
  util::log_throttled(pool.reserve_log, util::log_warning, "Cannot accept local client of uid ", uid.name(), " at ",
                      path, ": its uid holds ", std::to_string(pool.held_by(uid)), " of the ",
                      std::to_string(pool.places()), " ", what, ", and the last ",
                      std::to_string(local_client_reserve(pool.places())), " are kept for uids holding fewer than ",
                      std::to_string(local_client_guaranteed));
}

}  // namespace

share::party_t local_client_party(boost::asio::local::stream_protocol::socket& socket) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  // These are the peer's credentials as of when the connection was made. A failure here does not
  // refuse the client: it is counted under the unknown uid.
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
    return share::party_t::uid(std::nullopt);
  return share::party_t::uid(credentials.uid);
}

class local_clients_t::stream_t final : public local_client_stream_t, public local_client_pool_t::member_t {
public:
  // The order of the members matters: requests_ and uid_ are declared before the two positions, so
  // they are set by the time the pools get a reference to this stream, through which they may ask
  // idle().
  stream_t(boost::asio::local::stream_protocol::socket&& socket, std::shared_ptr<local_clients_t> clients)
      : local_client_stream_t(std::move(socket)),
        clients_(std::move(clients)),
        uid_(local_client_party(next_layer())),
        slot_(clients_->slots_.add(uid_, *this)),
        descriptor_(clients_->descriptors_->add(uid_, *this)) {
    set_read_allowance(clients_->read_allowance_, uid_);
    set_message_deadlines(clients_->limits_.message_progress, clients_->limits_.message_min_rate);
  }
  // The pools refer to this stream, so it must be out of them before its members go.
  ~stream_t() override { leave_pools(); }

  std::size_t send_queue_limit() const override { return clients_->limits_.send_queue; }
  std::shared_ptr<send_queue_total_t> send_queue_total() const override { return clients_->send_queue_total_; }
  std::shared_ptr<request_count_t> request_count() const override { return requests_; }

  // Nothing of its client's on the way in or out, and no request of its
  // still being served: closing it loses nothing.
  bool idle() const override { return between_messages() && requests_->in_progress() == 0; }

  // Closes the connection for a client of another uid: its slot and
  // descriptor are free at once, and the receive it waits in ends with the
  // reason.
  void give_way(const share::party_t& to) {
    // Leaving here, not only in the destructor, frees the places for the admission under way even
    // if the stream object lives on for a while.
    leave_pools();
    abort_read(std::make_exception_ptr(
        std::runtime_error("Closed to make room for a local client of uid " + to.name())));
  }

  const share::party_t& uid() const noexcept { return uid_; }
  const std::string& path() const noexcept { return clients_->path_; }

private:
  void on_party_bound(read_allowance_t::party_bound_t bound, std::size_t party_holds) override {
    clients_->note_party_bound(bound, uid_, party_holds);
  }

  void leave_pools() {
    if (slot_) clients_->slots_.remove(*slot_);
    if (descriptor_) clients_->descriptors_->remove(*descriptor_);
    // With the positions emptied a second call does nothing: a stream that gave way comes here
    // again from its destructor.
    slot_.reset();
    descriptor_.reset();
  }

  std::shared_ptr<local_clients_t> clients_;
  std::shared_ptr<request_count_t> requests_ = std::make_shared<request_count_t>();
  share::party_t uid_;
  std::optional<local_client_pool_t::position_t> slot_;
  std::optional<local_client_pool_t::position_t> descriptor_;
};

std::unique_ptr<message_stream_t> local_clients_t::make_stream(boost::asio::local::stream_protocol::socket&& socket) {
  return std::make_unique<stream_t>(std::move(socket), shared_from_this());
}

// Takes no place itself: the counts rise only when make_stream() builds the stream, so another
// admit() in between would judge by the old counts.
bool local_clients_t::admit(const share::party_t& uid) {
  const placing_t slot = place_in(slots_, uid, std::nullopt, nullptr);
  if (!slot.found) {
    if (slot.reserved) {
      note_reserved(slots_, uid, path_, "client slots of the socket");
    } else {
      util::log_throttled(slots_.refusal_log, util::log_warning, "Cannot accept local client at ", path_, ": ",
                          std::to_string(slots_.count()), " clients connected already");
    }
    return false;
  }
  // One that gives way here frees its descriptor too.
  auto* slot_taker = static_cast<stream_t*>(slot.member);
  std::optional<share::party_t> gone;
  if (slot_taker) gone = slot_taker->uid();
  // The slot's taker is left out of the counts and spared, so closing it can serve both pools:
  // with 128 of 128 descriptors held, the new uid is judged against 127. Nothing is closed before
  // this succeeds, so a refusal costs no client its connection. The casts to stream_t hold only
  // while nothing else is added to these pools.
  const placing_t descriptor = place_in(*descriptors_, uid, gone, slot_taker);
  if (!descriptor.found) {
    if (descriptor.reserved) {
      note_reserved(*descriptors_, uid, path_, "descriptors of local clients");
    } else {
      util::log_throttled(descriptors_->refusal_log, util::log_warning, "Cannot accept local client at ", path_,
                          ": local clients hold ", std::to_string(descriptors_->count()), " descriptors of the ",
                          std::to_string(descriptors_->places()), " they may hold under the descriptor limit");
    }
    return false;
  }
  // Logged before give_way(), while the counts still include the connection about to close.
  if (slot_taker) {
    util::log_throttled(slots_.displacement_log, util::log_warning, "Local client of uid ",
                        slot_taker->uid().name(), " at ", path_, " closed to make room for one of uid ",
                        uid.name(), ": its uid holds ", std::to_string(slots_.held_by(slot_taker->uid())), " of ",
                        std::to_string(slots_.count()), " clients, more than its share of ",
                        std::to_string(slot.share));
    slot_taker->give_way(uid);
  }
  // Not slot_taker, which was spared, so one admission may close two connections. This one may
  // belong to another socket, hence the path of its own in the log line.
  if (auto* taker = static_cast<stream_t*>(descriptor.member)) {
    util::log_throttled(descriptors_->displacement_log, util::log_warning, "Local client of uid ",
                        taker->uid().name(), " at ", taker->path(), " closed to make room for one of uid ",
                        uid.name(), " at ", path_, ": its uid holds ",
                        std::to_string(descriptors_->held_by(taker->uid())), " of the ",
                        std::to_string(descriptors_->count()),
                        " descriptors of local clients, more than its share of ", std::to_string(descriptor.share));
    taker->give_way(uid);
  }
  return true;
}

void local_clients_t::note_party_bound(read_allowance_t::party_bound_t bound, const share::party_t& uid,
                                       std::size_t holds) {
  const std::string who = "Local clients of uid " + uid.name() + " at " + path_ + " hold " + std::to_string(holds) +
                          " bytes of partial messages";
  // The stream filters out none before it calls, so the other branch stands for the share. Each
  // case has its own throttle, so that lines about one do not silence the other.
  if (bound == read_allowance_t::party_bound_t::limit) {
    util::log_throttled(party_limit_log_, util::log_warning, who, " and may hold at most ",
                        std::to_string(read_allowance_->party_limit()), ": a message of theirs waits");
  } else {
    const std::size_t share = read_allowance_->party_share();
    util::log_throttled(party_share_log_, util::log_warning, who, ", their share of ", std::to_string(share),
                        " or more, while clients of another uid wait: their next message waits");
  }
}

}  // namespace vx::io
