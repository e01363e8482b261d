/*
 * Accepts clients on a local socket and answers each request from a URL table, with the faults and
 * delays the options ask for. An accepted socket becomes a connection_t in the owner's list. Its
 * requests enter at on_message, which may drop them, time them by URL or by the common latency, or
 * pass them straight on; deliver then sends an answer, holds it for a reversed batch or queues it
 * for the paced tick. Connections keep shared counters in the owner and erase themselves from its
 * list, so a method must return right after close().
 */
#include "lindle/stand_in.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <list>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "cf/exception.hpp"
#include "io/length_prefixed_message_stream.hpp"
#include "io/read_gate_stream.hpp"
#include "paced_stream/paced_stream.hpp"

namespace vx::testbed {

namespace {

// Seven bits a byte, lowest first, the top bit set while more follow. 300 becomes AC 02: the cast
// keeps the low byte of 300 | 0x80, then 300 >> 7 leaves 2.
void append_varint(std::string& out, std::uint64_t value)
{
  while (value >= 0x80) {
    out += static_cast<char>(value | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

void append_bytes_field(std::string& out, int number, const std::string& bytes)
{
  // Wire type 2 announces a length and that many bytes; field 3 gives the key 3 << 3 | 2 = 26.
  append_varint(out, static_cast<std::uint64_t>(number) << 3 | 2);
  append_varint(out, bytes.size());
  out += bytes;
}

void append_varint_field(std::string& out, int number, std::uint64_t value)
{
  // The shift leaves wire type 0, a varint; field 2 gives the key 16.
  append_varint(out, static_cast<std::uint64_t>(number) << 3);
  append_varint(out, value);
}

// As protobuf writes an int32: negative numbers take ten bytes.
std::uint64_t int32_varint(int value) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(value)); }

void remove_stale_socket(const std::string& path)
{
  // lstat does not follow a symbolic link, so a link, like a regular file, stays where it is; only
  // a socket itself is removed.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
}

std::string describe(const lq::ClientMessage& request)
{
  // Absent fields get words of their own, so that a missing serial does not read as serial 0.
  std::string text = "check " + (request.has_serial() ? std::to_string(request.serial()) : std::string("(no serial)"));
  text += " " + (request.has_raw_url() ? request.raw_url() : std::string("(no raw URL)"));
  if (request.has_addresses()) {
    text += " [";
    for (int i = 0; i < request.addresses().ip_size(); ++i)
      text += (i ? " " : "") + request.addresses().ip(i).address();
    text += "]";
  }
  return text;
}

// How often a paced connection sends the answers that came due.
constexpr std::chrono::milliseconds pace_tick{10};

}  // namespace

std::string encode_lindle_answer(std::optional<std::uint32_t> serial, const url_entry_t* result, bool packed)
{
  std::string message;
  append_varint_field(message, 1, lq::ServerMessage::CHECK_URL_RESPONSE);
  if (serial) append_varint_field(message, 2, *serial);
  if (result) {
    // Built apart from the message, because its length has to go out before its bytes.
    std::string body;
    // Written for EC_OK too, so a result carries its error field in every case.
    append_varint_field(body, 1, int32_varint(result->error));
    if (packed) {
      // Categories 1 and 3 go out as 12 02 01 03 when packed, and as 10 01 10 03 when not.
      std::string values;
      for (const int category : result->categories) append_varint(values, int32_varint(category));
      if (!values.empty()) append_bytes_field(body, 2, values);
    } else {
      for (const int category : result->categories) append_varint_field(body, 2, int32_varint(category));
    }
    if (!result->legal_url.empty()) append_bytes_field(body, 3, result->legal_url);
    append_bytes_field(message, 3, body);
  }
  return message;
}

// One client of the stand-in, on its own link.
class lindle_stand_in_t::connection_t : private io::ipc_link_t::delegate_t {
public:
  connection_t(lindle_stand_in_t& owner, std::list<std::unique_ptr<connection_t>>::iterator position,
               boost::asio::local::stream_protocol::socket socket, std::size_t number)
      : owner_(owner), position_(position), number_(number), delay_(socket.get_executor()),
        pace_(socket.get_executor())
  {
    // Left unread, the daemon's writes fill the socket and then its own queue.
    if (owner_.options_.never_read) {
      // Keeps the socket open without a link: link_ and gate_ stay null, and none of the request
      // handling below runs.
      unread_.emplace(std::move(socket));
      return;
    }
    std::unique_ptr<io::message_stream_t> stream = io::make_length_prefixed_stream(std::move(socket));
    if (owner_.options_.read_pause.count() > 0)
      stream = std::make_unique<paced_stream_t>(std::move(stream), owner_.options_.read_pause);
    // Copied once, so a later change reaches new connections only; the options read through owner_
    // take effect at the next request.
    rate_ = owner_.options_.rate;
    max_backlog_ = owner_.options_.max_backlog;
    latency_ = owner_.options_.latency;
    auto gated = std::make_unique<io::read_gate_stream_t>(std::move(stream));
    // Taken before the stream moves into the link, which owns it from then on.
    gate_ = gated.get();
    link_ = std::make_unique<io::ipc_link_t>(static_cast<io::ipc_link_t::delegate_t&>(*this), std::move(gated));
    // Each tick arms the next. Without a rate no tick runs, and deliver empties the backlog
    // itself.
    if (rate_ > 0) tick();
  }

