#pragma once

#include <chrono>

#include <boost/asio/io_context.hpp>

#include "io/callback_wrapper.hpp"
#include "lindle/lindle.hpp"
#include "util/orsad.hpp"
#include "util/service.hpp"

namespace vx::service {

// Owns the node's Lindle client and gives it its connections: OrsaD says
// where Lindle listens, and the connection is made there. Needs no
// configuration of its own.
class lindle_t : public util::service_t,
                 public vx::lindle::lindle_t::link_provider_t,
                 public util::callback_wrapper_t {
public:
  lindle_t(boost::asio::io_context& io, util::orsad_t& orsad,
           std::chrono::steady_clock::duration idle_timeout = vx::lindle::lindle_t::default_idle_timeout);
  ~lindle_t() override;

  vx::lindle::lindle_t& client() { return client_; }

  // vx::lindle::lindle_t::link_provider_t: asks OrsaD for the path, then
  // connects at once (blocking the loop for the local connect). A path that
  // does not fit a local socket address fails with ENAMETOOLONG, a failed
  // connect with "Cannot connect to " and the path.
  void get_lindle_link(callback_t callback) override;

private:
  void on_lindle_path(std::exception_ptr error, const std::string& path, const callback_t& callback);

  boost::asio::io_context& io_;
  util::orsad_t& orsad_;
  vx::lindle::lindle_t client_;
};

}  // namespace vx::service
