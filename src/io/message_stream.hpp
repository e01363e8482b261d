#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>

namespace vx::io {

class request_count_t;
class send_queue_total_t;

// An asynchronous stream of whole messages. Every handler is called exactly
// once, later, on get_executor(); failures reach the handler, never the caller.
class message_stream_t {
public:
  using receive_handler_t = std::function<void(std::exception_ptr, boost::asio::const_buffer)>;
  using send_handler_t = std::function<void(std::exception_ptr)>;

  virtual ~message_stream_t();

  // The next whole message. Its bytes stay valid until the next receive starts
  // or the stream is destroyed. At most one receive at a time. One started
  // from within a receive handler may complete as soon as that handler has
  // returned, when its message is here already.
  virtual void receive(receive_handler_t handler) = 0;

  // Writes each buffer as one message, in list order. The memory must stay valid
  // until the handler runs. At most one send at a time, alongside one receive.
  virtual void send(std::list<boost::asio::const_buffer> buffers, send_handler_t handler) = 0;

  virtual boost::asio::any_io_executor get_executor() = 0;

  // The largest message the protocol on this stream takes, at most
  // max_message_size: a longer one fails the receive as soon as its length
  // arrives, before any of its bytes are held, and ends the stream. Set
  // before the first message arrives. Streams handed whole messages by
  // something that bounds them already may ignore it.
  virtual void set_message_limit(std::size_t bytes) { static_cast<void>(bytes); }

  // Bytes a sender may have waiting for this stream before it gives up on a
  // peer that does not read; zero for no bound.
  virtual std::size_t send_queue_limit() const { return 0; }
  // Shared by the streams whose waiting bytes are bounded together; null for
  // none.
  virtual std::shared_ptr<send_queue_total_t> send_queue_total() const { return nullptr; }

  // The requests of its client still being served, counted by the owner
  // (see request_count.hpp), for a stream that may be closed to make room
  // for another client; null for the others.
  virtual std::shared_ptr<request_count_t> request_count() const { return nullptr; }

  // Whether the stream has ended (its peer or carrier gone), known before a
  // receive reports it: a reader that holds back learns it without reading.
  // A stream that cannot tell says no; the next receive reports the end.
  virtual bool ended() const { return false; }

  // A copy of received bytes its reader keeps past the handler (a message it
  // holds for later) counts where the stream counts what its peer makes the
  // node hold, until let go; never refused, as the bytes are here already.
  // A stream that counts nothing of the kind ignores it.
  virtual void keep_received(std::size_t bytes) { static_cast<void>(bytes); }
  virtual void let_go_received(std::size_t bytes) { static_cast<void>(bytes); }
};

}  // namespace vx::io
