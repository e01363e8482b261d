#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>
#include <boost/system/error_code.hpp>

#include "io/callback_wrapper.hpp"
#include "io/length_prefixed_message_stream.hpp"
#include "io/message_deadline.hpp"
#include "io/message_size.hpp"
#include "share/party.hpp"
#include "ssh/channel.hpp"
#include "ssh/connection.hpp"
#include "vx/link/channel_ends.hpp"
#include "vx/link/peer_bytes.hpp"
#include "vx/link/peer_channels.hpp"

namespace vx::link {

// One authenticated SSH connection to a peer node. Either end opens typed
// channels over it; every open channel carries whole messages, each behind a
// 4-byte length, in both directions. When the connection dies, every channel
// and every pending request fails with it, then the owner hears of it; the
// users of channels past the loop's room for channel ends (channel_ends_t)
// hear in later turns.
class link_t : private zt::ssh::connection::connection_t::delegate_t, private channel_ends_t::source_t {
public:
  // The owner: hears once that the link has failed (its connection is gone by then).
  class delegate_t {
  public:
    virtual void on_error(std::exception_ptr error) = 0;

  protected:
    ~delegate_t() = default;
  };

  // The user of one channel.
  class channel_delegate_t {
  public:
    // The bytes are valid only during the call. False: the user takes no
    // message now; the channel keeps it, unread past it, until
    // resume_receive hands it over again.
    virtual bool on_message(const void* data, std::size_t size) = 0;
    // The channel has ended; its position is no longer valid. Told at once,
    // or in a later turn of the loop when many channels end together
    // (channel_ends_t); meanwhile the channel takes nothing more. When the
    // link fails, this may close channels whose users have not heard yet:
    // those never hear.
    virtual void on_error(std::exception_ptr error) = 0;

  protected:
    ~channel_delegate_t() = default;
  };

  class channel_entry_t;
  class channel_request_t;

  // Decides the peer's requests for one channel type: answers with
  // accept_channel or reject_channel before it returns.
  class channel_acceptor_delegate_t {
  public:
    virtual void on_channel_request(const std::string& type, boost::asio::const_buffer data,
                                    channel_request_t&& request) = 0;

  protected:
    ~channel_acceptor_delegate_t() = default;
  };

  using channels_t = std::list<std::unique_ptr<channel_entry_t>>;
  // Names an open channel until its entry is removed.
  using channel_position_t = channels_t::iterator;
  using acceptors_t = std::map<std::string, channel_acceptor_delegate_t*>;
  using acceptor_position_t = acceptors_t::iterator;
  using channel_reply_t = zt::ssh::connection::connection_t::channel_reply_t;
  // Success: (null, the peer's reply data valid during the call, the new channel).
  // Failure: (the error, an empty buffer, a meaningless position).
  using request_callback_t = std::function<void(std::exception_ptr, boost::asio::const_buffer, channel_position_t)>;

  // Beyond this many bytes waiting in a channel's send queue, a sender waiting
  // through when_send_room is held back: two messages of the largest size.
  static constexpr std::size_t default_send_queue_limit = 2 * io::max_message_size;
  // Channels open at once on one link, either way (local SSH channel ids).
  // A real mesh opens one per channel type and direction.
  static constexpr std::uint32_t max_channels = 256;
  // Bytes queued to send on all channels of one link together. Four
  // messages of the largest size. What the link receives counts in the
  // pool of peers' message bytes (peer_bytes_t).
  static constexpr std::size_t default_buffer_limit = 4 * io::max_message_size;
  // A message from the peer must keep coming once begun: no byte of it for
  // this long ends its channel...
  static constexpr std::chrono::seconds message_progress_timeout{30};
  // ...as does one not whole within that and its length at this rate.
  static constexpr std::size_t message_min_rate = 64 * 1024;
  // The link looks at its channels' messages under way this often, or four
  // times within a shorter progress timeout.
  static constexpr std::chrono::seconds message_look_interval{1};

  // A stream-socket face of one SSH channel's normal data, for the framing.
  class proxy_socket_t : public util::callback_wrapper_t, private zt::ssh::connection::channel_t::delegate_t {
  public:
    using executor_type = zt::ssh::connection::subchannel_t::executor_type;

