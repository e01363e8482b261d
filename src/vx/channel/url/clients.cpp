#include "vx/channel/url/clients.hpp"

#include <arpa/inet.h>

#include <functional>
#include <utility>

#include <boost/asio/post.hpp>

#include "cf/exception.hpp"
#include "cf/log_sink.hpp"
#include "io/message_stream.hpp"
#include "lindle/lindle.hpp"
#include "lindle/unavailable.hpp"
#include "vx/channel/url/categories.hpp"
#include "vx/channel/url/lindle_share.hpp"
#include "vx/channel/url/url_size.hpp"

namespace vx::channel::url {

namespace {

// Gives a check's bytes back once it is answered or failed (or dropped with
// Lindle's client, which may outlive the set: then it does nothing).
class under_way_t {
public:
  // Takes what the check counts as it is made, so that nothing can fail
  // between taking and the promise to give back.
  under_way_t(const std::function<void()>& take, std::function<void()> give_back) : give_back_(std::move(give_back))
  {
    take();
  }
  ~under_way_t() { give_back_(); }

  under_way_t(const under_way_t&) = delete;
  under_way_t& operator=(const under_way_t&) = delete;

private:
  std::function<void()> give_back_;
};

std::string hex(const std::string& bytes)
{
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    text += digits[byte >> 4];
    text += digits[byte & 0x0F];
  }
  return text;
}

}  // namespace

std::string peer_failure_text(std::exception_ptr error)
{
  std::string text = util::exception_text(error);
  try {
    std::rethrow_exception(error);
  } catch (const vx::lindle::lindle_t::answered_error_t&) {
    return text;
  } catch (...) {
  }
  if (vx::lindle::says_unavailable(text)) return text;
  return vx::lindle::unavailable_text(text);
}

std::optional<std::string> address_text(const std::string& bytes)
{
  char text[INET6_ADDRSTRLEN];
  int family = 0;
  if (bytes.size() == 4) family = AF_INET;
  else if (bytes.size() == 16) family = AF_INET6;
  else return std::nullopt;
  if (!::inet_ntop(family, bytes.data(), text, sizeof text)) return std::nullopt;
  return std::string(text);
}

zt::IPAddressList lindle_addresses(const google::protobuf::RepeatedPtrField<std::string>& channel_addresses,
                                   const std::function<void(const std::string&)>& on_bad)
{
  zt::IPAddressList addresses;
  for (const auto& bytes : channel_addresses) {
    if (auto text = address_text(bytes)) addresses.add_ip()->set_address(std::move(*text));
    else if (on_bad) on_bad(bytes);
  }
  return addresses;
}

clients_t::client_t::client_t(clients_t& owner, position_t position, std::unique_ptr<io::message_stream_t> stream,
                               std::string name, const share::party_t& party)
    : owner_(owner),
      position_(position),
      party_(party),
      ipc_(*this, std::move(stream), std::move(name))
{
  log_line(started_line, ": started");
}

clients_t::client_t::~client_t()
{
  if (!held_) return;
  owner_.lindle_share_.leave(held_position_);
  ipc_.let_go_received(held_->message.size());
}

void clients_t::client_t::send_to_lindle(std::uint32_t serial, const std::string& url,
                                         const zt::IPAddressList& addresses, std::size_t bytes)
{
  // Held by the completion: the bytes count until the answer is handed back,
  // or the completion is dropped with the check, the client gone or not.
  auto under_way = std::make_shared<under_way_t>(
      [this, bytes] { owner_.lindle_share_.take(party_, bytes); },
      owner_.wrap([&owner = owner_, party = party_, bytes] { owner.give_back(party, bytes); }));
  // The serial travels in the completion: the client keeps nothing per check.
  auto answer = wrap([this, serial](std::exception_ptr error, google::protobuf::RepeatedField<int> categories,
                                    std::string legal_url) { on_checked(serial, std::move(error), categories, legal_url); });
  owner_.lindle_.check(
      url, addresses,
      [answer = std::move(answer), under_way = std::move(under_way)](
          std::exception_ptr error, google::protobuf::RepeatedField<int> categories, std::string legal_url) mutable {
        answer(std::move(error), std::move(categories), std::move(legal_url));
      },
      party_);
}

void clients_t::client_t::release_held()
{
  owner_.lindle_share_.leave(held_position_);
  const held_check_t held = std::move(*held_);
  held_.reset();
  ipc_.let_go_received(held.message.size());
  // A held channel learns that it ended only when it reads again: a check
  // of one gone meanwhile has no one to answer, and would count for its
  // source until Lindle answered it.
  if (!ipc_.ended()) {
    CheckUrl check;
    // Parsed once already when it came.
    check.ParseFromString(held.message);
    send_to_lindle(check.serial(), check.url(), lindle_addresses(check, false), held.bytes);
  }
  // Reads on, or learns the end and goes.
  ipc_.resume_reading();
}

