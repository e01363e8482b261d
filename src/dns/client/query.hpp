#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "dns/bytes.hpp"
#include "dns/edns.hpp"
#include "dns/message.hpp"
#include "dns/rrdata.hpp"

namespace zt::dns::client {

// One DNS query: its request, its id for every transmission (drawn once, at
// making), the reply decoded last, and the UDP encoding reused by re-sends.
class query_t {
public:
  static std::shared_ptr<query_t> make(std::string name, rtype_t type, rclass_t rclass, unsigned flags);
  static std::shared_ptr<query_t> make(std::shared_ptr<edns::record_t> edns, std::string name, rtype_t type,
                                       rclass_t rclass, unsigned flags);

  std::uint16_t id() const { return request.id; }

  // Encoded once, into at most 512 bytes (what does not fit is left out and
  // flagged TC). A name that cannot be encoded throws ERR_BAD_FORMAT.
  const bytes_t& udp_request();
  // Appends a 2-byte length and the request, at most 65535 bytes; on failure
  // `out` is left as it was.
  void tcp_request_append_to(bytes_t& out) const;
  // Decodes one whole message into `response`; never throws. Bytes after the
  // message are ERR_BAD_FORMAT.
  boost::system::error_code decode_response(const bytes_t& bytes);

  message_t request;
  message_t response;

private:
  query_t() = default;

  bytes_t udp_request_;
};

// Called exactly once per query operation, with an empty code on success.
using query_callback_t = std::function<void(const std::shared_ptr<query_t>&, const boost::system::error_code&)>;

// Completes the callback with `ec` from the event loop, never inside the
// call that failed.
void post_completion(boost::asio::io_context& io, std::shared_ptr<query_t> query, query_callback_t callback,
                     const boost::system::error_code& ec);

inline constexpr std::size_t max_udp_request = 512;

// The client reports its own failures (time-outs, a family switched off) as
// system errors, like the socket errors beside them.
inline boost::system::error_code system_error_code(int value) {
  return boost::system::error_code(value, boost::system::system_category());
}

}  // namespace zt::dns::client