    // Hears of the channel's end in place of the read under way, which is
    // then dropped: the end of a connection ends every channel at once, and
    // each costs no more than being told.
    class end_listener_t {
    public:
      virtual void on_channel_end(const boost::system::error_code& error) = 0;
      // The channel finished while no read was under way: the end waits for
      // the next read, after the bytes received before it.
      virtual void on_channel_finished(const boost::system::error_code& error) = 0;

    protected:
      ~end_listener_t() = default;
    };

    explicit proxy_socket_t(std::unique_ptr<zt::ssh::connection::channel_t> channel,
                            end_listener_t* end_listener = nullptr);
    proxy_socket_t(proxy_socket_t&& other) noexcept;
    // Operations still pending complete, posted, with operation_canceled.
    ~proxy_socket_t();

    executor_type get_executor() { return channel_->get_executor(); }
    // Received bytes that the next read takes at once.
    std::size_t available(boost::system::error_code&) const { return channel_->available(); }
    // The SSH channel's window, which its owner keeps by hand: what the peer
    // may make it hold now (unread and still to send), and more of it.
    std::uint32_t receive_credit() const { return channel_->receive_credit(); }
    std::size_t receive_buffer_capacity() const { return channel_->receive_buffer_capacity(); }
    void keep_window_by_hand() { channel_->keep_window_by_hand(); }
    void open_window(std::uint32_t bytes) { channel_->open_window(bytes); }

    // Reads into the first buffer alone: the framing asks for a header by itself.
    template <class MutableBuffers, class Handler>
    void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
      const boost::asio::mutable_buffer buffer = *boost::asio::buffer_sequence_begin(buffers);
      read_continuation_ = zt::ssh::connection::subchannel_t::make_handler(std::forward<Handler>(handler));
      channel_->async_read_some(buffer.data(), buffer.size(),
                                wrap([this](boost::system::error_code ec, std::size_t n) { on_read(ec, n); }));
    }

    // The buffers handed on in one write stop past this many bytes (the
    // channel cuts them into packets of the peer's size), so that each
    // write of a long queue costs what it takes, not the queue's length.
    static constexpr std::size_t max_write_bytes = 256 * 1024;

