#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include <google/protobuf/repeated_field.h>

#include "io/ipc_link.hpp"
#include "lindle_client_ipc.pb.h"
#include "list.pb.h"
#include "vx/channel/url/url_size.hpp"

namespace vx::io {
class message_stream_t;
}

namespace vx::adaptor::lindle {

// The largest request a local client sends: a URL of the most a check may
// have, as text or in parts (a part costs a few bytes of framing beside the
// one or three it makes of the text), with its addresses as text. A longer
// frame ends the connection as soon as its length arrives, before its bytes
// are held; a shorter one past the URL bound is answered as refused.
inline constexpr std::size_t max_lindle_request_size =
    4 * channel::url::max_url_size + channel::url::url_envelope_allowance;

// Whether the codec traces every message at Debug; set from the
// configuration's URL debug switch.
extern bool debug_ipc;

// One local URL-check client's connection, spoken to as the Lindle service
// would: hands each request to the owner and sends the answers. A message
// that does not parse, is no check, or lacks its serial or URL ends the
// connection without an answer.
class client_ipc_t : public io::ipc_link_t::delegate_t {
public:
  class delegate_t {
  public:
    virtual ~delegate_t();
    // A request with the URL as text. May throw: the codec then fails as for
    // a bad message.
    virtual void on_check_url_request(unsigned serial, std::string url, zt::IPAddressList addresses,
                                      google::protobuf::RepeatedField<int> categories) = 0;
    // A request with the URL as its parts (no text given).
    virtual void on_check_decoded_url_request(unsigned serial, lq::DecodedUrl url, zt::IPAddressList addresses,
                                              google::protobuf::RepeatedField<int> categories) = 0;
    // The connection failed or a message was rejected; the codec has closed
    // the connection and may be destroyed from within this call.
    virtual void on_error(std::exception_ptr error) = 0;
  };

  // Starts receiving at once. Every log line of the client begins with `name`.
  client_ipc_t(delegate_t& owner, std::unique_ptr<io::message_stream_t> stream, std::string name);
  ~client_ipc_t() override;

  client_ipc_t(const client_ipc_t&) = delete;
  client_ipc_t& operator=(const client_ipc_t&) = delete;

  const std::string& name() const { return name_; }

  // Queued; nothing goes out once the connection has failed.
  void send_check_url_response(std::uint32_t serial, lq::UrlResult result);

  // io::ipc_link_t::delegate_t
  void on_message(const void* data, std::uint32_t size) override;
  void on_error(std::exception_ptr error) override;

private:
  void trace(const char* direction, const google::protobuf::Message& message) const;

  delegate_t& owner_;
  std::unique_ptr<io::ipc_link_t> link_;
  std::string name_;
};

}  // namespace vx::adaptor::lindle
