#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "cf/exception.hpp"
#include "io/ipc_link.hpp"
#include "io/length_prefixed_message_stream.hpp"
#include "vx/channel/file/protocol.hpp"

namespace vx::test {

// A 20-byte digest that shows its name in hexadecimal: the serving side
// takes digests as opaque keys, so any 20 bytes will do.
inline std::string digest(const std::string& name)
{
  std::string d = name.substr(0, 20);
  d.resize(20, '.');
  return d;
}

// The requesting end of a FILE connection for the serving side's tests. It
// answers GET_FILE from `files` by itself unless told not to, and writes
// down everything it receives in short form.
class requester_t : public io::ipc_link_t::delegate_t {
public:
  using socket_t = boost::asio::local::stream_protocol::socket;

  // The other end, for clients_t::add.
  std::unique_ptr<io::message_stream_t> server_end;

  explicit requester_t(boost::asio::io_context& io)
  {
    socket_t ours(io), theirs(io);
    boost::asio::local::connect_pair(ours, theirs);
    server_end = io::make_length_prefixed_stream(std::move(theirs));
    link_ = std::make_unique<io::ipc_link_t>(*this, io::make_length_prefixed_stream(std::move(ours)));
  }

  // A client of the FILE socket at `path`.
  requester_t(boost::asio::io_context& io, const std::string& path)
  {
    socket_t socket(io);
    socket.connect(boost::asio::local::stream_protocol::endpoint(path));
    link_ = std::make_unique<io::ipc_link_t>(*this, io::make_length_prefixed_stream(std::move(socket)));
  }

  void send(const channel::file::Post& post) { send_bytes(post.SerializePartialAsString()); }

  void send_bytes(const std::string& body)
  {
    if (!link_) return;
    auto data = std::make_unique<std::uint8_t[]>(body.size());
    std::copy(body.begin(), body.end(), data.get());
    link_->send(std::move(data), static_cast<std::uint32_t>(body.size()));
  }

  void assist(const std::vector<std::pair<std::string, std::uint64_t>>& files)
  {
    channel::file::Post post;
    for (const auto& [sha1, size] : files) {
      auto* pair = post.mutable_assist()->add_pair();
      pair->set_sha1(sha1);
      pair->set_size(size);
    }
    send(post);
  }

  // Offers the file under `name`, sized as its content.
  void offer(const std::string& name, const std::string& content)
  {
    files[digest(name)] = content;
    assist({{digest(name), content.size()}});
  }

  void cancel(const std::vector<std::string>& sha1s)
  {
    channel::file::Post post;
    for (const auto& sha1 : sha1s) post.mutable_cancel()->add_sha1(sha1);
    send(post);
  }

  void send_buffer(const std::string& sha1, std::uint64_t offset, const std::string& data)
  {
    channel::file::Post post;
    post.mutable_file()->set_sha1(sha1);
    post.mutable_file()->mutable_buffer()->set_offset(offset);
    post.mutable_file()->mutable_buffer()->set_data(data);
    send(post);
  }

  void send_refusal(const std::string& sha1)
  {
    channel::file::Post post;
    post.mutable_file()->set_sha1(sha1);
    post.mutable_file()->set_error(channel::file::NOT_AVAILABLE);
    send(post);
  }

  void close() { link_.reset(); }
  bool open() const { return link_ != nullptr; }

  // "GET_FILE <name> <offset> <size>", "ANSWER <name> clean|detect <threat>|unknown".
  std::vector<std::string> received;
  std::vector<std::string> answers() const { return starting_with("ANSWER "); }
  std::vector<std::string> get_files() const { return starting_with("GET_FILE "); }
  // Why the connection ended; "End of file" when the server closed it.
  std::string ended;

  std::map<std::string, std::string> files;
  bool serve = true;

  void on_message(const void* data, std::uint32_t size) override
  {
    const auto post = channel::file::parse_post(data, size);
    if (post.has_get_file()) {
      const auto& get = post.get_file();
      received.push_back("GET_FILE " + name(get.sha1()) + " " + std::to_string(get.offset()) + " " +
                         std::to_string(get.size()));
      const auto file = files.find(get.sha1());
      if (serve && file != files.end()) send_buffer(get.sha1(), get.offset(), file->second.substr(get.offset(), get.size()));
    } else if (post.has_answer()) {
      for (const auto& pair : post.answer().pair()) {
        std::string verdict = pair.has_clean() ? "clean" : pair.has_detect() ? "detect " + pair.detect().name() : "unknown";
        received.push_back("ANSWER " + name(pair.sha1()) + " " + verdict);
      }
    } else {
      received.push_back("OTHER");
    }
  }

  void on_error(std::exception_ptr error) override
  {
    ended = util::exception_text(error);
    link_.reset();
  }

private:
  // A digest of ours by its name, anything else in hexadecimal.
  static std::string name(const std::string& sha1)
  {
    const auto end = sha1.find('.');
    const std::string base = sha1.substr(0, end);
    return digest(base) == sha1 ? base : channel::file::to_hex(sha1);
  }

  std::vector<std::string> starting_with(const std::string& prefix) const
  {
    std::vector<std::string> lines;
    for (const auto& line : received) {
      if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    }
    return lines;
  }

  std::unique_ptr<io::ipc_link_t> link_;
};

}  // namespace vx::test
