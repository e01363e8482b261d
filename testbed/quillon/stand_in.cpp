#include "quillon/stand_in.hpp"

#include <unistd.h>

#include <cstring>
#include <functional>
#include <list>
#include <utility>

#include <boost/asio/post.hpp>

#include "cf/exception.hpp"
#include "io/ipc_link.hpp"
#include "io/length_prefixed_message_stream.hpp"
#include "io/serialized_message.hpp"
#include "quillon/scan_engine.hpp"

namespace vx::testbed {
namespace {

// A stream whose receives wait while its owner stalls reading: what the
// client sends stays with the client (and the socket's buffer).
class stalling_stream_t : public io::message_stream_t {
public:
  stalling_stream_t(std::unique_ptr<io::message_stream_t> stream, std::function<bool()> stalled)
      : stream_(std::move(stream)), stalled_(std::move(stalled)) {}

  void receive(receive_handler_t handler) override {
    // Only one receive can be held: a second one arriving during the stall would replace the
    // first.
    if (stalled_()) {
      waiting_ = std::move(handler);
      return;
    }
    stream_->receive(std::move(handler));
  }
  // The receive held back, if any, starts now.
  void resume() {
    // The slot is emptied before the receive starts, so a handler that asks for the next message
    // finds it free.
    if (waiting_) stream_->receive(std::exchange(waiting_, nullptr));
  }
  void send(std::list<boost::asio::const_buffer> buffers, send_handler_t handler) override {
    stream_->send(std::move(buffers), std::move(handler));
  }
  boost::asio::any_io_executor get_executor() override { return stream_->get_executor(); }

private:
  std::unique_ptr<io::message_stream_t> stream_;
  std::function<bool()> stalled_;
  receive_handler_t waiting_;
};

}  // namespace

class quillon_stand_in_t::connection_t : public io::ipc_link_t::delegate_t,
                                         public quillon_engine_t::output_t,
                                         public util::callback_wrapper_t {
public:
  // The connection keeps its own list position, so that it can erase itself when it finishes.
  connection_t(quillon_stand_in_t& owner, std::list<std::unique_ptr<connection_t>>::iterator position,
               connection_record_t& record, std::unique_ptr<io::message_stream_t> stream)
      : owner_(owner), position_(position), record_(record), engine_(owner.settings_, *this) {
    auto stalling = std::make_unique<stalling_stream_t>(std::move(stream), [&owner] { return owner.stalled(); });
    // The raw pointer is taken before ownership moves to the link; it is valid only as long as
    // link_ is set, which is why resume_reading() checks link_ first.
    stalling_ = stalling.get();
    link_ = std::make_unique<io::ipc_link_t>(*this, std::move(stalling));
  }

  void resume_reading() {
    if (link_) stalling_->resume();
  }

  void on_message(const void* data, std::uint32_t size) override {
    ::ql::ClientMessage message;
    if (!message.ParseFromArray(data, static_cast<int>(size))) {
      say("a frame that is no ql.ClientMessage; closing");
      return close();
    }
    // Recorded before the tag is looked at, so ignored messages show up in the record too; frames
    // that don't parse do not. The record holds a copy, which leaves the shell message free to be
    // moved out below.
    record_.received.push_back(message);
    if (message.tag() != ::ql::ClientMessage::REMOTE_SHELL_MESSAGE) {
      say("ignored " + ::ql::ClientMessage::ClientMessageTag_Name(message.tag()));
      return;
    }
    // Only reported: the message is still handled.
    if (message.has_serial() || message.has_priority()) say("REMOTE_SHELL_MESSAGE carries a serial or a priority");
    if (!message.has_shell_message()) {
      say("REMOTE_SHELL_MESSAGE without a shell message; closing");
      return close();
    }
    engine_.on_shell_message(std::move(*message.mutable_shell_message()));
  }

  void on_error(std::exception_ptr error) override {
    say("closed: " + util::exception_text(error));
    finish();
  }

  // quillon_engine_t::output_t
  void send(zt::EngineToShell envelope) override {
    ::ql::ServerMessage message;
    message.set_tag(::ql::ServerMessage::REMOTE_ENGINE_MESSAGE);
    *message.mutable_engine_message() = std::move(envelope);
    if (link_) link_->send(io::serialize_message(message));
  }

  void send_frame(std::string bytes) override {
    if (!link_) return;
    std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[bytes.size() + 1]);
    std::memcpy(data.get(), bytes.data(), bytes.size());
    link_->send(std::move(data), static_cast<std::uint32_t>(bytes.size()));
  }

