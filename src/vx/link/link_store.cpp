#include "vx/link/link_store.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/system/system_error.hpp>

#include "cf/exception.hpp"
#include "cf/log_sink.hpp"
#include "io/descriptor_limit.hpp"
#include "vx/link/startup_gate.hpp"

namespace vx::link {
namespace {

template <class... Parts>
void log_store(util::log_level_t level, const Parts&... parts) {
  util::log_parts(level, "Link store: ", parts...);
}

}  // namespace

// Entry

link_store_t::link_entry_t::link_entry_t(link_store_t* store, position_t position, std::unique_ptr<link_t> owned,
                                         std::optional<boost::asio::ip::tcp::endpoint> endpoint)
    : link(std::move(owned)),
      store_(store),
      position_(position),
      endpoint_(std::move(endpoint)),
      idle_timer_(store->clock_->make_timer()),
      last_used_(store->clock_->now()) {
  link->count_peers_in(store->peer_channels_, store->peer_bytes_);
  link->start(this);
}

link_store_t::link_entry_t::~link_entry_t() = default;

void link_store_t::link_entry_t::on_error(std::exception_ptr error) {
  stop_counting();
  log_store(util::log_info, "link ", link->name, ": ", util::exception_text(error));
  if (references_ > 0 || position_ == store_->entries_.end()) return;
  log_store(util::log_debug, "link ", link->name, " is closed and unused; erasing");
  store_->erase(position_);
}

std::string link_store_t::link_entry_t::closable_name() const { return "link " + link->name; }

void link_store_t::link_entry_t::close_for_descriptors() { store_->close(position_); }

void link_store_t::link_entry_t::stop_counting() {
  descriptor_.member_gone();
  if (!open_place_) return;
  // Left before uncounted: the index ranks a party with members by what it holds.
  store_->accepted_.leave(*open_place_);
  store_->accepted_.remove(link->party);
  open_place_.reset();
}

void link_store_t::link_entry_t::arm_idle_timer() {
  timer_armed_ = true;
  // From the last use, not from now: a re-armed wait ends when that use is
  // 30 seconds old.
  idle_timer_->wait_until(last_used_ + idle_time_limit,
                          wrap([this](const boost::system::error_code& error) { on_idle_timer(error); }));
}

void link_store_t::link_entry_t::on_idle_timer(const boost::system::error_code& error) {
  timer_armed_ = false;
  if (error) throw boost::system::system_error(error, "timer");
  if (references_ > 0) return;
  if (store_->clock_->now() - last_used_ < idle_time_limit) return arm_idle_timer();
  log_store(util::log_info, "link ", link->name, " reached idle time limit; erasing");
  store_->erase(position_);
}

// Store

link_store_t::link_store_t(boost::asio::io_context& io_context)
    : link_store_t(io_context, make_steady_store_clock(io_context)) {}

link_store_t::link_store_t(boost::asio::io_context& io_context, std::shared_ptr<store_clock_t> clock)
    : io_context_(io_context), clock_(std::move(clock)) {}

link_store_t::~link_store_t() {
  new_link_signal.disconnect_all_slots();
  // References dropped while the links go (their channel streams) must not
  // reach into a map that is being torn down.
  *gone_ = true;
  entries_t entries;
  entries.swap(entries_);
  entries.clear();
}

link_store_t::position_t link_store_t::add(node_id_t id, std::unique_ptr<link_t> link) {
  return insert(id, std::move(link), std::nullopt);
}

link_store_t::position_t link_store_t::add_connected(node_id_t id, std::unique_ptr<link_t> link,
                                                     const boost::asio::ip::tcp::endpoint& endpoint) {
  return insert(id, std::move(link), endpoint);
}

link_store_t::position_t link_store_t::insert(node_id_t id, std::unique_ptr<link_t> link,
                                              std::optional<boost::asio::ip::tcp::endpoint> endpoint) {
  log_store(util::log_info, "new link: ", link->name);
  const position_t position = entries_.emplace(id, nullptr);
  position->second = std::make_unique<link_entry_t>(this, position, std::move(link), std::move(endpoint));
  link_entry_t& entry = *position->second;
  if (entry.origin() == link_origin_t::accepted) {
    const share::party_t& source = entry.link->party;
    ++accepted_of_key_[entry.link->peer_key];
    if (entry.link->is_open()) {
      accepted_.add(source);
      entry.open_place_ = accepted_.join(source, entry.link->serial(), entry);
      entry.descriptor_ = peer_descriptors_.take(source, entry, entry.link->serial());
    } else {
      entry.descriptor_ = peer_descriptors_.take(source);
    }
  }
  position->second->arm_idle_timer();
  new_link_signal(position);
  return position;
}

std::optional<link_store_t::position_t> link_store_t::find_live(node_id_t id) {
  const auto [first, last] = entries_.equal_range(id);
  for (position_t position = first; position != last; ++position) {
    if (position->second->link->is_open()) return position;
  }
  return std::nullopt;
}

std::size_t link_store_t::accepted_count(node_id_t id) const {
  std::size_t count = 0;
  const auto [first, last] = entries_.equal_range(id);
  for (auto position = first; position != last; ++position) {
    if (position->second->origin() == link_origin_t::accepted) ++count;
  }
  return count;
}

std::size_t link_store_t::accepted_count_of_key(const std::string& key) const {
  const auto found = accepted_of_key_.find(key);
  return found == accepted_of_key_.end() ? 0 : found->second;
}

std::optional<link_store_t::position_t> link_store_t::newest_open_accepted_of_most(const share::party_t& except,
                                                                                  std::size_t share) const {
  const auto giver = accepted_.newest_of_most_other_than(except, share);
  if (!giver) return std::nullopt;
  return giver->member->position_;
}

std::optional<link_store_t::position_t> link_store_t::newest_open_accepted(const share::party_t& source) const {
  const auto* open = accepted_.members_of(source);
  if (open == nullptr || open->empty()) return std::nullopt;
  return open->rbegin()->second->position_;
}

std::optional<peer_descriptors_t::hold_t> link_store_t::take_file_descriptor(const share::party_t& source) {
  // Read at every file: the limit may be changed from outside the process.
  const share::rule_t share(peer_descriptor_share(io::descriptor_limit()));
  switch (share.check(peer_descriptors_.holdings(source))) {
    case share::verdict_t::admit:
      return peer_descriptors_.take(source);
    case share::verdict_t::take_place: {
      // Counted at once, so that the next file or connection finds the part
      // full; a link gives way in the next turn, once, and only if the
      // peers still hold more than their part then.
      ++over_part_;
      if (over_part_ == 1) post_give_way();
      return peer_descriptors_.take(source);
    }
    case share::verdict_t::party_full:
    case share::verdict_t::over_share:
    case share::verdict_t::node_full:
      break;
  }
  return std::nullopt;
}

void link_store_t::post_give_way() {
  // Not inside the channel that asks: its own link may be among them.
  boost::asio::post(io_context_, [this, gone = gone_] {
    if (!*gone) give_way_for_files();
  });
}

void link_store_t::give_way_for_files() {
  const share::rule_t share(peer_descriptor_share(io::descriptor_limit()));
  const std::size_t part = share.limits().node;
  // Descriptors let go since (a link ended, a file closed) may have made up
  // for some or all of those taken past the part.
  const std::size_t over = peer_descriptors_.all() > part ? peer_descriptors_.all() - part : 0;
  over_part_ = std::min(over_part_, over);
  if (over_part_ == 0) return;
  // Only a source past the share gives way, as when the file was taken.
  const auto giver = peer_descriptors_.giver(share.even_share(peer_descriptors_.sources() - 1));
  if (!giver) {
    over_part_ = 0;
    return;
  }
  util::log_throttled(file_displace_log_, util::log_warning, "Link store: closing ", giver->member->closable_name(),
                      " (", giver->party.text(), ", ", std::to_string(giver->held),
                      " descriptors, the most) for the files of sources below their share");
  --over_part_;
  giver->member->close_for_descriptors();
  // Whatever the closed link lets go in the turns it posts is counted before
  // the next look.
  if (over_part_ > 0) post_give_way();
}

void link_store_t::close(position_t position) {
  link_entry_t& entry = *position->second;
  // Its source holds one fewer now: the next link that asks weighs what
  // the source keeps, not a link on its way out.
  entry.stop_counting();
  // The users of its channels hear of the end and let go here or in later
  // turns; the last one erases the entry, which itself goes a turn after.
  entry.link->close();
  if (entry.position_ == entries_.end() || entry.references_ > 0) return;
  log_store(util::log_debug, "link ", entry.link->name, " is closed and unused; erasing");
  erase(position);
}

namespace {

// An IPv4-mapped IPv6 address reaches the IPv4 host.
boost::asio::ip::tcp::endpoint plain(const boost::asio::ip::tcp::endpoint& endpoint) {
  const boost::asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return {boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()), endpoint.port()};
  }
  return endpoint;
}

}  // namespace

