/*
 * Serves local URL-check clients by passing their requests to the uplink. Each connection has an
 * entry that owns its codec; a request is checked for size, its addresses are converted, and the
 * uplink's callback sends the answer under the request's serial. A URL given as parts is first
 * turned into text and takes the same path. When a connection fails, its entry removes itself from
 * the list and then client_gone is raised.
 */
#include "adaptor/lindle/clients.hpp"

#include <iterator>
#include <utility>

#include "adaptor/lindle/answer.hpp"
#include "adaptor/lindle/masked_url.hpp"
#include "adaptor/lindle/request.hpp"
#include "cf/log_sink.hpp"
#include "cf/error.hpp"
#include "cf/exception.hpp"
#include "io/message_stream.hpp"
#include "vx/channel/url/categories.hpp"
#include "vx/channel/url/uplink.hpp"
#include "vx/channel/url/url_size.hpp"

namespace vx::adaptor::lindle {

// Members are initialised in the order the class declares them, not the order listed here:
// requests_ must read the stream before ipc_ takes it, and party_ needs lifetime_ to exist
// already.
clients_t::client_entry_t::client_entry_t(clients_t& owner, position_t position,
                                          std::unique_ptr<io::message_stream_t> stream, std::string name,
                                          const share::party_t& party)
    : owner_(owner), position_(position), requests_(stream->request_count()),
      party_{.party = party, .owner = lifetime_}, ipc_(*this, std::move(stream), std::move(name))
{
  log(util::log_info, "started");
}

clients_t::client_entry_t::~client_entry_t() = default;

void clients_t::client_entry_t::log(util::log_level_t level, const std::string& text) const
{
  if (util::log_enabled(level)) util::log_sink(level, ipc_.name() + ": " + text);
}

void clients_t::client_entry_t::on_check_url_request(unsigned serial, std::string url, zt::IPAddressList addresses,
                                                     google::protobuf::RepeatedField<int> categories)
{
  // An oversized URL costs the client only this one check: it gets an error answer and the
  // connection stays open.
  if (auto refusal = channel::url::url_size_refusal(url.size())) {
    log(util::log_info, "refusing " + *refusal);
    const auto error = std::make_exception_ptr(cf_proto_exception_t(zt::EC_INVALID_ARGUMENT, *refusal));
    return ipc_.send_check_url_response(serial, check_answer(error, 0, std::string(), 0));
  }
  if (util::log_enabled(util::log_info)) log(util::log_info, "check URL: " + util::printable(masked_url(url)));
  google::protobuf::RepeatedPtrField<std::string> bytes;
  for (const auto& address : addresses.ip()) {
    if (auto converted = address_bytes(address.address())) {
      *bytes.Add() = std::move(*converted);
    } else {
      // A bad address is dropped and the check goes on with the others, or with none.
      log(util::log_warning, "ignoring bad address: " + util::printable(address.address()));
    }
  }
  // The uplink is not told which categories were asked for; the mask travels in the callback and
  // filters the result there.
  const std::uint32_t requested = channel::url::categories_to_mask(categories);
  // The hold belongs to the callback, so it lasts until the callback is destroyed, whether or not
  // it was called.
  owner_.uplink_.check_url(url, bytes, party_,
                           wrap([this, serial, requested, hold = io::request_hold_t(requests_)](
                                    std::exception_ptr error, std::uint32_t found, std::string legal_url) {
                             on_check_result(serial, requested, std::move(error), found, legal_url);
                           }));
}

void clients_t::client_entry_t::on_check_decoded_url_request(unsigned serial, lq::DecodedUrl url,
                                                             zt::IPAddressList addresses,
                                                             google::protobuf::RepeatedField<int> categories)
{
  // The size limit thus applies to the text put together from the parts.
  on_check_url_request(serial, decoded_url_text(url), std::move(addresses), std::move(categories));
}

void clients_t::client_entry_t::on_check_result(std::uint32_t serial, std::uint32_t requested,
                                                std::exception_ptr error, std::uint32_t categories,
                                                const std::string& legal_url)
{
  if (error) log(util::log_info, "cannot check URL: " + util::exception_text(error));
  ipc_.send_check_url_response(serial, check_answer(error, categories, legal_url, requested));
}

void clients_t::client_entry_t::on_error(std::exception_ptr error)
{
  log(util::log_info, util::exception_text(error));
  // This entry is gone after the erase: keep what is needed on the stack.
  clients_t& owner = owner_;
  // Destroys this entry together with the codec that is calling it. The signal follows the erase,
  // so its receivers find the client already off the list.
  owner.clients_.erase(position_);
  owner.client_gone();
}

clients_t::clients_t(channel::url::uplink_t& uplink) : uplink_(uplink) {}

clients_t::~clients_t() = default;

void clients_t::add(std::unique_ptr<io::message_stream_t> stream, std::string name, const share::party_t& party)
{
  // The entry needs its own position to erase itself later, so an empty slot is made first. If
  // construction throws, the slot is removed again and no null entry stays behind.
  clients_.emplace_back();
  const auto position = std::prev(clients_.end());
  try {
    *position =
        std::make_unique<client_entry_t>(*this, position, std::move(stream), std::move(name), party);
  } catch (...) {
    clients_.erase(position);
    throw;
  }
}

}  // namespace vx::adaptor::lindle
