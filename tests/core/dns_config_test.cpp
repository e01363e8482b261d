/*
 * Checks when dns_config_t reads the resolver file, what it stores and what it throws. Tests
 * change config_ and call reload, which sees the changes because service_ is built on that object.
 * They then look at resolver_config, the exception or the collected log lines. With at least one
 * enabled channel whose uplink is DNS the file is read; otherwise the stored configuration is
 * emptied and a debug line is logged. The fixture takes over the process-wide sink and threshold
 * and puts both back.
 */
#include "core/dns_config.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "cf/log_sink.hpp"

namespace {

const std::string unused_line = "DNS is not used; will not load DNS config";

enum class channel_t { file, engine, url };
// `absent` leaves the uplink unset, while `none` sets it to the alternative of that name. Neither
// may lead to a read.
enum class kind_t { absent, none, socket, dns, discover };

const char* name_of(channel_t channel)
{
  switch (channel) {
  case channel_t::file: return "file";
  case channel_t::engine: return "engine";
  case channel_t::url: return "url";
  }
  return "?";
}

const char* name_of(kind_t kind)
{
  switch (kind) {
  case kind_t::absent: return "absent";
  case kind_t::none: return "none";
  case kind_t::socket: return "socket";
  case kind_t::dns: return "dns";
  case kind_t::discover: return "discover";
  }
  return "?";
}

void set_uplink(zt::Uplink& uplink, kind_t kind)
{
  // In protobuf, calling the mutable_ accessor of a message field is enough to mark it as set, so
  // `none` and `discover` need no further values.
  switch (kind) {
  case kind_t::absent: break;
  case kind_t::none: uplink.mutable_none(); break;
  case kind_t::socket:
    uplink.mutable_socket()->set_address("127.0.0.1");
    uplink.mutable_socket()->set_port(7000);
    break;
  case kind_t::dns: uplink.mutable_dns()->set_service_name("vexad"); break;
  case kind_t::discover: uplink.mutable_discover(); break;
  }
}

// Sets one channel's switch and uplink; the other two stay off and unset.
void set_channel(zt::VexaDConfig& config, channel_t channel, bool enabled, kind_t kind)
{
  // `absent` must not get as far as the mutable_ call, since that call alone would make the uplink
  // present.
  switch (channel) {
  case channel_t::file:
    config.set_file_channel(enabled);
    if (kind != kind_t::absent) set_uplink(*config.mutable_file_uplink(), kind);
    break;
  case channel_t::engine:
    config.set_engine_channel(enabled);
    if (kind != kind_t::absent) set_uplink(*config.mutable_engine_uplink(), kind);
    break;
  case channel_t::url:
    config.set_url_channel(enabled);
    if (kind != kind_t::absent) set_uplink(*config.mutable_url_uplink(), kind);
    break;
  }
}

class DnsConfig : public ::testing::Test {
protected:
  DnsConfig()
  {
    char name[] = "/tmp/vx_dns_config_XXXXXX";
    dir_ = ::mkdtemp(name);
    saved_sink_ = vx::util::log_sink;
    saved_threshold_ = vx::util::log_threshold;
    // The sink holds a pointer to this fixture, so it must not stay in place longer than the
    // fixture lives.
    vx::util::log_sink = [this](vx::util::log_level_t level, const std::string& text) {
      lines_.push_back(std::to_string(level) + " " + text);
    };
    // Lets debug lines through, so that tests can require the "not used" line or its absence.
    vx::util::log_threshold = 0;
  }

