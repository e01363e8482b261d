/*
 * Keeps one outgoing link alive with a single chain of callbacks. The first reload() dials; a
 * failure waits and dials again, a success stores the link and polls it until it closes, then
 * dials anew. At each moment either a connect or a wait on the one shared timer is pending, so the
 * two kinds of wait never cancel each other.
 */
#include "dialer/dialer.hpp"

#include <sstream>
#include <stdexcept>
#include <utility>

#include <boost/asio/ip/address.hpp>

#include "cf/exception.hpp"
#include "cf/log_sink.hpp"
#include "vx/link/link_store_service.hpp"
#include "vx/link/node_connector_service.hpp"

namespace vx::testbed {
namespace {

template <class... Parts>
void log(const Parts&... parts) {
  // Checked first so that no text is built when Notice is off.
  if (!vx::util::log_enabled(vx::util::log_notice)) return;
  std::ostringstream line;
  line << "Dialer: ";
  (line << ... << parts);
  vx::util::log_sink(vx::util::log_notice, line.str());
}

}  // namespace

dialer_t::dialer_t(boost::asio::io_context& io, vx::service::node_connector_t& connector,
                   vx::service::link_store_t& links, const boost::asio::ip::tcp::endpoint& peer)
    : connector_(connector), links_(links), peer_(peer), timer_(io) {}

dialer_t::~dialer_t() = default;

void dialer_t::reload() {
  if (started_) return;
  started_ = true;
  dial();
}

boost::asio::ip::tcp::endpoint dialer_t::parse_endpoint(const std::string& text) {
  // The last colon splits the text, because an IPv6 address has colons of its own.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size())
    throw std::invalid_argument("no port in \"" + text + "\"");
  std::string address = text.substr(0, colon);
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
    address = address.substr(1, address.size() - 2);
  boost::system::error_code error;
  const auto parsed = boost::asio::ip::make_address(address, error);
  std::size_t end = 0;
  const unsigned long port = std::stoul(text.substr(colon + 1), &end);
  // stoul stops at the first character that is no digit, so the count it used must match the whole
  // port text: "80x" gives 2 of 3 and is refused.
  if (error || end != text.size() - colon - 1 || port == 0 || port > 65535)
    throw std::invalid_argument("not an address and port: \"" + text + "\"");
  return {parsed, static_cast<unsigned short>(port)};
}

void dialer_t::dial() {
  log("linking to ", peer_);
  connector_.connector().connect(peer_, wrap([this](std::exception_ptr error, vx::link::link_store_t::position_t p) {
    on_linked(std::move(error), p);
  }));
}

void dialer_t::on_linked(std::exception_ptr error, vx::link::link_store_t::position_t position) {
  if (error) {
    log("cannot link to ", peer_, ": ", vx::util::exception_text(error), "; trying again in 1 s");
    return retry_later();
  }
  // The link must be stored before watch(), whose handler reads link_ without checking it.
  link_.emplace(links_.store(), position);
  log("linked to ", link_->link().name);
  watch();
}

// Nothing tells a link's user of the link's end but its channels; without
// one, look once a second.
void dialer_t::watch() {
  timer_.expires_after(retry_delay);
  timer_.async_wait(wrap([this](const boost::system::error_code& error) {
    if (error) return;
    if (link_->link().is_open()) return watch();
    log("link ", link_->link().name, " lost; linking again");
    // The lost link is let go before the new dial. No further delay is added here, since the poll
    // has already waited its second.
    link_.reset();
    dial();
  }));
}

void dialer_t::retry_later() {
  timer_.expires_after(retry_delay);
  timer_.async_wait(wrap([this](const boost::system::error_code& error) {
    if (!error) dial();
  }));
}

}  // namespace vx::testbed
