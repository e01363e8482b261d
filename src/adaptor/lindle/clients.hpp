#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <string>

#include <boost/signals2/dummy_mutex.hpp>
#include <boost/signals2/signal_type.hpp>

#include "adaptor/lindle/client_ipc.hpp"
#include "cf/log_sink.hpp"
#include "io/callback_wrapper.hpp"
#include "io/request_count.hpp"
#include "vx/channel/url/uplink.hpp"

namespace vx::io {
class message_stream_t;
}


namespace vx::adaptor::lindle {

// The local URL-check clients of the Lindle adaptor: each has its checks
// done by the uplink node through the URL channel's requesting side and gets
// the categories it asked for.
class clients_t {
public:
  using signal_t = boost::signals2::signal_type<
      void(), boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type;

  // One connection. Lives until it fails, a message is rejected, or the set
  // is destroyed; answers to its checks that come later are dropped.
  class client_entry_t : public client_ipc_t::delegate_t, public util::callback_wrapper_t {
  public:
    using position_t = std::list<std::unique_ptr<client_entry_t>>::iterator;

    client_entry_t(clients_t& owner, position_t position, std::unique_ptr<io::message_stream_t> stream,
                   std::string name, const share::party_t& party);
    ~client_entry_t() override;

    client_entry_t(const client_entry_t&) = delete;
    client_entry_t& operator=(const client_entry_t&) = delete;

  private:
    // client_ipc_t::delegate_t
    void on_check_url_request(unsigned serial, std::string url, zt::IPAddressList addresses,
                              google::protobuf::RepeatedField<int> categories) override;
    void on_check_decoded_url_request(unsigned serial, lq::DecodedUrl url, zt::IPAddressList addresses,
                                      google::protobuf::RepeatedField<int> categories) override;
    void on_error(std::exception_ptr error) override;

    void on_check_result(std::uint32_t serial, std::uint32_t requested, std::exception_ptr error,
                         std::uint32_t categories, const std::string& legal_url);
    void log(util::log_level_t level, const std::string& text) const;

    clients_t& owner_;
    position_t position_;
    // Its checks not answered yet: each callback at the uplink holds one.
    std::shared_ptr<io::request_count_t> requests_;
    // While it lives, its checks waiting at the uplink are written.
    std::shared_ptr<const int> lifetime_ = std::make_shared<const int>(0);
    const channel::url::check_party_t party_;
    client_ipc_t ipc_;
  };

  // The uplink must outlive the set.
  explicit clients_t(channel::url::uplink_t& uplink);
  // Closes every connection without firing client_gone.
  ~clients_t();

  clients_t(const clients_t&) = delete;
  clients_t& operator=(const clients_t&) = delete;

  // The connection is read at once; `name` begins every log line of it.
  // The checks of the connections of one `party` (their uid) share the room
  // at the uplink and take one turn there.
  void add(std::unique_ptr<io::message_stream_t> stream, std::string name, const share::party_t& party);
  std::size_t size() const { return clients_.size(); }

  // Fired once for each client that ends through a failure.
  signal_t client_gone;

private:
  channel::url::uplink_t& uplink_;
  std::list<std::unique_ptr<client_entry_t>> clients_;
};

}  // namespace vx::adaptor::lindle