  // Gives back the answers that will now not be sent, so the owner's count covers live connections
  // only.
  ~connection_t() override { owner_.delayed_ -= delayed_.size(); }

private:
  void on_message(const void* data, std::uint32_t size) override
  {
    lq::ClientMessage request;
    // Comes before the counting, so such a frame does not show in requests_received().
    if (!request.ParseFromArray(data, static_cast<int>(size))) return close("a message that does not parse");
    const auto& options = owner_.options_;
    ++owner_.received_;
    if (!options.quiet) {
      owner_.requests_.push_back(request);
      owner_.say(name() + ": " + describe(request));
    }
    ++requests_;

    // The request that reaches the limit is already counted and recorded. With 3 the third request
    // closes; 0 acts like 1.
    if (options.close_after && requests_ >= *options.close_after)
      return close("closing after " + std::to_string(requests_) + " requests");
    // Matches the whole URL, unlike the prefixes below.
    if (options.silent || options.silent_urls.count(request.raw_url()) != 0) return;
    // The map is sorted, so of several matching prefixes the shortest comes first and wins.
    for (const auto& [prefix, latency] : options.url_latency) {
      if (request.raw_url().compare(0, prefix.size(), prefix) != 0) continue;
      // A list keeps this iterator valid while other timers are added and erased. These answers
      // are not part of answers_delayed().
      const auto timer = url_timers_.emplace(url_timers_.end(), delay_.get_executor());
      timer->expires_after(latency);
      // The answer is made now, so a table changed during the wait does not alter it.
      timer->async_wait([this, timer, answer = owner_.answer(request)](const boost::system::error_code& ec) {
        if (ec) return;
        url_timers_.erase(timer);
        deliver(answer);
      });
      return;
    }
    if (latency_.count() > 0) {
      // Every request waits the same time: they come due in the order read.
      delayed_.push_back({std::chrono::steady_clock::now() + latency_, owner_.answer(request)});
      ++owner_.delayed_;
      // Only the first entry arms the timer; setting it again would cancel the wait in progress.
      // Later entries are picked up when wait_for_due re-arms.
      if (delayed_.size() == 1) wait_for_due();
      return;
    }
    deliver(owner_.answer(request));
  }

  // The answer is ready: it goes now, or waits for the pace or the hold.
  void deliver(std::string answer)
  {
    // Paced or bounded connections take this branch, so `hold` has no effect on them.
    if (rate_ > 0 || max_backlog_ > 0) {
      backlog_.push_back(std::move(answer));
      // Without a rate the answer leaves at once. With one, a full backlog stops the reading until
      // send_due makes room.
      if (rate_ == 0) send_due(backlog_.size());
      else if (max_backlog_ > 0 && backlog_.size() >= max_backlog_) gate_->close();
      return;
    }
    held_.push_back(std::move(answer));
    // With hold 3, nothing goes until the third answer, then they leave as 3, 2, 1. Both 0 and 1
    // answer at once.
    if (held_.size() < std::max<std::size_t>(owner_.options_.hold, 1)) return;
    // Newest first: the daemon must match answers by serial.
    for (auto it = held_.rbegin(); it != held_.rend(); ++it)
      link_->send(copy(*it), static_cast<std::uint32_t>(it->size()));
    owner_.answered_ += held_.size();
    held_.clear();
  }

  void on_error(std::exception_ptr error) override { close(util::exception_text(error)); }

  void wait_for_due()
  {
    // Needs a non-empty queue. One wait serves the front entry, which is the earliest.
    delay_.expires_at(delayed_.front().first);
    delay_.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      const auto now = std::chrono::steady_clock::now();
      // One wake-up may find several entries due, so all of them go before the timer is set again.
      while (!delayed_.empty() && delayed_.front().first <= now) {
        std::string answer = std::move(delayed_.front().second);
        delayed_.pop_front();
        --owner_.delayed_;
        deliver(std::move(answer));
      }
      if (!delayed_.empty()) wait_for_due();
    });
  }

