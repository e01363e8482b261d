#pragma once

#include <cstddef>
#include <string>

namespace zt::ssh {
class exception_t;
}

namespace zt::ssh::transport {

// One key-exchange method (the Diffie-Hellman groups), made fresh by the
// registry for every exchange and run by the key-exchange driver.
class kex_algo_t {
public:
  // What a method needs of the driver.
  class delegate_t {
  public:
    virtual const std::string& client_version() = 0;  // V_C, without CR LF
    virtual const std::string& server_version() = 0;  // V_S
    virtual const std::string& client_kexinit() = 0;  // I_C, whole payload
    virtual const std::string& server_kexinit() = 0;  // I_S
    virtual void send_packet(std::string payload) = 0;
    virtual void want_packet() = 0;
    // K in mpint encoding, H raw. The host key has been verified (client) or
    // H has been signed and sent (server).
    virtual void kex_algo_done(std::string shared_secret, std::string exchange_hash) = 0;
    virtual void kex_algo_failed(const zt::ssh::exception_t& error) = 0;

  protected:
    ~delegate_t() = default;
  };

  virtual ~kex_algo_t() = default;
  virtual void start(delegate_t* delegate) = 0;
  virtual void handle_packet(const char* data, std::size_t size) = 0;
  // The method's hash over data, used by the driver's key derivation.
  virtual std::string hash(const std::string& data) = 0;
};

}  // namespace zt::ssh::transport
