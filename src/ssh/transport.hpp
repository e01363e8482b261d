#pragma once

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace zt::ssh::transport {

struct newkeys_t;

// The packet layer: the binary packet protocol of RFC 4253 section 6 over
// one connection.
class transport_t {
public:
  class delegate_t {
  public:
    virtual ~delegate_t() = default;
    // One verified, decrypted payload; it points into the receive buffer and
    // stays valid until the next receive.
    virtual void on_packet(const char* payload, std::size_t size) = 0;
    // A framing, MAC or socket error; nothing is delivered after it.
    virtual void on_error(const boost::system::error_code& error) = 0;
    // Called once per arming of the send limit.
    virtual void on_send_limit_reached() = 0;
    virtual void on_output_drained() = 0;
  };

  virtual ~transport_t() = default;
  virtual void set_delegate(delegate_t* delegate) = 0;
  // Frames, protects and queues one packet; may be called at any time.
  virtual void send(const std::string& payload) = 0;
  // Exactly one packet (or an error) is delivered per call; not called again
  // before that.
  virtual void receive() = 0;
  // Replaces ciphers, MACs and compressors of both directions at once; the
  // sequence numbers go on.
  virtual void take_new_keys(newkeys_t&& keys) = 0;
  // Bytes on the wire (MACs included) until on_send_limit_reached; 0 disarms.
  virtual void set_send_limit(std::uint32_t bytes) = 0;
  // Queued bytes are still written, then the socket closes.
  virtual void stop() = 0;
  // Bytes of packets held back above (while a key exchange runs), which
  // count with the output queue until they are released to be sent.
  virtual void hold_output(std::size_t bytes) = 0;
  virtual void release_held_output(std::size_t bytes) = 0;
};

}  // namespace zt::ssh::transport
