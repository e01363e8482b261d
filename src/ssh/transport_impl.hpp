#pragma once

#include "ssh/buffered_io.hpp"
#include "ssh/packet_codec.hpp"
#include "ssh/randomizer.hpp"
#include "ssh/transport.hpp"

#include <memory>

namespace zt::ssh::transport {

// The packet layer over a buffered socket: framing and protection come from
// packet_codec_t; this class moves the bytes and reports to its delegate.
class transport_impl_t final : public transport_t, private io::buffered_io_t::delegate_t {
public:
  // delegate may be null until set_delegate.
  transport_impl_t(std::shared_ptr<io::buffered_io_t> io, transport_t::delegate_t* delegate);
  ~transport_impl_t() override;
  transport_impl_t(const transport_impl_t&) = delete;
  transport_impl_t& operator=(const transport_impl_t&) = delete;

  void set_delegate(transport_t::delegate_t* delegate) override { delegate_ = delegate; }
  void send(const std::string& payload) override;
  void receive() override;
  void take_new_keys(newkeys_t&& keys) override;
  void set_send_limit(std::uint32_t bytes) override { send_limit_ = bytes; }
  void stop() override;
  void hold_output(std::size_t bytes) override { io_->hold_output(bytes); }
  void release_held_output(std::size_t bytes) override { io_->release_held_output(bytes); }

private:
  void on_data(const char* data, std::size_t size) override;
  void on_delimited(bool, const char*, std::size_t) override {}
  void on_error(const boost::system::error_code& error) override;
  void on_output_drained() override;

  void on_first_block(char* block);
  void on_whole_packet(char* packet);
  void start_discarding(const boost::system::error_code& error);
  void fail(const boost::system::error_code& error);

  transport_t::delegate_t* delegate_;
  // Released after a socket error: the layer is inert from then on.
  std::shared_ptr<io::buffered_io_t> io_;
  util::randomizer_t random_;
  std::uint32_t send_limit_ = 0;
  packet_codec_t codec_;
  // Discarding: a CBC packet's length was bad; bytes are read before the
  // error is reported, so that the peer cannot time the length check.
  enum stage_t { first_block = 0, whole_packet = 1, discarding = 2 } stage_ = first_block;
  boost::system::error_code discarded_error_;
  // Wire size of the packet being received, MAC included.
  std::size_t total_ = 0;
  // After a framing or MAC error the stream is out of step: nothing more is
  // read or delivered.
  bool failed_ = false;
};

}  // namespace zt::ssh::transport
