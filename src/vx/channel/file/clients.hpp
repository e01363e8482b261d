#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/any.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/signals2/dummy_mutex.hpp>
#include <boost/signals2/signal_type.hpp>

#include "cf/log_throttle.hpp"
#include "share/holders.hpp"
#include "share/party.hpp"
#include "io/callback_wrapper.hpp"
#include "io/message_stream.hpp"
#include "io/request_count.hpp"
#include "util/party_lines.hpp"
#include "vx/channel/file/chunk_provider.hpp"
#include "vx/channel/file/client_ipc.hpp"
#include "vx/channel/file/interest_room.hpp"
#include "vx/channel/file/verdict.hpp"

namespace vx::channel::file {

// The serving side of the FILE channel: every connection whose peer offers
// files (a local client of the FILE socket, or a peer node's FILE channel).
// Each offered file is an interest of its connection with one scan; the scan
// pulls the file's chunks through the interest, and its verdict goes back as
// the ANSWER that ends the interest. A requester has at most a bounded number
// of files being scanned at once, the requesters of one party (the source of
// a peer's links, or the uid of local clients) share a bound and a share too
// (interest_room); a file offered past them is answered unknown at once. A
// chunk request left unanswered past its deadline ends the interest as
// unknown.
// The Info lines of a requester that its peer or client can repeat at will.
enum request_line_t { started_line, assist_line, not_provided_line, cancel_line, ended_line, request_line_count };

class clients_t {
public:
  using completion_t = std::function<void(verdict_t)>;

  // How long a requester may leave a GET_FILE unanswered: it reads a chunk
  // of at most 32 KiB of a file it offered, which takes an honest one well
  // under a second, even behind every other chunk its link carries.
  static constexpr std::chrono::seconds default_chunk_deadline{120};

  // Starts and cancels the scans.
  class assist_delegate_t {
  public:
    virtual ~assist_delegate_t();
    // Starts the scan of one file. It may ask `provider` for its first chunk
    // before it returns. `completion` runs at most once, later, from the event
    // loop, after the scan has let go of everything of its own: it ends the
    // interest and with it the handle.
    virtual boost::any assist(const std::string& sha1, std::uint64_t size, chunk_provider_t& provider,
                              completion_t completion) = 0;
    // The interest ended otherwise; neither the completion nor get_chunk is
    // called for it from now on.
    virtual void cancel(boost::any& handle) = 0;
  };

  class client_t;
  class assist_entry_t;
  // The files being scanned by party: the files of a party's requesters
  // count together against its bound and share, and its requesters are its
  // members, whose chunks take one turn.
  using party_files_t = share::holders_t<client_t>;
  using client_list_t = std::list<std::unique_ptr<client_t>>;
  using client_gone_signal_t = boost::signals2::signal_type<
      void(), boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type;

  clients_t(boost::asio::io_context& io, assist_delegate_t& delegate, interest_limits_t limits = {},
            std::chrono::steady_clock::duration chunk_deadline = default_chunk_deadline);
  // Drops every client without cancelling its scans or firing client_gone:
  // call stop() first unless the scans go with it.
  ~clients_t();

  clients_t(const clients_t&) = delete;
  clients_t& operator=(const clients_t&) = delete;

  // A peer's FILE channel on `stream`; `name` prefixes its log lines.
  // Channels of one `party` (vx::link::link_t::party: the source the peer
  // connected from, or a link this node opened) are one party, whatever
  // their link.
  void add(std::unique_ptr<io::message_stream_t> stream, std::string name, const share::party_t& party);
  // A local client of the FILE socket on `stream`, connected as `uid`
  // (io::local_client_party): all connections of one uid are one party.
  void add_local(std::unique_ptr<io::message_stream_t> stream, std::string name, const share::party_t& uid);

  // Ends every client: its scans cancelled, client_gone fired, its connection
  // closed. Sends and logs nothing.
  void stop();

  std::size_t size() const { return clients_.size(); }
  // Files being scanned for all requesters together.
  std::size_t interests() const { return peer_files_.all() + local_files_.all(); }
  // Files being scanned for the FILE channels of node links.
  std::size_t peer_interests() const { return peer_files_.all(); }
  // Files being scanned for the requesters of `party`.
  std::size_t party_interests(const share::party_t& party) const
  {
    return peer_files_.held_by(party) + local_files_.held_by(party);
  }

  // Once for every client that ends, by failure or by stop().
  client_gone_signal_t client_gone;

private:
  // A requester of `party`; a peer's channel when `linked`.
  void add_client(std::unique_ptr<io::message_stream_t> stream, std::string name, const share::party_t& party,
                  bool linked);

