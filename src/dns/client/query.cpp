/*
 * Builds a query, encodes its request for UDP or TCP, decodes the reply and checks that the reply
 * fits the question. The UDP bytes are cached, while the TCP form is encoded anew for each call.
 * Drawing a new id drops the cached bytes, so the id sent and the id in the request stay the same.
 */
#include "dns/client/query.hpp"

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "dns/dname.hpp"
#include "dns/message_id.hpp"

namespace zt::dns::client {

std::shared_ptr<query_t> query_t::make(std::string name, rtype_t type, rclass_t rclass, unsigned flags) {
  return make(nullptr, std::move(name), type, rclass, flags);
}

std::shared_ptr<query_t> query_t::make(std::shared_ptr<edns::record_t> edns, std::string name, rtype_t type,
                                       rclass_t rclass, unsigned flags) {
  std::shared_ptr<query_t> query(new query_t);
  query->request.id = next_message_id();
  // Only the low seven bits pass: 0x1FF becomes 0x7F.
  query->request.flags = static_cast<std::uint16_t>(flags & 0x7F);
  query->request.questions.push_back({std::move(name), type, rclass});
  query->request.edns = std::move(edns);
  return query;
}

void query_t::redraw_id() {
  request.id = next_message_id();
  udp_request_.clear();
}

const bytes_t& query_t::udp_request() {
  // An empty buffer means not encoded yet. Changes to the request after the first call do not
  // reach the cached bytes.
  if (udp_request_.empty()) {
    bytes_t buffer(max_udp_request, 0);
    encoder_t e(buffer);
    request.encode(e, nullptr);
    buffer.resize(buffer.size() - e.remaining());
    udp_request_ = std::move(buffer);
  }
  return udp_request_;
}

void query_t::tcp_request_append_to(bytes_t& out) const {
  const std::size_t start = out.size();
  // Room for the largest request is made first and the unused end cut off below: with 10 bytes
  // already in the buffer and a 30-byte request, it grows to 65547 and ends at 42.
  out.resize(start + 2 + 0xFFFF);
  encoder_t e(out, start);
  try {
    e.write_sized_u16([this](encoder_t& block) { request.encode(block, nullptr); });
  } catch (...) {
    out.resize(start);
    throw;
  }
  out.resize(out.size() - e.remaining());
}

boost::system::error_code query_t::decode_response(const bytes_t& bytes) {
  decoder_t d(bytes);
  try {
    response.decode(d);
  } catch (const boost::system::system_error& e) {
    return e.code();
  }
  if (d.remaining() != 0) return make_error_code(ERR_BAD_FORMAT);
  return {};
}

bool reply_matches_request(const message_t& request, const message_t& reply) {
  if (reply.questions.empty()) return reply.rcode != ERR_OK && reply.rcode != ERR_NOT_EXIST;
  if (reply.questions.size() != request.questions.size()) return false;
  for (std::size_t i = 0; i < reply.questions.size(); ++i) {
    const question_t& asked = request.questions[i];
    const question_t& told = reply.questions[i];
    // Questions are compared position by position, so the same ones in another order do not match.
    if (told.type != asked.type || told.rclass != asked.rclass || !dname_equal(told.name, asked.name)) return false;
  }
  return true;
}

void post_completion(boost::asio::io_context& io, std::shared_ptr<query_t> query, query_callback_t callback,
                     const boost::system::error_code& ec) {
  boost::asio::post(io, [query = std::move(query), callback = std::move(callback), ec] { callback(query, ec); });
}

}  // namespace zt::dns::client
