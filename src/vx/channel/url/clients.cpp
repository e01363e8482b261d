#include "vx/channel/url/clients.hpp"

#include <arpa/inet.h>

#include <utility>

#include "cf/exception.hpp"
#include "cf/log_sink.hpp"
#include "io/message_stream.hpp"
#include "lindle/lindle.hpp"
#include "vx/channel/url/categories.hpp"
#include "vx/channel/url/url_size.hpp"

namespace vx::channel::url {

namespace {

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

clients_t::client_t::client_t(clients_t& owner, position_t position, std::unique_ptr<io::message_stream_t> stream,
                               std::string name)
    : owner_(owner), position_(position), ipc_(*this, std::move(stream), std::move(name))
{
  if (util::log_enabled(util::log_info)) util::log_sink(util::log_info, ipc_.name() + ": started");
}

clients_t::client_t::~client_t() = default;

void clients_t::client_t::on_check_url_received(CheckUrl check)
{
  if (auto refusal = url_size_refusal(check.url().size())) {
    if (util::log_enabled(util::log_info)) util::log_sink(util::log_info, ipc_.name() + ": refusing " + *refusal);
    Error answer;
    answer.set_serial(check.serial());
    answer.set_what(std::move(*refusal));
    return ipc_.send_error(std::move(answer));
  }
  zt::IPAddressList addresses;
  for (const auto& bytes : check.address()) {
    if (auto text = address_text(bytes)) {
      addresses.add_ip()->set_address(std::move(*text));
    } else if (util::log_enabled(util::log_debug)) {
      util::log_sink(util::log_debug, ipc_.name() + ": ignoring bad address: " + util::printable(hex(bytes)));
    }
  }
  // The serial travels in the completion: the client keeps nothing per check.
  owner_.lindle_.check(check.url(), addresses,
                       wrap([this, serial = check.serial()](std::exception_ptr error,
                                                            google::protobuf::RepeatedField<int> categories,
                                                            std::string legal_url) {
                         on_checked(serial, std::move(error), categories, legal_url);
                       }));
}

void clients_t::client_t::on_checked(std::uint32_t serial, std::exception_ptr error,
                                     const google::protobuf::RepeatedField<int>& categories,
                                     const std::string& legal_url)
{
  if (error) {
    Error answer;
    answer.set_serial(serial);
    answer.set_what(util::exception_text(error));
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
  if (util::log_enabled(util::log_info)) util::log_sink(util::log_info, ipc_.name() + ": " + util::exception_text(error));
  clients_t& owner = owner_;
  const position_t position = position_;
  owner.client_gone();
  // Destroys this client: nothing of it may be touched from here on.
  owner.clients_.erase(position);
}

clients_t::clients_t(boost::asio::io_context&, vx::lindle::lindle_t& lindle) : lindle_(lindle) {}

clients_t::~clients_t()
{
  client_gone.disconnect_all_slots();
  clients_.clear();
}

void clients_t::add(std::unique_ptr<io::message_stream_t> stream, const std::string& name)
{
  clients_.emplace_back();
  const auto position = std::prev(clients_.end());
  *position = std::make_unique<client_t>(*this, position, std::move(stream), name);
}

void clients_t::clear()
{
  for (std::size_t n = clients_.size(); n > 0; --n) client_gone();
  clients_.clear();
}

}  // namespace vx::channel::url
