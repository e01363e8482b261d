#pragma once

#include <exception>
#include <list>
#include <memory>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/signals2/connection.hpp>

#include "io/message_stream.hpp"
#include "vx/channel/channel_properties.hpp"
#include "vx/link/link.hpp"
#include "vx/link/link_store.hpp"

namespace vx::channel {

// Accepts channels of one type on every link of the store, present and future,
// after the version check, and hands each accepted channel's message stream
// to the channel service that owns the acceptor.
class channel_acceptor_t {
public:
  class delegate_t {
  public:
    virtual ~delegate_t();
    // Called right after the channel was accepted on the wire; the service owns the stream from now on.
    virtual void on_channel_client(link::link_store_t::position_t link, std::unique_ptr<io::message_stream_t> stream) = 0;
  };

  // The store must outlive the acceptor; the delegate and the type must outlive it too.
  channel_acceptor_t(delegate_t* delegate, boost::asio::io_context& io_context, link::link_store_t& store,
                     const channel_type_t& type);
  // Unregisters the type from every link; channels already accepted stay with their services.
  ~channel_acceptor_t();
  channel_acceptor_t(const channel_acceptor_t&) = delete;
  channel_acceptor_t& operator=(const channel_acceptor_t&) = delete;

private:
  class acceptor_entry_t;
  using entries_t = std::list<std::unique_ptr<acceptor_entry_t>>;

  // The type's registration on one link.
  class acceptor_entry_t final : public link::link_t::channel_acceptor_delegate_t {
  public:
    acceptor_entry_t(channel_acceptor_t* owner, entries_t::iterator position, link::link_store_t::position_t link);
    ~acceptor_entry_t();

    void on_channel_request(const std::string& type, boost::asio::const_buffer data,
                            link::link_t::channel_request_t&& request) override;

  private:
    link::link_t& link() const { return *link_object_; }

    channel_acceptor_t* owner_;
    entries_t::iterator position_;
    link::link_store_t::position_t link_;
    // Held apart from the store position, which is gone by the time the
    // erased signal removes the entry.
    link::link_t* link_object_;
    link::link_t::acceptor_position_t registration_;
    boost::signals2::scoped_connection erased_;
  };

  void on_new_link(link::link_store_t::position_t link);

  delegate_t* delegate_;
  boost::asio::io_context& io_context_;
  link::link_store_t& store_;
  const channel_type_t& type_;
  boost::signals2::scoped_connection connection_;
  entries_t entries_;
};

}  // namespace vx::channel
