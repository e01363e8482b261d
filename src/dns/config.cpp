/*
 * Turns resolver configuration text into a config_t, from memory or from a file. The parser
 * reports each setting to a receiver that writes it straight into the config being built, so the
 * config must outlive the receiver, and the receiver the parser. Only the file path insists on at
 * least one nameserver.
 */
#include "dns/config.hpp"

#include "dns/resolvconf_parser.hpp"

#include <cerrno>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>

namespace vx::dns {

namespace {

class resolver_callback_t final : public resolvconf_parser_t::callback_t {
public:
  explicit resolver_callback_t(config_t& config) : config_(config) {}

  void on_nameserver(std::string text) override {
    boost::system::error_code ec;
    const auto v6 = boost::asio::ip::make_address_v6(text, ec);
    if (!ec) {
      config_.nameservers.emplace_back(v6);
      return;
    }
    const auto v4 = boost::asio::ip::make_address_v4(text, ec);
    if (!ec) config_.nameservers.emplace_back(v4);
  }

  // A later search list replaces the earlier one, whereas nameservers accumulate in order.
  void on_search(std::vector<std::string> words) override { config_.search = std::move(words); }
  void on_attempts(std::uint32_t value) override { config_.attempts = value; }
  void on_timeout(std::uint32_t value) override { config_.timeout = value; }
  void on_ndots(std::uint32_t value) override { config_.ndots = value; }

private:
  config_t& config_;
};

// Owns an open descriptor, so that it is closed also when a read or the parser throws; copying is
// deleted because two owners would close it twice.
class descriptor_t {
public:
  explicit descriptor_t(int fd) : fd_(fd) {}
  descriptor_t(const descriptor_t&) = delete;
  descriptor_t& operator=(const descriptor_t&) = delete;
  ~descriptor_t() { ::close(fd_); }
  int get() const { return fd_; }

private:
  int fd_;
};

[[noreturn]] void throw_errno(int error, const std::string& what) {
  throw boost::system::system_error(boost::system::error_code(error, boost::system::system_category()),
                                    what);
}

} // namespace

config_t parse_config(std::string_view text) {
  config_t config;
  resolver_callback_t receiver(config);
  resolvconf_parser_t parser(receiver);
  parser.feed(text.data(), text.size());
  parser.finish();
  return config;
}

config_t load_config(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw_errno(errno, "Cannot open " + path);
  const descriptor_t file(fd);

  config_t config;
  resolver_callback_t receiver(config);
  resolvconf_parser_t parser(receiver);
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "Cannot read " + path);
    }
    if (n == 0) break;
    // A chunk can end in the middle of a line, so one parser takes them all and finish comes only
    // after the last.
    parser.feed(buffer, static_cast<std::size_t>(n));
  }
  parser.finish();

  if (config.nameservers.empty()) throw std::runtime_error(path + ": No nameservers configured");
  return config;
}

} // namespace vx::dns