zt::IPAddressList clients_t::client_t::lindle_addresses(const CheckUrl& check, bool log_bad) const
{
  if (!log_bad || !util::log_enabled(util::log_debug)) return url::lindle_addresses(check.address());
  return url::lindle_addresses(check.address(), [this](const std::string& bytes) {
    util::log_sink(util::log_debug, ipc_.name() + ": ignoring bad address: " + util::printable(hex(bytes)));
  });
}

void clients_t::client_t::on_check_url_received(CheckUrl check)
{
  // Read after its channel ended (what it received before): no one is left
  // to answer, and what it would count no one would wait for.
  if (ipc_.ended()) return;
  if (auto refusal = url_size_refusal(check.url().size())) {
    log_line(refused_line, ": refusing ", *refusal);
    Error answer;
    answer.set_serial(check.serial());
    answer.set_what(std::move(*refusal));
    return ipc_.send_error(std::move(answer));
  }
  const zt::IPAddressList addresses = lindle_addresses(check, true);
  // With what its queue entry, completion and hold cost: a flood of checks of
  // a few bytes each costs the node no more than it counts.
  const std::size_t bytes = lindle_check_cost(check.url(), addresses);
  share_waiters_t<client_t>& share = owner_.lindle_share_;
  if (share.fits(party_, bytes)) return send_to_lindle(check.serial(), check.url(), addresses, bytes);
  // Lindle answers slower than this source sends: the source waits, not
  // the other sources.
  util::log_throttled(owner_.share_log_, util::log_info, ipc_.name(), ": ", std::to_string(share.held_by(party_)),
                      " bytes of its source's checks are under way (", std::to_string(share.all()),
                      " of all sources); not reading the channel until ", std::to_string(bytes), " more fit");
  // Kept in the form it came in, no larger than the channel's longest
  // message: parsed, a check of many short addresses takes twenty times that.
  held_ = held_check_t{check.SerializeAsString(), bytes};
  // Counted with its channel, in its source's part of what peers' messages
  // may hold: a source's held checks are bounded by its share, however many
  // channels it holds.
  ipc_.keep_received(held_->message.size());
  ipc_.hold_reading();
  held_position_ = share.hold(party_, *this, bytes);
}

void clients_t::client_t::on_checked(std::uint32_t serial, std::exception_ptr error,
                                     const google::protobuf::RepeatedField<int>& categories,
                                     const std::string& legal_url)
{
  if (error) {
    Error answer;
    answer.set_serial(serial);
    answer.set_what(peer_failure_text(error));
    return ipc_.send_error(std::move(answer));
  }
  // The requesting side takes no answer past max_url_message_size: a legal
  // URL longer than any checked one would end its channel, every check on it
  // with it.
  if (legal_url.size() > max_url_size) {
    Error answer;
    answer.set_serial(serial);
    answer.set_what("Legal URL of " + std::to_string(legal_url.size()) + " bytes is longer than the " +
                    std::to_string(max_url_size) + " an answer may have");
    return ipc_.send_error(std::move(answer));
  }
  UrlResult answer;
  answer.set_serial(serial);
  answer.set_categories(categories_to_mask(categories));
  if (!legal_url.empty()) answer.set_legal_url(legal_url);
  ipc_.send_url_result(std::move(answer));
}

void clients_t::client_t::on_error(std::exception_ptr error)
{
  log_line(ended_line, ": ", util::exception_text(error));
  clients_t& owner = owner_;
  const position_t position = position_;
  owner.client_gone();
  // Destroys this client: nothing of it may be touched from here on.
  owner.clients_.erase(position);
}

clients_t::clients_t(boost::asio::io_context& io, vx::lindle::lindle_t& lindle)
    : io_(io), lindle_(lindle), lindle_share_(lindle_check_share)
{
}

clients_t::~clients_t()
{
  client_gone.disconnect_all_slots();
  clients_.clear();
}

void clients_t::add(std::unique_ptr<io::message_stream_t> stream, const std::string& name,
                    const share::party_t& party)
{
  clients_.emplace_back();
  const auto position = std::prev(clients_.end());
  *position = std::make_unique<client_t>(*this, position, std::move(stream), name, party);
}

void clients_t::give_back(const share::party_t& party, std::uint64_t bytes)
{
  lindle_share_.give_back(party, bytes);
  // Runs where Lindle's client drops or writes checks: the held checks that
  // fit now, which send more, go later.
  if (room_posted_ || !lindle_share_.next()) return;
  room_posted_ = true;
  boost::asio::post(io_, wrap([this] {
    room_posted_ = false;
    release_held();
  }));
}

void clients_t::release_held()
{
  // A source past its share stays held while one below it goes on; each
  // check sent counts before the next is weighed.
  while (client_t* next = lindle_share_.next()) next->release_held();
}

void clients_t::clear()
{
  for (std::size_t n = clients_.size(); n > 0; --n) client_gone();
  clients_.clear();
}

}  // namespace vx::channel::url
