#pragma once

#include <cstddef>
#include <string>

namespace zt::ssh {
class exception_t;
}

namespace zt::ssh::transport {

struct newkeys_t;

// The key-exchange driver as the transport layer sees it: one per transport,
// serving the first exchange and every rekey. It never touches the socket;
// the transport layer hands it messages 20..49 and sends what it produces.
class kex_t {
public:
  class delegate_t {
  public:
    virtual ~delegate_t() = default;
    // Both NEWKEYS have passed: the objects for both directions and H.
    virtual void kex_done(newkeys_t keys, std::string exchange_hash) = 0;
    virtual void kex_failed(const zt::ssh::exception_t& error) = 0;
    virtual void send_kex_packet(std::string payload) = 0;
    virtual void want_kex_packet() = 0;
  };

  virtual ~kex_t() = default;
  // Sends our KEXINIT; the peer's comes later.
  virtual void start_active(delegate_t* delegate) = 0;
  // The peer's KEXINIT (payload given) started the exchange.
  virtual void start_passive(delegate_t* delegate, const char* data, std::size_t size) = 0;
  // One key-exchange packet that want_kex_packet asked for. Throws only
  // exception_t; the transport layer disconnects with its reason.
  virtual void handle_packet(const char* data, std::size_t size) = 0;
  // H of the first exchange; valid once that exchange reached key derivation.
  virtual const std::string& session_id() const = 0;
};

}  // namespace zt::ssh::transport
