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

// How often a query that has not gone out yet draws a new id when its id is
// in use on the transport it enters; past that (a test source of one id) it
// waits for the id instead.
inline constexpr int max_id_redraws = 8;

// One DNS query: its request, its id (drawn at making, settled as it enters
// its first transport and kept for every transmission from then on), the
// reply decoded last, and the UDP encoding reused by re-sends.
class query_t {
public:
  static std::shared_ptr<query_t> make(std::string name, rtype_t type, rclass_t rclass, unsigned flags);
  static std::shared_ptr<query_t> make(std::shared_ptr<edns::record_t> edns, std::string name, rtype_t type,
                                       rclass_t rclass, unsigned flags);

  std::uint16_t id() const { return request.id; }

  // Called by a transport as the query enters it: before its first
  // transmission a query whose id `in_use` there draws another, so that a
  // clash costs it a redraw rather than a wait; an id once settled stays.
  template <class InUse>
  void settle_id(InUse in_use) {
    if (id_settled_) return;
    id_settled_ = true;
    for (int i = 0; i < max_id_redraws && in_use(request.id); ++i) redraw_id();
  }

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
  // A fresh id; the UDP bytes made with the old one go.
  void redraw_id();

  bytes_t udp_request_;
  bool id_settled_ = false;
};

// Called exactly once per query operation, with an empty code on success.
using query_callback_t = std::function<void(const std::shared_ptr<query_t>&, const boost::system::error_code&)>;

// Completes the callback with `ec` from the event loop, never inside the
// call that failed.
void post_completion(boost::asio::io_context& io, std::shared_ptr<query_t> query, query_callback_t callback,
                     const boost::system::error_code& ec);

// Whether `reply` answers the question of `request` (name as a domain name,
// type, class): ids are only 16 bits, so a late reply to an earlier query of
// the same id must not pass for this one's. A reply without a question is
// taken only with an error about the server or the request (FORMERR,
// SERVFAIL, REFUSED, ...), which servers send without one; never as an
// answer or a NXDOMAIN, which say something about the name.
bool reply_matches_request(const message_t& request, const message_t& reply);

inline constexpr std::size_t max_udp_request = 512;

// The client reports its own failures (time-outs, a family switched off) as
// system errors, like the socket errors beside them.
inline boost::system::error_code system_error_code(int value) {
  return boost::system::error_code(value, boost::system::system_category());
}

}  // namespace zt::dns::client
