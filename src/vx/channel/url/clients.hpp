#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/signals2/dummy_mutex.hpp>
#include <boost/signals2/signal_type.hpp>

#include "cf/log_throttle.hpp"
#include "io/callback_wrapper.hpp"
#include "list.pb.h"
#include "share/party.hpp"
#include "util/party_lines.hpp"
#include "vx/channel/url/client_ipc.hpp"
#include "vx/channel/url/share_waiters.hpp"

namespace vx::io {
class message_stream_t;
}

namespace vx::lindle {
class lindle_t;
}

namespace vx::channel::url {

// The serving side of the URL channel: one client per channel that a peer
// node opened, each answering its checks through the node's Lindle client.
// A check's bytes count for the source it came from (all its links and
// channels together) and for the node, from its arrival until its answer is
// handed back, shared as lindle_check_share says; a channel whose check does
// not fit its source's share is not read until enough checks are answered.
class clients_t : public util::callback_wrapper_t {
public:
  using signal_t = boost::signals2::signal_type<
      void(), boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type;
  // The Info lines of a channel that its peer can repeat at will.
  enum line_t { started_line, refused_line, ended_line, line_count };

  // One peer's channel. Lives until the channel fails, a message is rejected,
  // or the set is cleared or destroyed.
  class client_t : public client_ipc_t::delegate_t, public util::callback_wrapper_t {
  public:
    using position_t = std::list<std::unique_ptr<client_t>>::iterator;

    client_t(clients_t& owner, position_t position, std::unique_ptr<io::message_stream_t> stream, std::string name,
             const share::party_t& party);
    ~client_t() override;

    client_t(const client_t&) = delete;
    client_t& operator=(const client_t&) = delete;

    // The held check fits its source's share now: it stops waiting, is sent
    // and the channel is read on.
    void release_held();

  private:
    // A line this channel's peer can repeat at will, under its party's
    // throttle of the kind.
    template <class... Parts>
    void log_line(line_t line, const Parts&... parts)
    {
      owner_.lines_.line(party_, line, ipc_.name(), parts...);
    }

    struct held_check_t {
      // The check as it came on the channel.
      std::string message;
      // What it counts until answered.
      std::size_t bytes = 0;
    };

    // The check's addresses as Lindle takes them; `log_bad` says those left out.
    zt::IPAddressList lindle_addresses(const CheckUrl& check, bool log_bad) const;
    void send_to_lindle(std::uint32_t serial, const std::string& url, const zt::IPAddressList& addresses,
                        std::size_t bytes);

    // client_ipc_t::delegate_t
    void on_check_url_received(CheckUrl check) override;
    void on_error(std::exception_ptr error) override;

    void on_checked(std::uint32_t serial, std::exception_ptr error, const google::protobuf::RepeatedField<int>& categories,
                    const std::string& legal_url);

    clients_t& owner_;
    position_t position_;
    // Whose share its checks count in, and whose turn they wait for at
    // Lindle's window.
    const share::party_t party_;
    // The check that waits for room, while the channel is not read, and its
    // place among the checks held.
    std::optional<held_check_t> held_;
    share_waiters_t<client_t>::position_t held_position_;
    client_ipc_t ipc_;
  };

  // The Lindle client must outlive the set. Everything runs on `io`, which
  // the channels' streams already carry.
  clients_t(boost::asio::io_context& io, vx::lindle::lindle_t& lindle);
  // Destroys the clients without firing client_gone.
  ~clients_t();

  clients_t(const clients_t&) = delete;
  clients_t& operator=(const clients_t&) = delete;

  // The channel starts being read at once; `name` begins every log line of it.
  // `party` is whose links carry it (vx::link::link_t::party: a peer's
  // source, or a link this node opened), whose channels share one part of
  // the checks under way.
  void add(std::unique_ptr<io::message_stream_t> stream, const std::string& name, const share::party_t& party);
  // Fires client_gone once per client, then closes them all.
  void clear();
  std::size_t size() const { return clients_.size(); }
  // The bytes of peers' checks under way, not yet answered.
  std::uint64_t lindle_bytes() const { return lindle_share_.all(); }

  // Fired once for each client that ends, through a failure or clear().
  signal_t client_gone;

private:
  // A check of `party` was answered or failed: its bytes go back, and the
  // held checks that fit now go, later.
  void give_back(const share::party_t& party, std::uint64_t bytes);
  void release_held();

  boost::asio::io_context& io_;
  vx::lindle::lindle_t& lindle_;
  // The bytes of the checks under way by source, and the checks held until
  // their source's share has room.
  share_waiters_t<client_t> lindle_share_;
  bool room_posted_ = false;
  util::log_throttle_t share_log_;
  // The lines a channel's peer can repeat at will, by its party.
  util::party_lines_t<line_count> lines_;
  std::list<std::unique_ptr<client_t>> clients_;
};

// The text of the Error a peer's check that `error` failed gets: what Lindle
// answered, as it is; any other failure, Lindle not being available, as
// vx::lindle::unavailable_text gives it, the cause kept. The requesting node
// tells the two apart by that text.
std::string peer_failure_text(std::exception_ptr error);

// The text of an address as the URL channel carries it (4 or 16 bytes in
// network order): dotted decimal or the standard IPv6 form. Nothing for any
// other length.
std::optional<std::string> address_text(const std::string& bytes);

// The addresses of a check as the URL channel carries them, as Lindle is
// given them: those address_text takes, each other one told to `on_bad`.
zt::IPAddressList lindle_addresses(const google::protobuf::RepeatedPtrField<std::string>& channel_addresses,
                                   const std::function<void(const std::string&)>& on_bad = {});

}  // namespace vx::channel::url