  ~DnsConfig() override
  {
    // Runs before the members are destroyed, so no line can reach lines_ after it is gone.
    vx::util::log_sink = saved_sink_;
    vx::util::log_threshold = saved_threshold_;
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  std::string write_file(const std::string& name, const std::string& content)
  {
    const std::string path = dir_ + "/" + name;
    // The stream is a temporary and closes at the end of the statement, so the content is in the
    // file before the path is returned. Writing the same name again replaces the old content.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }

  std::vector<std::string> nameservers() const
  {
    std::vector<std::string> texts;
    // Gives an empty list when nothing is stored, so callers can compare without testing the
    // optional first.
    if (service_.resolver_config())
      for (const auto& address : service_.resolver_config()->nameservers) texts.push_back(address.to_string());
    return texts;
  }

  std::string dir_;
  std::vector<std::string> lines_;
  zt::VexaDConfig config_;
  // Declared after config_, because members are initialized in order of declaration and this one
  // takes config_.
  vx::service::dns_config_t service_{config_};

private:
  std::function<void(vx::util::log_level_t, const std::string&)> saved_sink_;
  int saved_threshold_ = 0;
};

TEST_F(DnsConfig, EmptyUntilTheFirstReload)
{
  // resolver_config may be called before any reload and then gives an empty optional.
  EXPECT_FALSE(service_.resolver_config().has_value());
  EXPECT_TRUE(lines_.empty());
}

TEST_F(DnsConfig, OnlyAnEnabledChannelWithADnsUplinkReadsTheFile)
{
  const std::string good = write_file("resolv.conf", "nameserver 127.0.0.53\nsearch example.test\n");
  // Any attempt to read this one fails, so a wrong read cannot go unnoticed.
  const std::string missing = dir_ + "/missing.conf";

  // 3 channels, 2 switch positions and 5 uplink kinds make 30 combinations, of which only the 3
  // that are enabled with a DNS uplink read the file.
  for (channel_t channel : {channel_t::file, channel_t::engine, channel_t::url})
    for (bool enabled : {false, true})
      for (kind_t kind : {kind_t::absent, kind_t::none, kind_t::socket, kind_t::dns, kind_t::discover}) {
        SCOPED_TRACE(std::string(name_of(channel)) + (enabled ? " on " : " off ") + name_of(kind));
        const bool in_use = enabled && kind == kind_t::dns;

        // Start from a stored configuration, so that emptying it shows.
        config_.Clear();
        config_.set_url_channel(true);
        config_.mutable_url_uplink()->mutable_dns()->set_service_name("vexad");
        config_.set_dns_resolver_conf_path(good);
        service_.reload();
        ASSERT_TRUE(service_.resolver_config().has_value());
        lines_.clear();

        // Clearing also turns off the url channel used for the first reload, which would otherwise
        // keep DNS in use for every combination.
        config_.Clear();
        set_channel(config_, channel, enabled, kind);
        config_.set_dns_resolver_conf_path(in_use ? good : missing);
        ASSERT_NO_THROW(service_.reload());
        if (in_use) {
          EXPECT_EQ(nameservers(), std::vector<std::string>{"127.0.0.53"});
          EXPECT_EQ(service_.resolver_config()->search, std::vector<std::string>{"example.test"});
          EXPECT_TRUE(lines_.empty());
        } else {
          EXPECT_FALSE(service_.resolver_config().has_value());
          // The leading 0 is the debug level as the fixture's sink records it.
          EXPECT_EQ(lines_, std::vector<std::string>{"0 " + unused_line});
        }
      }
}

TEST_F(DnsConfig, OneDnsChannelAmongOthersIsEnough)
{
  const std::string path = write_file("resolv.conf", "nameserver ::1\n");
  // The file channel is on without DNS, and the engine channel has DNS but is off. Only the url
  // channel meets both conditions, and it alone makes the file be read.
  config_.set_file_channel(true);
  set_uplink(*config_.mutable_file_uplink(), kind_t::discover);
  config_.set_engine_channel(false);
  set_uplink(*config_.mutable_engine_uplink(), kind_t::dns);
  config_.set_url_channel(true);
  set_uplink(*config_.mutable_url_uplink(), kind_t::dns);
  config_.set_dns_resolver_conf_path(path);
  service_.reload();
  EXPECT_EQ(nameservers(), std::vector<std::string>{"::1"});
  EXPECT_TRUE(lines_.empty());
}

TEST_F(DnsConfig, TheFileIsReadOnEveryReload)
{
  const std::string path = write_file("resolv.conf", "nameserver 127.0.0.1\n");
  config_.set_engine_channel(true);
  set_uplink(*config_.mutable_engine_uplink(), kind_t::dns);
  config_.set_dns_resolver_conf_path(path);

  service_.reload();
  // Keeps the address of the stored optional. A later reload has to change that object in place,
  // so that a reference taken earlier shows the new name servers.
  const auto* stored = &service_.resolver_config();
  EXPECT_EQ(nameservers(), std::vector<std::string>{"127.0.0.1"});

  // Same configuration, changed file.
  write_file("resolv.conf", "nameserver 127.0.0.2\nnameserver 127.0.0.3\n");
  service_.reload();
  EXPECT_EQ(nameservers(), (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));
  EXPECT_EQ(&service_.resolver_config(), stored);

  // Same configuration, file gone: it is read again, and fails.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // The path is unchanged, so a reload that compared only the configuration would skip the read
  // and not throw.
  EXPECT_THROW(service_.reload(), boost::system::system_error);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(DnsConfig, MissingFileFailsWithCannotOpen)
{
  const std::string path = dir_ + "/no-such-resolv.conf";
  config_.set_file_channel(true);
  set_uplink(*config_.mutable_file_uplink(), kind_t::dns);
  config_.set_dns_resolver_conf_path(path);
  // Written with try rather than EXPECT_THROW because both the error code and the message are
  // examined.
  try {
    service_.reload();
    FAIL() << "no exception";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::system::error_code(ENOENT, boost::system::system_category()));
    // Only the beginning is compared, since system_error appends the system's own text for the
    // code.
    EXPECT_EQ(std::string(e.what()).rfind("Cannot open " + path, 0), 0u) << e.what();
  }
}

TEST_F(DnsConfig, FileWithoutNameServersFails)
{
  struct case_t {
    const char* name;
    const char* content;
  };
  // None of these yields a name server. Both # and ; begin a comment, and a host name after
  // "nameserver" does not count as an address and raises no error of its own.
  const case_t cases[] = {
      {"empty", ""},
      {"search only", "search example.test\noptions ndots:2\n"},
      {"commented out", "# nameserver 127.0.0.1\n; nameserver 127.0.0.2\n"},
      {"not an address", "nameserver resolver.example.test\n"},
  };
  config_.set_url_channel(true);
  set_uplink(*config_.mutable_url_uplink(), kind_t::dns);
  for (const case_t& c : cases) {
    const std::string path = write_file("resolv.conf", c.content);
    config_.set_dns_resolver_conf_path(path);
    // system_error derives from runtime_error, so its handler has to come first. Otherwise a
    // failure to open the file would land in the handler meant for the missing name servers.
    try {
      service_.reload();
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const boost::system::system_error& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), path + ": No nameservers configured") << c.name;
    }
  }
}

TEST_F(DnsConfig, UnusedLineFollowsTheSitesThreshold)
{
  // The configuration is empty, so DNS is unused. The line has level 0 and a threshold of 1 holds
  // it back.
  vx::util::log_threshold = 1;
  service_.reload();
  EXPECT_TRUE(lines_.empty());
  vx::util::log_threshold = 0;
  service_.reload();
  // The second reload changes nothing, yet logs the line again: it is written on each reload, not
  // only when the state changes.
  service_.reload();
  EXPECT_EQ(lines_, (std::vector<std::string>{"0 " + unused_line, "0 " + unused_line}));
}

}  // namespace
