#include "ssh/transport_impl.hpp"

#include "ssh/log.hpp"

#include <boost/system/error_code.hpp>

#include <algorithm>
#include <exception>
#include <utility>

namespace zt::ssh::transport {

transport_impl_t::transport_impl_t(std::shared_ptr<io::buffered_io_t> io, transport_t::delegate_t* delegate)
    : delegate_(delegate), io_(std::move(io)), random_(util::make_randomizer()) {
  io_->set_delegate(this);
}

transport_impl_t::~transport_impl_t() {
  if (io_) {
    io_->set_delegate(nullptr);
    io_->stop();
  }
}

void transport_impl_t::send(const std::string& payload) {
  if (!io_) {
    return;
  }
  std::string wire = codec_.seal(payload, random_(static_cast<unsigned>(codec_.padding_length(payload.size()))));
  const std::size_t wire_size = wire.size();
  log(log_packet, 2, "Transport: ", "send packet (", payload.size(), " bytes)");
  // An rvalue, so a queue that can take the string over need not copy it.
  io_->write(std::move(wire));

  if (send_limit_ == 0) {
    return;
  }
  if (send_limit_ > wire_size) {
    send_limit_ -= static_cast<std::uint32_t>(wire_size);
    log(log_packet, 3, "Transport: ", "send limit is ", send_limit_);
  } else {
    send_limit_ = 0;
    if (delegate_ != nullptr) {
      delegate_->on_send_limit_reached();
    }
  }
}

void transport_impl_t::receive() {
  if (!io_ || failed_) {
    return;
  }
  stage_ = first_block;
  log(log_packet, 2, "Transport: ", "receive packet");
  // Peek: the block is decrypted where it lies and read again with the rest.
  io_->receive(codec_.first_block_size(), true);
}

void transport_impl_t::take_new_keys(newkeys_t&& keys) {
  log(log_packet, 1, "Transport: ", "taking new keys into use");
  codec_.take_new_keys(std::move(keys));
}

void transport_impl_t::stop() {
  if (io_) {
    io_->stop();
  }
}

void transport_impl_t::on_data(const char* data, std::size_t) {
  // The bytes lie in the buffered I/O's own (writable) input buffer, which
  // hands them out read-only; packets are decrypted there in place.
  char* bytes = const_cast<char*>(data);
  // An OpenSSL failure here must end this connection only, not leave the
  // event loop through the read completion.
  try {
    if (stage_ == first_block) {
      on_first_block(bytes);
    } else if (stage_ == whole_packet) {
      on_whole_packet(bytes);
    } else {
      fail(discarded_error_);
    }
  } catch (const std::exception& e) {
    log(log_packet, 1, "Transport: ", "error: ", e.what());
    fail(boost::system::errc::make_error_code(boost::system::errc::io_error));
  }
}

void transport_impl_t::on_first_block(char* block) {
  const boost::system::error_code error = codec_.open_first_block(block, io_->capacity(), total_);
  if (error) {
    if (codec_.in_cipher_chains_blocks()) {
      start_discarding(error);
    } else {
      fail(error);
    }
    return;
  }
  stage_ = whole_packet;
  io_->receive(total_, false);
}

void transport_impl_t::start_discarding(const boost::system::error_code& error) {
  // As much as a packet of some random valid length would take, at least
  // one block past the first: the error comes when such a packet would have
  // been complete, not as soon as its first block arrived.
  const std::size_t block = codec_.first_block_size();
  const std::string bytes = random_(4);
  std::uint32_t draw = 0;
  for (unsigned char c : bytes) draw = draw << 8 | c;
  const std::size_t capacity = io_->capacity();
  const std::size_t least = std::min(2 * block, capacity);
  const std::size_t discard = least + draw % (capacity - least + 1);
  log(log_packet, 1, "Transport: ", "bad packet length; reading ", discard, " bytes before ending the connection");
  discarded_error_ = error;
  stage_ = discarding;
  io_->receive(discard, false);
}

void transport_impl_t::on_whole_packet(char* packet) {
  std::string_view payload;
  const boost::system::error_code error = codec_.open_rest(packet, total_, payload);
  if (error) {
    fail(error);
    return;
  }
  log(log_packet, 2, "Transport: ", "packet received (", payload.size(), " bytes)");
  if (delegate_ != nullptr) {
    delegate_->on_packet(payload.data(), payload.size());
  }
}

void transport_impl_t::fail(const boost::system::error_code& error) {
  failed_ = true;
  if (delegate_ != nullptr) {
    delegate_->on_error(error);
  }
}

void transport_impl_t::on_error(const boost::system::error_code& error) {
  // The completion that brought us here holds its own reference.
  io_.reset();
  log(log_packet, 1, "Transport: ", "IO error: ", error.message());
  if (delegate_ != nullptr) {
    delegate_->on_error(error);
  }
}

void transport_impl_t::on_output_drained() {
  if (delegate_ != nullptr) {
    delegate_->on_output_drained();
  }
}

}  // namespace zt::ssh::transport
