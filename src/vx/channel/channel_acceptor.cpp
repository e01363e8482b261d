/*
 * Registers one channel type on each link of a store and answers the open requests that come in
 * there. The constructor covers the links already stored, and the store's new-link signal covers
 * later ones. Each link gets a list entry that holds the registration and leaves the list when the
 * link is erased. A request goes through the version check and accept_channel before its stream
 * reaches the delegate.
 */
#include "vx/channel/channel_acceptor.hpp"

#include <iterator>
#include <utility>

#include <boost/signals2/signal.hpp>

#include "vx/link/channel_message_stream.hpp"

namespace vx::channel {

channel_acceptor_t::delegate_t::~delegate_t() = default;

channel_acceptor_t::acceptor_entry_t::acceptor_entry_t(channel_acceptor_t* owner, entries_t::iterator position,
                                                       link::link_store_t::position_t link)
    : owner_(owner), position_(position), link_(link), link_object_(link->second->link.get()) {
  registration_ = this->link().register_channel_acceptor(owner_->type_.name, this);
  // Runs while the link still exists; removing the entry unregisters it.
  erased_ = link_->second->erased_signal.connect([owner, position] { owner->entries_.erase(position); });
}

channel_acceptor_t::acceptor_entry_t::~acceptor_entry_t() { link().unregister_channel_acceptor(registration_); }

void channel_acceptor_t::acceptor_entry_t::on_channel_request(const std::string&, boost::asio::const_buffer data,
                                                              link::link_t::channel_request_t&& request) {
  if (std::exception_ptr error = check_client_properties(owner_->type_, data)) {
    link().reject_channel(std::move(request), std::move(error));
    return;
  }
  // Built before the answer because accept_channel takes the stream's address; it learns its
  // channel only afterwards. On the early return below, the stream and its link reference are
  // dropped here.
  auto stream = std::make_unique<link::channel_message_stream_t>(owner_->io_context_,
                                                                 link::link_ref_t(owner_->store_, link_));
  const auto channel = link().accept_channel(std::move(request), make_uplink_properties(owner_->type_), stream.get());
  // The connection ended under the answer, or had no channel id left.
  if (channel == link().no_channel()) return;
  stream->set_channel(channel);
  owner_->delegate_->on_channel_client(link_, std::move(stream));
}

channel_acceptor_t::channel_acceptor_t(delegate_t* delegate, boost::asio::io_context& io_context,
                                       link::link_store_t& store, const channel_type_t& type)
    : delegate_(delegate), io_context_(io_context), store_(store), type_(type) {
  connection_ = store_.new_link_signal.connect([this](link::link_store_t::position_t link) { on_new_link(link); });
  for (auto link = store_.begin(); link != store_.end(); ++link) on_new_link(link);
}

// Disconnected first, so that no new link can add an entry while the list is being emptied.
channel_acceptor_t::~channel_acceptor_t() {
  connection_.disconnect();
  entries_.clear();
}

// The empty element comes first because an entry needs its own list position to remove itself
// later. If registering throws, the element is taken out again, so no null entry stays behind.
void channel_acceptor_t::on_new_link(link::link_store_t::position_t link) {
  entries_.emplace_back();
  const auto position = std::prev(entries_.end());
  try {
    *position = std::make_unique<acceptor_entry_t>(this, position, link);
  } catch (...) {
    entries_.erase(position);
    throw;
  }
}

}  // namespace vx::channel