  boost::asio::io_context& io_;
  assist_delegate_t& delegate_;
  interest_limits_t limits_;
  std::chrono::steady_clock::duration chunk_deadline_;
  // Kept by the interests as they start and end, so that an ASSIST, and a
  // requester's coming and going, cost the same however many requesters are
  // connected: the peers' parties (sources, and links this node opened) and
  // the local uids, each a group that shares its room. Before the clients,
  // which take theirs back as they go.
  party_files_t peer_files_;
  party_files_t local_files_;
  // Orders each party's requesters, the newest last.
  std::uint64_t client_serial_ = 0;
  // The lines a requester can repeat at will, by its party; before the
  // clients, which may write them as they go.
  util::party_lines_t<request_line_count> request_lines_;
  client_list_t clients_;
  // One line per interval for each bound met, whichever client met it.
  std::array<util::log_throttle_t, interest_bound_count> bound_logs_;
  // The same for chunk requests left unanswered.
  util::log_throttle_t deadline_log_;
};

// One connection.
class clients_t::client_t : public client_ipc_t::delegate_t, public util::callback_wrapper_t {
public:
  // By byte comparison of the digest as received, whatever its length.
  using interests_t = std::map<std::string, std::unique_ptr<assist_entry_t>>;

  client_t(clients_t& owner, client_list_t::iterator self, std::unique_ptr<io::message_stream_t> stream,
           std::string name, const share::party_t& party, bool linked);
  ~client_t() override;

  void on_assist(Assist assist) override;
  void on_file(File file) override;
  void on_cancel(Cancel cancel) override;
  // Cancels every scan and destroys the client.
  void on_error(std::exception_ptr error) override;

  // Every scan cancelled, in digest order; the interests stay until the
  // client goes.
  void cancel_all();

  const std::string& name() const { return ipc_.name(); }
  std::size_t interests() const { return interests_.size(); }
  // A FILE channel of a node link, not a local client.
  bool linked() const { return linked_; }

private:
  friend class assist_entry_t;

  void start_interest(const std::string& sha1, std::uint64_t size);
  void end_interest(interests_t::iterator interest);
  // The files of an ASSIST past the bound, answered unknown in one ANSWER.
  void refuse(const Answer& unknown, interest_bound_t bound);
  // A chunk request of the interest went unanswered past the deadline.
  void expire(interests_t::iterator interest);
  void cancel_one(const std::string& sha1);
  // A line this requester's peer or client can repeat at will, under its
  // party's throttle of the kind.
  template <class... Parts>
  void log_line(request_line_t line, const Parts&... parts) {
    owner_.request_lines_.line(party_, line, name(), parts...);
  }

  clients_t& owner_;
  client_list_t::iterator self_;
  const share::party_t party_;
  const bool linked_;
  // Its party's group, peers' or local uids', and its place among the
  // party's requesters there.
  party_files_t& files_;
  party_files_t::position_t place_;
  // Its files being scanned, one hold each: a local client's connection is
  // not closed for another while any is.
  std::shared_ptr<io::request_count_t> requests_;
  client_ipc_t ipc_;
  interests_t interests_;
};


// One file offered by one client, being scanned for it.
class clients_t::assist_entry_t : public chunk_provider_t, public util::callback_wrapper_t {
public:
  // Starts the scan.
  assist_entry_t(client_t& client, client_t::interests_t::iterator self, std::uint64_t size);
  ~assist_entry_t() override;

  // Sends GET_FILE for the range; the FILE that answers it calls back.
  void get_chunk(std::uint64_t offset, std::uint64_t size, callback_t callback) override;
  // The party of its requester (the source of its link, or its uid), all
  // of whose requesters count as one: its entry among the parties' files,
  // the same for every requester of the party while any is connected.
  const void* party() const override;

  // Takes a FILE buffer for this file: true when it answered a request.
  bool on_buffer(File_Buffer& buffer);

  boost::any& handle() { return handle_; }

private:
  void on_answer(verdict_t verdict);
  void on_deadline(boost::system::error_code error);
  // Adds the interest to its owner's counts, or takes it away.
  void count(bool started);

  client_t& client_;
  client_t::interests_t::iterator self_;
  // (offset, size) of each GET_FILE without its FILE yet.
  std::map<std::pair<std::uint64_t, std::uint64_t>, callback_t> pending_;
  // Runs from the oldest GET_FILE without its FILE.
  boost::asio::steady_timer deadline_;
  boost::any handle_;
  io::request_hold_t hold_;
};

}  // namespace vx::channel::file