  // Sends the answers due since the last tick, oldest first.
  void tick()
  {
    const auto now = std::chrono::steady_clock::now();
    // Uses the time really passed, so late ticks do not lower the rate. At 150 a second a 10 ms
    // tick earns 1.5: one answer goes, 0.5 stays, and the next tick can send two.
    if (last_tick_) credit_ += rate_ * std::chrono::duration<double>(now - *last_tick_).count();
    last_tick_ = now;
    // Credit does not pile up while there is nothing to answer.
    if (backlog_.empty()) credit_ = std::min(credit_, 1.0);
    const auto due = static_cast<std::size_t>(credit_);
    // Charges only for what the backlog can supply.
    credit_ -= static_cast<double>(std::min(due, backlog_.size()));
    send_due(due);
    pace_.expires_after(pace_tick);
    pace_.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) tick();
    });
  }

  void send_due(std::size_t due)
  {
    for (; due > 0 && !backlog_.empty(); --due) {
      const std::string& answer = backlog_.front();
      link_->send(copy(answer), static_cast<std::uint32_t>(answer.size()));
      backlog_.pop_front();
      ++owner_.answered_;
    }
    // One free place is enough to start reading again.
    if (gate_->closed() && (max_backlog_ == 0 || backlog_.size() < max_backlog_)) gate_->open();
  }

  static std::unique_ptr<std::uint8_t[]> copy(const std::string& bytes)
  {
    // The link takes over a buffer of its own, so the caller may drop the string after sending.
    auto data = std::make_unique<std::uint8_t[]>(bytes.size());
    std::memcpy(data.get(), bytes.data(), bytes.size());
    return data;
  }

  std::string name() const { return "connection " + std::to_string(number_); }

  // Destroys this connection.
  void close(const std::string& why)
  {
    owner_.say(name() + " closed: " + why);
    auto& connections = owner_.connections_;
    // Runs this object's destructor, so no member may be used afterwards.
    connections.erase(position_);
  }

  lindle_stand_in_t& owner_;
  // This connection's own place in the owner's list; it stays valid as others come and go.
  std::list<std::unique_ptr<connection_t>>::iterator position_;
  std::size_t number_;
  std::size_t requests_ = 0;
  std::vector<std::string> held_;
  double rate_ = 0;
  std::size_t max_backlog_ = 0;
  std::deque<std::string> backlog_;
  std::chrono::milliseconds latency_{0};
  // Answers waiting for their latency to pass, the first due first.
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> delayed_;
  boost::asio::steady_timer delay_;
  std::list<boost::asio::steady_timer> url_timers_;
  // Answers that may be sent now, fractions included.
  double credit_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_tick_;
  boost::asio::steady_timer pace_;
  // Not owned: it points into the stream that link_ holds.
  io::read_gate_stream_t* gate_ = nullptr;
  std::unique_ptr<io::ipc_link_t> link_;
  std::optional<boost::asio::local::stream_protocol::socket> unread_;
};

lindle_stand_in_t::lindle_stand_in_t(boost::asio::io_context& io, lindle_options_t options)
    : options_(std::move(options)), acceptor_(*this, io)
{
  // Must come before listen(), since binding to a path that exists fails.
  remove_stale_socket(options_.socket_path);
  acceptor_.listen(boost::asio::local::stream_protocol::endpoint(options_.socket_path));
}

// Defined here because destroying the list needs the complete connection_t.
lindle_stand_in_t::~lindle_stand_in_t() = default;

void lindle_stand_in_t::close_connections()
{
  if (!connections_.empty()) say("closing " + std::to_string(connections_.size()) + " connections");
  // Bypasses connection_t::close, so there is one line for all of them, not one each.
  connections_.clear();
}

void lindle_stand_in_t::on_local_client(boost::asio::local::stream_protocol::socket socket)
{
  const std::size_t number = ++opened_;
  // The empty slot comes first, since the connection needs its own position when constructed.
  connections_.emplace_back();
  const auto position = std::prev(connections_.end());
  *position = std::make_unique<connection_t>(*this, position, std::move(socket), number);
  say("connection " + std::to_string(number) + " opened" + (options_.never_read ? ", never to be read" : ""));
}

void lindle_stand_in_t::say(const std::string& line) const
{
  // Calling an empty std::function would throw, so `report` may be left unset.
  if (report) report(line);
}

std::string lindle_stand_in_t::answer(const lq::ClientMessage& request) const
{
  if (options_.garbage) return "garbage";  // "g" begins a field of wire type 7, which does not exist
  std::optional<std::uint32_t> serial;
  // no_serial wins over unknown_serial; with the latter, request 5 is answered as 1000005.
  if (!options_.no_serial) serial = options_.unknown_serial ? request.serial() + 1000000 : request.serial();
  const url_entry_t entry = options_.table.lookup(request.raw_url());
  return encode_lindle_answer(serial, options_.no_result ? nullptr : &entry, options_.packed);
}

}  // namespace vx::testbed