std::optional<link_store_t::position_t> link_store_t::find_connected(node_id_t id,
                                                                     const boost::asio::ip::tcp::endpoint& endpoint) {
  const boost::asio::ip::tcp::endpoint wanted = plain(endpoint);
  const auto [first, last] = entries_.equal_range(id);
  for (position_t position = first; position != last; ++position) {
    const link_entry_t& entry = *position->second;
    if (!entry.link->is_open() || !entry.endpoint()) continue;
    if (plain(*entry.endpoint()) == wanted) return position;
  }
  return std::nullopt;
}

void link_store_t::release(position_t position) {
  link_entry_t& entry = *position->second;
  if (--entry.references_ > 0) return;
  if (entry.link->is_open()) {
    entry.last_used_ = clock_->now();
    if (!entry.timer_armed_) entry.arm_idle_timer();
    return;
  }
  log_store(util::log_debug, "last reference to closed link ", entry.link->name, " lost; erasing");
  erase(position);
}

void link_store_t::erase(position_t position) {
  std::unique_ptr<link_entry_t> entry = std::move(position->second);
  entries_.erase(position);
  entry->stop_counting();
  if (entry->origin() == link_origin_t::accepted) {
    const auto key = accepted_of_key_.find(entry->link->peer_key);
    if (key != accepted_of_key_.end() && --key->second == 0) accepted_of_key_.erase(key);
  }
  entry->position_ = entries_.end();
  // Its descriptor closes with the entry, a turn from now.
  entry->descriptor_.release();
  entry->drop_handlers();
  entry->erased_signal();
  // The caller may be a callback of the link itself.
  boost::asio::post(io_context_, [entry = std::move(entry)] {});
}

// Reference

link_ref_t::link_ref_t(link_store_t& store, link_store_t::position_t position)
    : gone_(store.gone_), store_(&store), position_(position) {
  store_->acquire(position_);
}

link_ref_t::link_ref_t(const link_ref_t& other)
    : gone_(other.gone_), store_(other.store_), position_(other.position_) {
  if (store_ && !*gone_) store_->acquire(position_);
}

link_ref_t::link_ref_t(link_ref_t&& other) noexcept
    : gone_(other.gone_), store_(std::exchange(other.store_, nullptr)), position_(other.position_) {}

link_ref_t& link_ref_t::operator=(const link_ref_t& other) {
  link_ref_t copy(other);
  swap(copy);
  return *this;
}

link_ref_t::~link_ref_t() {
  if (store_ && !*gone_) store_->release(position_);
}

void link_ref_t::swap(link_ref_t& other) noexcept {
  std::swap(gone_, other.gone_);
  std::swap(store_, other.store_);
  std::swap(position_, other.position_);
}

}  // namespace vx::link
