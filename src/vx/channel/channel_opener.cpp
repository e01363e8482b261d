/*
 * Opens a channel in two asynchronous steps: the node connector yields a stored link, then the
 * link is asked for a channel of the type. The stream is created before the channel exists and
 * waits in a shared holder that the pending handlers keep alive. Whether the holder is still full
 * after the answer tells if anybody took the stream. A failure at either step goes to `done` with
 * its stage, from which the error and log texts are built.
 */
#include "vx/channel/channel_opener.hpp"

#include <utility>

#include "cf/exception.hpp"
#include "io/endpoint_text.hpp"

namespace vx::channel {

channel_opener_t::channel_opener_t(boost::asio::io_context& io, link::node_connector_t& connector,
                                   link::link_store_t& store, const channel_type_t& type)
    : io_(io), connector_(connector), store_(store), type_(type) {}

void channel_opener_t::open(const boost::asio::ip::tcp::endpoint& endpoint, util::callback_wrapper_t& guard,
                            connected_t connected, done_t done) {
  // The wrapped handler refers to both the opener and the guard. Once the guard's flag is up it
  // does nothing, so neither `connected` nor `done` runs.
  connector_.connect(endpoint, guard.wrap([this, &guard, connected = std::move(connected), done = std::move(done)](
                                              std::exception_ptr error, link::link_store_t::position_t position) {
    on_connected(std::move(error), position, guard, connected, done);
  }));
}

void channel_opener_t::on_connected(std::exception_ptr error, link::link_store_t::position_t position,
                                    util::callback_wrapper_t& guard, const connected_t& connected,
                                    const done_t& done) {
  // No stream exists yet at this point, so a failed connect has nothing to undo.
  if (error) return done(failure_t{stage_t::connect, std::move(error)}, nullptr);

  link::link_t& link = *position->second->link;
  if (connected) connected(link);
  // The stream's reference keeps the link stored and busy while the open is
  // pending and for as long as the channel is used.
  auto holder = std::make_shared<std::unique_ptr<link::channel_message_stream_t>>(
      std::make_unique<link::channel_message_stream_t>(io_, link::link_ref_t(store_, position)));
  // Taken out before the request because the link needs the plain address, while ownership stays
  // in the holder.
  link::channel_message_stream_t* user = holder->get();
  auto finish = guard.wrap([this, &link, holder, done](std::exception_ptr e, boost::asio::const_buffer reply,
                                                       link::link_t::channel_position_t channel) {
    on_opened(std::move(e), reply, link, channel, holder, done);
  });
  // Not bound to the guard as a whole: a channel that opens once nobody
  // waits for it must still be closed.
  link.request_channel(type_.name, make_client_properties(type_), user,
                       [&link, holder, finish = std::move(finish)](std::exception_ptr e,
                                                                   boost::asio::const_buffer reply,
                                                                   link::link_t::channel_position_t channel) mutable {
                         // Read before `e` is moved into the next call, after which it could no
                         // longer tell success from failure.
                         const bool opened = !e;
                         finish(std::move(e), reply, channel);
                         // on_opened empties the holder on each of its paths, even when it refuses
                         // the version and closes the channel itself. A full holder after a
                         // successful open therefore means the guard kept on_opened from running,
                         // and the channel is closed here, exactly once.
                         if (opened && *holder) {
                           link.close_channel(channel);
                           holder->reset();
                         }
                       });
}

void channel_opener_t::on_opened(std::exception_ptr error, boost::asio::const_buffer reply, link::link_t& link,
                                 link::link_t::channel_position_t channel, const stream_holder_t& holder,
                                 const done_t& done) {
  if (!error) {
    error = check_uplink_properties(type_, reply);
    if (error) link.close_channel(channel);
  }
  // Emptied before `done` is called, which marks the stream as taken for the request handler that
  // runs on after this returns.
  std::unique_ptr<link::channel_message_stream_t> stream = std::move(*holder);
  if (error) {
    // Releases the link reference before the caller hears of the failure, so a new attempt started
    // from `done` doesn't find this one still holding the link.
    stream.reset();
    return done(failure_t{stage_t::open, std::move(error)}, nullptr);
  }
  stream->set_channel(channel);
  done(std::nullopt, std::move(stream));
}

channel_provider_t::error_t channel_opener_t::error(const boost::asio::ip::tcp::endpoint& endpoint,
                                                    const failure_t& failure) const {
  return channel_provider_t::error_t(failure_text("Cannot", endpoint, failure), util::error_code_of(failure.cause));
}

std::string channel_opener_t::describe(const boost::asio::ip::tcp::endpoint& endpoint,
                                       const failure_t& failure) const {
  return failure_text("cannot", endpoint, failure);
}

std::string channel_opener_t::failure_text(const char* cannot, const boost::asio::ip::tcp::endpoint& endpoint,
                                           const failure_t& failure) const {
  // The middle part brings its own spaces on both sides, so `cannot` is passed without any.
  const std::string what = failure.stage == stage_t::connect ? " connect to " : " open channel " + type_.name + " with ";
  return cannot + what + io::endpoint_text(endpoint) + ": " + util::exception_text(failure.cause);
}

}  // namespace vx::channel