    template <class ConstBuffers, class Handler>
    void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
      std::vector<boost::asio::const_buffer> copy;
      std::size_t bytes = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           it != boost::asio::buffer_sequence_end(buffers) && bytes < max_write_bytes; ++it) {
        copy.emplace_back(*it);
        bytes += it->size();
      }
      write_continuation_ = zt::ssh::connection::subchannel_t::make_handler(std::forward<Handler>(handler));
      channel_->async_write_some(copy,
                                 wrap([this](boost::system::error_code ec, std::size_t n) { on_write(ec, n); }));
    }

  private:
    using continuation_t = zt::ssh::connection::subchannel_t::handler_t;

    // channel_t::delegate_t: the channel's requests are refused, its end told.
    void on_request(const std::string& type, const char* data, std::size_t size,
                    std::function<void(bool)> reply) override;
    void on_finished(const boost::system::error_code& error) override;

    void on_read(boost::system::error_code ec, std::size_t n);
    void on_write(boost::system::error_code ec, std::size_t n);

    std::unique_ptr<zt::ssh::connection::channel_t> channel_;
    end_listener_t* end_listener_;
    continuation_t read_continuation_;
    continuation_t write_continuation_;
  };

  using stream_t = io::length_prefixed_message_stream_t<proxy_socket_t>;
  // The framing of one channel with what bounds its peer (channel_framing.hpp).
  class channel_framing_t;

  // One open channel: the framing over its SSH channel, its user and the
  // messages waiting to be written.
  class channel_entry_t : public util::callback_wrapper_t,
                          private proxy_socket_t::end_listener_t,
                          private peer_channels_t::closable_t,
                          private peer_bytes_t::closable_t {
  public:
    channel_entry_t(link_t* link, channel_position_t position, std::unique_ptr<zt::ssh::connection::channel_t> channel,
                    channel_delegate_t* delegate);
    ~channel_entry_t();

  private:
    friend class link_t;

    // peer_channels_t::closable_t, for a channel the peer opened, and
    // peer_bytes_t::closable_t.
    std::string closable_name() const override;
    void close_for_channels() override;
    void close_for_bytes() override;

    void receive_next();
    void on_received(std::exception_ptr error, boost::asio::const_buffer message);
    // Hands the message to the user, or keeps it while the user takes none;
    // then reads on.
    void hand_over(boost::asio::const_buffer message);
    void send(std::string message);
    void send(std::vector<std::string> messages);
    // False when the message would pass the link's buffer allowance: the
    // entry then ends.
    bool queue(std::string message);
    void send_next();
    void on_sent(std::exception_ptr error, std::size_t count);
    // Ends the channel: nothing more is read or sent, and it finishes at
    // once or waits for its turn among the channel ends of the loop.
    void end(std::exception_ptr error);
    void on_channel_end(const boost::system::error_code& error) override;
    void on_channel_finished(const boost::system::error_code& error) override;
    void end_now_or_later();
    void notify_room();
    // Takes the entry out of the link and destroys it, then tells the user.
    void finish();

    link_t* link_;
    channel_position_t position_;
    std::unique_ptr<channel_framing_t> stream_;
    // Null once the user has let go and the entry only drains its send queue.
    channel_delegate_t* delegate_;
    std::list<std::string> send_queue_;
    std::size_t send_queue_bytes_ = 0;
    std::size_t in_flight_ = 0;
    // Reading is held while the user takes no message; a read that was due
    // meanwhile starts on resume, after the message the user did not take
    // (it stays in the framing's buffer until the next receive).
    bool paused_ = false;
    std::optional<boost::asio::const_buffer> kept_message_;
    // A receive is under way: the channel is not between two reads.
    bool receiving_ = false;
    bool read_due_ = false;
    // A send passed the link's buffer allowance: the entry is ending.
    bool over_limit_ = false;
    // The channel has ended, with the error or the code, and may wait in
    // the link's ending_ for its turn to finish.
    bool ending_ = false;
    std::exception_ptr end_error_;
    boost::system::error_code end_code_;
    boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> ending_hook_;
    // Its place among the link's channels with a message under way.
    boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> under_way_hook_;
    std::function<void()> room_waiter_;
    // The user's own limit, within the link's send_queue_limit_.
    std::optional<std::size_t> send_room_;
    // A channel the peer opened counts among the channels peers hold here
    // until the entry goes.
    peer_channels_t::hold_t peer_channel_;
  };

  // The handle of one peer request an acceptor is deciding.
  class channel_request_t {
  public:
    channel_request_t(channel_request_t&&) noexcept = default;
    channel_request_t& operator=(channel_request_t&&) noexcept = default;

  private:
    friend class link_t;
    // The reply function, and the count of the channel it would open.
    struct incoming_t {
      channel_reply_t reply;
      peer_channels_t::hold_t hold;
    };
    using pending_t = std::list<std::shared_ptr<incoming_t>>;

    channel_request_t(std::weak_ptr<incoming_t> incoming, pending_t::iterator position)
        : incoming_(std::move(incoming)), position_(position) {}

    std::weak_ptr<incoming_t> incoming_;
    pending_t::iterator position_;
  };

  // Does not start the connection: nothing of the connection layer moves before start.
  link_t(boost::asio::io_context& io_context, std::unique_ptr<zt::ssh::connection::connection_t> connection);
  ~link_t() override;
  link_t(const link_t&) = delete;
  link_t& operator=(const link_t&) = delete;

  // Before start, by the owner: the channels the peer opens count in
  // `channels`, and what every channel holds of the peer's messages in
  // `bytes`, the node's, which outlive the link while it is open (a count
  // may outlive both). Without them the channels are not counted, and the
  // bytes count in a pool of the link's own.
  void count_peers_in(peer_channels_t& channels, peer_bytes_t& bytes) noexcept {
    peer_channels_ = &channels;
    peer_bytes_ = &bytes;
  }
  // Before start: the deadlines of a message under way (tests shorten them).
  void set_message_deadlines(std::chrono::steady_clock::duration progress, std::size_t min_rate) {
    message_deadline_ = io::message_deadline_t(progress, min_rate);
  }
  // Once, by the owner: keep-alive every 1000 ms, 3 unanswered probes allowed.
  void start(delegate_t* delegate);
  bool is_open() const noexcept { return static_cast<bool>(connection_); }
  // Ends the connection: every channel ends with "Canceled", a channel whose
  // user has not read for a while too, so that each user lets the link go
  // now; pending requests of ours complete, posted, with "Operation aborted".
  // The owner hears nothing. Nothing without a connection.
  void close();

  std::string name;
  // For a link a peer opened here, what its links are bounded by
  // (peer_key_of): the fingerprint of the key it proved (key_fingerprint), or
  // "address " and its address when it proved none. Empty for links this
  // node opened.
  std::string peer_key;
  // The party the link's work counts for in every pool: for a link a peer
  // opened here, the source it connected from, which all peers there share,
  // set before the link is stored; for a link this node opened, the link
  // itself.
  share::party_t party;
  // Names this link among every link of the process; never reused, so a
  // user may key what it keeps for the link by it.
  std::uint64_t serial() const noexcept { return serial_; }

  // A type has one acceptor: registering it again keeps the first.
  acceptor_position_t register_channel_acceptor(const std::string& type, channel_acceptor_delegate_t* acceptor);
  void unregister_channel_acceptor(acceptor_position_t position) noexcept;

  // Asks the peer for a channel; the callback runs exactly once, never inside this call.
  void request_channel(const std::string& type, std::string data, channel_delegate_t* delegate,
                       request_callback_t callback);
  channel_position_t accept_channel(channel_request_t&& request, std::string reply, channel_delegate_t* delegate);
  void reject_channel(channel_request_t&& request, std::exception_ptr error);

  // Queues one whole message; a write failure ends the channel through its delegate.
  void send(channel_position_t position, std::string message);
  // Queues the messages in order, to go out together: in one packet while
  // the window and the peer's packet size allow.
  void send(channel_position_t position, std::vector<std::string> messages);
  // Runs `ready` (posted) once the channel's send queue holds no more than the
  // limit; dropped if the channel ends first. One waiter per channel.
  void when_send_room(channel_position_t position, std::function<void()> ready);
  // The queue below which this channel's sender is let on, within the
  // link's limit: a sender that must see the peer stop reading at once (the SSH
  // window spent) keeps its queue short.
  void set_send_room(channel_position_t position, std::size_t bytes);
  // Holds the channel's reading so that the SSH window stops the peer, and
  // lets it go again: a message its user did not take is handed over first
  // (posted).
  void pause_receive(channel_position_t position);
  void resume_receive(channel_position_t position);
  // The largest message the channel's user takes: a longer one ends the
  // channel as soon as its length arrives, before its bytes are held.
  void set_message_limit(channel_position_t position, std::size_t bytes);
  // A copy the user keeps of a message it took counts with the channel
  // until let go (io::message_stream_t::keep_received).
  void keep_received(channel_position_t position, std::size_t bytes);
  void let_go_received(channel_position_t position, std::size_t bytes);
  // Destroys the channel at once, queued messages and all; the delegate is not called.
  channel_position_t close_channel(channel_position_t position);
  // The user lets go: its delegate is never called again, received messages are
  // dropped, and the channel closes once the messages already queued are
  // written (or ends with the link).
  void close_channel_when_sent(channel_position_t position);

  // What accept_channel returns when the channel could not be opened after all.
  channel_position_t no_channel() noexcept { return channels_.end(); }
  std::size_t channel_count() const noexcept { return channels_.size(); }
  void set_send_queue_limit(std::size_t bytes) noexcept { send_queue_limit_ = bytes; }

  // Takes bytes from the link's allowance for queued sends; false, taking
  // nothing, when they do not fit. Whoever took bytes gives them back.
  bool reserve_buffer(std::size_t bytes) noexcept;
  // The pool the channels' received bytes count in.
  peer_bytes_t& peer_bytes();
  void release_buffer(std::size_t bytes) noexcept;
  std::size_t buffered_bytes() const noexcept { return buffered_bytes_; }
  void set_buffer_limit(std::size_t bytes) noexcept { buffer_limit_ = bytes; }
  // The failure of a channel whose buffering would pass the allowance.
  std::exception_ptr buffer_limit_error() const;