  void close() override {
    // Several close requests before the posted handler runs lead to a single finish().
    if (closing_) return;
    closing_ = true;
    // Posted, because close() is called from inside on_message() and can be called by the engine:
    // finishing at once would destroy the connection while its own code is still running.
    boost::asio::post(owner_.io_, wrap([this] {
      say("closed by the stand-in");
      finish();
    }));
  }

  void say(const std::string& line) override {
    owner_.say("connection " + std::to_string(record_.number) + ": " + line);
  }

private:
  void finish() {
    // The record belongs to the owner and stays, marked closed, after the connection is gone.
    record_.open = false;
    link_.reset();
    // Last: destroys this connection.
    owner_.connections_.erase(position_);
  }

  quillon_stand_in_t& owner_;
  std::list<std::unique_ptr<connection_t>>::iterator position_;
  connection_record_t& record_;
  quillon_engine_t engine_;
  // Owned by the link.
  stalling_stream_t* stalling_ = nullptr;
  std::unique_ptr<io::ipc_link_t> link_;
  bool closing_ = false;
};

// stalled_ starts from settings_, not from the parameter, which has been moved from by then; this
// relies on settings_ being declared before stalled_.
quillon_stand_in_t::quillon_stand_in_t(boost::asio::io_context& io, quillon_settings_t settings)
    : io_(io), settings_(std::move(settings)), stalled_(settings_.stall_reading) {
  if (settings_.socket_path.empty()) return;
  ::unlink(settings_.socket_path.c_str());
  acceptor_ = std::make_unique<io::local_acceptor_t>(*this, io_);
  acceptor_->listen(boost::asio::local::stream_protocol::endpoint(settings_.socket_path));
}

// The acceptor goes first, so no client can arrive while the connections are torn down.
quillon_stand_in_t::~quillon_stand_in_t() {
  acceptor_.reset();
  connections_.clear();
}

void quillon_stand_in_t::serve(std::unique_ptr<io::message_stream_t> stream) {
  records_.emplace_back();
  connection_record_t& record = records_.back();
  // Records are never removed, so numbers start at 1 and are not reused: after two connections,
  // open or closed, the next is 3.
  record.number = static_cast<int>(records_.size());
  // An empty slot is added first because the connection needs its list position when it is
  // constructed. Until it is filled the list holds a null pointer, which resume_reading() skips.
  connections_.emplace_back();
  const auto position = std::prev(connections_.end());
  say("connection " + std::to_string(record.number) + ": opened");
  *position = std::make_unique<connection_t>(*this, position, record, std::move(stream));
}

void quillon_stand_in_t::close_all() {
  // Connections destroyed by clear() don't pass through finish(), so their records are marked
  // here.
  for (auto& record : records_) record.open = false;
  connections_.clear();
  say("closed every connection");
}

void quillon_stand_in_t::resume_reading() {
  // Cleared before the held receives start; otherwise the receives that follow them would be held
  // again.
  stalled_ = false;
  say("reading resumed");
  for (auto& connection : connections_)
    if (connection) connection->resume_reading();
}

void quillon_stand_in_t::on_local_client(boost::asio::local::stream_protocol::socket socket) {
  serve(io::make_length_prefixed_stream(std::move(socket)));
}

void quillon_stand_in_t::say(const std::string& line) {
  // Stored before on_line runs, so the callback already finds the line in report().
  report_.push_back(line);
  if (on_line) on_line(line);
}

}  // namespace vx::testbed