private:
  link_t(boost::asio::io_context& io_context, std::unique_ptr<zt::ssh::connection::connection_t> connection,
         std::uint64_t serial);

  struct outgoing_t {
    request_callback_t callback;
    channel_delegate_t* delegate = nullptr;
    std::list<std::shared_ptr<outgoing_t>>::iterator position;
  };
  using pending_outgoing_t = std::list<std::shared_ptr<outgoing_t>>;

  // connection_t::delegate_t
  void on_channel_request(const std::string& type, boost::asio::const_buffer data, channel_reply_t reply) override;
  void on_global_request(const std::string& name, boost::asio::const_buffer data,
                         zt::ssh::connection::connection_t::global_reply_t reply) override;
  void on_output_drained() override {}
  void on_error(const boost::system::error_code& error) override;

  void on_open_reply(const std::shared_ptr<outgoing_t>& outgoing, unsigned reason, const std::string& description,
                     boost::asio::const_buffer data, std::unique_ptr<zt::ssh::connection::channel_t> channel);
  channel_position_t add_channel(std::unique_ptr<zt::ssh::connection::channel_t> channel,
                                 channel_delegate_t* delegate, peer_channels_t::hold_t peer_channel = {});
  // Refuses an open as the connection does when it has no channel id left.
  void refuse_for_resources(channel_reply_t reply);
  void fail(const boost::system::error_code& code);
  // Ends the connection and lets it go, telling no channel user (they go
  // with the link).
  void drop_connection();
  // Our pending requests complete, posted, with "Operation aborted".
  void abort_requests();
  // The connection has ended: every channel ends with it, as many at once
  // as the loop's turn has room for, the others a batch a turn, each user
  // told `reading` when its channel had a read under way, else `between`.
  // The connection, which holds their SSH channels, goes once they have.
  void end_all_channels(std::exception_ptr reading, std::exception_ptr between);
  void finish_first();
  // channel_ends_t::source_t: ends the oldest of the channels that wait.
  std::size_t end_some(std::size_t most) override;
  // Asks for another turn while channels wait.
  void after_ends();
  // A channel's message from the peer starts or ends: while under way, the
  // link looks now and then whether it keeps its deadlines, and ends the
  // channel when it does not.
  void watch_message(channel_entry_t& entry, bool under_way);
  void arm_message_timer();
  void look_at_messages();
  // The connection goes in a later turn: never inside one of its own callbacks.
  void release_connection();
  template <class... Parts>
  void log(const Parts&... parts) const;

  boost::asio::io_context& io_context_;
  channel_ends_t& ends_;
  const std::uint64_t serial_;
  std::unique_ptr<zt::ssh::connection::connection_t> connection_;
  // The connection has ended; kept, with the errors its channels end with,
  // until they have.
  bool ended_ = false;
  std::unique_ptr<zt::ssh::connection::connection_t> ended_connection_;
  std::exception_ptr end_reading_;
  std::exception_ptr end_between_;
  delegate_t* delegate_ = nullptr;
  peer_channels_t* peer_channels_ = nullptr;
  peer_bytes_t* peer_bytes_ = nullptr;
  // The pool of a link that counts in none of the node's.
  std::unique_ptr<peer_bytes_t> own_bytes_;
  acceptors_t acceptors_;
  channel_request_t::pending_t pending_incoming_;
  pending_outgoing_t pending_outgoing_;
  // Before the channels, which give their bytes back as they go.
  std::size_t buffered_bytes_ = 0;
  std::size_t buffer_limit_ = default_buffer_limit;
  channels_t channels_;
  // Ended channels waiting for their turn to finish, oldest first.
  boost::intrusive::list<channel_entry_t,
                         boost::intrusive::member_hook<channel_entry_t, decltype(channel_entry_t::ending_hook_),
                                                       &channel_entry_t::ending_hook_>,
                         boost::intrusive::constant_time_size<false>>
      ending_;
  std::size_t send_queue_limit_ = default_send_queue_limit;
  io::message_deadline_t message_deadline_{message_progress_timeout, message_min_rate};
  // Channels with a message under way, and the timer that looks at them
  // while there are some.
  boost::intrusive::list<channel_entry_t,
                         boost::intrusive::member_hook<channel_entry_t, decltype(channel_entry_t::under_way_hook_),
                                                       &channel_entry_t::under_way_hook_>,
                         boost::intrusive::constant_time_size<false>>
      under_way_;
  std::optional<boost::asio::steady_timer> message_timer_;
  bool message_timer_armed_ = false;
  // Cleared when the link goes: its timer's completion may come after.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vx::link

namespace vx::io {
extern template class length_prefixed_message_stream_t<link::link_t::proxy_socket_t>;
}  // namespace vx::io
