/*
 * Checks how resolver configuration text becomes a config_t, both straight from a string through
 * parse_config and from disk through load_config. One table of cases drives both paths, so they
 * must agree wherever the text yields a nameserver; where it yields none, loading has to throw
 * instead. The remaining tests mostly cover what only files bring: error codes and messages of
 * failed opens and reads, lines cut at block limits, leaked descriptors and interrupted system
 * calls. The last test forks a writer that shares a signal counter with its parent, so its set-up
 * and clean-up depend on their order.
 */
#include "dns/config.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>

namespace vx::dns {

// GoogleTest finds this by argument-dependent lookup when a comparison of config_t fails, so it
// has to stay in the namespace of config_t.
void PrintTo(const config_t& c, std::ostream* os) {
  *os << "{nameservers:";
  for (const auto& a : c.nameservers) *os << ' ' << a.to_string();
  *os << "; search:";
  // The brackets make an empty entry or a stray blank inside a domain visible in the failure text.
  for (const auto& s : c.search) *os << " [" << s << ']';
  auto opt = [os](const char* name, const std::optional<std::uint32_t>& v) {
    *os << "; " << name << ':';
    // An unset option prints its name with no number, which keeps it apart from an option set to
    // 0.
    if (v) *os << ' ' << *v;
  };
  opt("attempts", c.attempts);
  opt("timeout", c.timeout);
  opt("ndots", c.ndots);
  *os << '}';
}

} // namespace vx::dns

namespace {

namespace fs = std::filesystem;
using vx::dns::config_t;
using vx::dns::load_config;
using vx::dns::parse_config;

boost::asio::ip::address ip(const char* text) { return boost::asio::ip::make_address(text); }

config_t with_ns(std::vector<boost::asio::ip::address> nameservers) {
  config_t c;
  c.nameservers = std::move(nameservers);
  return c;
}

// The name ends up in the generated test name, so it must be unique in the table and hold only
// letters, digits and underscores.
struct config_case_t {
  const char* name;
  std::string text;
  config_t expected;
};

std::vector<config_case_t> make_cases() {
  std::vector<config_case_t> cases;
  cases.push_back({"empty", "", config_t{}});
  cases.push_back({"comments_only", "# nameserver 10.0.0.1\n; nameserver 10.0.0.2\n", config_t{}});
  cases.push_back({"v4_and_v6_in_order_with_duplicates",
                   "nameserver 10.0.0.1\nnameserver ::1\nnameserver 2001:db8::53\nnameserver 10.0.0.1\n",
                   with_ns({ip("10.0.0.1"), ip("::1"), ip("2001:db8::53"), ip("10.0.0.1")})});
  cases.push_back({"v4_mapped_v6", "nameserver ::ffff:192.0.2.1\n", with_ns({ip("::ffff:192.0.2.1")})});
  {
    // The scope is set by number, since address_v6 compares the scope id along with the bytes;
    // plain fe80::1 would not equal the parsed address.
    boost::asio::ip::address_v6 scoped = boost::asio::ip::make_address_v6("fe80::1");
    scoped.scope_id(7);
    cases.push_back({"numeric_scope", "nameserver fe80::1%7\n", with_ns({scoped})});
  }
  // Only the last of the six lines holds a usable address. A bracketed port, a missing octet, a
  // trailing letter, an octet of 256 and a doubled "::" each cost their own line and leave the
  // following ones in effect.
  cases.push_back({"unparsable_values_dropped",
                   "nameserver [::1]:53\nnameserver 10.0.0\nnameserver 10.0.0.1d\nnameserver 10.0.0.256\n"
                   "nameserver ::1::2\nnameserver 10.0.0.9\n",
                   with_ns({ip("10.0.0.9")})});
  cases.push_back({"crlf_nameserver", "nameserver 10.0.0.1\r\n", with_ns({ip("10.0.0.1")})});
  {
    config_t c = with_ns({ip("10.0.0.1")});
    // One config_t serves three cases: push_back stores a copy, so changing c.search afterwards
    // does not touch the cases already added.
    c.search = {"c.example"};
    cases.push_back({"domain_after_search_wins", "search a b\nnameserver 10.0.0.1\ndomain c.example\n", c});
    c.search = {"a", "b"};
    cases.push_back({"search_after_domain_wins", "domain c.example\nnameserver 10.0.0.1\nsearch a b\n", c});
    // A search line with nothing but blanks behind the keyword leaves the earlier list "a", "b" in
    // place instead of clearing it.
    cases.push_back({"empty_search_keeps_list", "nameserver 10.0.0.1\nsearch a b\nsearch \t\n", c});
  }
  {
    config_t c;
    c.ndots = 2;
    c.attempts = 5;
    c.timeout = 7;
    // The text also covers a blank after "attempts:5" and a last line without a newline; timeout
    // goes from 9 to 7 and ndots from 1 to 2.
    cases.push_back({"last_option_wins",
                     "options ndots:1\noptions ndots:2\noptions attempts:5 \noptions timeout:9\noptions timeout:7", c});
  }
  {
    config_t c = with_ns({ip("192.0.2.53"), ip("2001:db8::53")});
    c.search = {"corp.example", "lab.example"};
    c.timeout = 2;
    c.attempts = 4;
    c.ndots = 0;
    // "rotate" leaves no trace in the expected value. 4294967296 is 2^32, one more than a 32-bit
    // option can hold, and the case expects ndots to be set to 0 for it, not left unset.
    cases.push_back({"typical_file",
                     "# generated\nsearch corp.example lab.example\nnameserver 192.0.2.53\n"
                     "nameserver 2001:db8::53\noptions timeout:2\noptions attempts:4\noptions rotate\n"
                     "options ndots:4294967296\n",
                     c});
  }
  return cases;
}

class temp_dir_t {
public:
  temp_dir_t() {
    std::string pattern = (fs::temp_directory_path() / "vx-dns-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so it needs the writable
    // buffer of the string, and path_ is taken only afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~temp_dir_t() {
    // The overload with an error code reports failure without throwing, which a destructor must
    // not do.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path file(const std::string& name, const std::string& text) const {
    const fs::path p = path_ / name;
    // The stream is a temporary that is flushed and closed at the end of this statement, so the
    // text is on disk before the path is returned. Binary mode keeps "\r\n" as written.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  const fs::path& path() const { return path_; }

private:
  fs::path path_;
};

// Iterating over the directory holds a descriptor of its own, which is counted too. The result is
// therefore good for comparing two calls, not as an absolute number.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class dns_config_cases : public testing::TestWithParam<config_case_t> {};

TEST_P(dns_config_cases, parse) { EXPECT_EQ(parse_config(GetParam().text), GetParam().expected); }

TEST_P(dns_config_cases, load_from_file) {
  temp_dir_t dir;
  const std::string path = dir.file("resolv.conf", GetParam().text).string();
  // parse_config returns a config without nameservers, while load_config refuses one, so the same
  // table entry needs a different check here.
  if (GetParam().expected.nameservers.empty()) {
    EXPECT_THROW(load_config(path), std::runtime_error);
  } else {
    EXPECT_EQ(load_config(path), GetParam().expected);
  }
}

INSTANTIATE_TEST_SUITE_P(table, dns_config_cases, testing::ValuesIn(make_cases()),
                         [](const testing::TestParamInfo<config_case_t>& info) { return std::string(info.param.name); });

TEST(dns_parse_config, link_local_name_scope_cut_short) {
  // The value stops at the first letter past "f", so only "e" reaches the
  // address parser as the scope, which names no interface.
  const config_t c = parse_config("nameserver fe80::1%eth0\n");
  ASSERT_EQ(c.nameservers.size(), 1u);
  ASSERT_TRUE(c.nameservers[0].is_v6());
  // Address equality includes the scope id, so this also shows that the scope stayed 0.
  EXPECT_EQ(c.nameservers[0].to_v6(), boost::asio::ip::make_address_v6("fe80::1"));
}

TEST(dns_load_config, missing_file) {
  temp_dir_t dir;
  const std::string path = (dir.path() / "absent.conf").string();
  try {
    load_config(path);
    FAIL() << "no exception";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_EQ(e.code().category(), boost::system::system_category());
    const std::string message = boost::system::error_code(ENOENT, boost::system::system_category()).message();
    EXPECT_EQ(std::string(e.what()), "Cannot open " + path + ": " + message);
  }
}

TEST(dns_load_config, unreadable_path) {
  // A directory opens read-only but fails on the first read.
  temp_dir_t dir;
  const std::string path = dir.path().string();
  try {
    load_config(path);
    FAIL() << "no exception";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code().value(), EISDIR);
    EXPECT_EQ(e.code().category(), boost::system::system_category());
    const std::string message = boost::system::error_code(EISDIR, boost::system::system_category()).message();
    EXPECT_EQ(std::string(e.what()), "Cannot read " + path + ": " + message);
  }
}

TEST(dns_load_config, no_nameservers) {
  // The name serves as both trace label and file name inside the temporary directory.
  struct no_ns_t {
    const char* name;
    std::string text;
  };
  const no_ns_t files[] = {
      {"empty", ""},
      {"comments", "# nameserver 10.0.0.1\n; comment\n"},
      {"unusable_values", "nameserver [::1]:53\nnameserver 10.0.0\nnameserver 10.0.0.1d\n"},
      {"skipped_lines", " nameserver 10.0.0.1\nNAMESERVER 10.0.0.2\nsearch a\noptions ndots:1\n"},
  };
  temp_dir_t dir;
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    const std::string path = dir.file(f.name, f.text).string();
    try {
      load_config(path);
      ADD_FAILURE() << "no exception";
    } catch (const boost::system::system_error& e) {
      // boost's system_error derives from std::runtime_error, so this handler must come first;
      // otherwise a failed open or read would land in the handler for the missing nameservers.
      ADD_FAILURE() << "system error " << e.what();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), path + ": No nameservers configured");
    }
  }
}

TEST(dns_load_config, items_across_read_blocks) {
  // Lines straddle every multiple of the read size at varying offsets.
  std::string text;
  std::vector<boost::asio::ip::address> expected;
  // The index is spread over the last three octets, so no address repeats: 257 gives 10.0.1.1. The
  // comment on each third line varies the line lengths, which moves the cuts around.
  for (int i = 0; text.size() < 5 * 8192; ++i) {
    const std::string a = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                          std::to_string(i % 256);
    text += "nameserver " + a + (i % 3 == 0 ? "  # note\n" : "\n");
    expected.push_back(ip(a.c_str()));
  }
  // At 9000 bytes this single domain is longer than a whole 8192-byte block, so it has to be put
  // together from more than one read.
  text += "search " + std::string(9000, 's') + "\n";

  temp_dir_t dir;
  const config_t c = load_config(dir.file("resolv.conf", text).string());
  EXPECT_EQ(c.nameservers, expected);
  EXPECT_EQ(c.search, std::vector<std::string>{std::string(9000, 's')});
  EXPECT_EQ(c, parse_config(text));
}

TEST(dns_load_config, closes_descriptor_on_every_outcome) {
  temp_dir_t dir;
  const std::string good = dir.file("good.conf", "nameserver 10.0.0.1\n").string();
  const std::string empty = dir.file("empty.conf", "").string();
  // Counted after the files are written, so that only the four loads below lie between the two
  // counts: a success, an empty file, a failed read and a failed open.
  const std::size_t before = open_descriptors();
  EXPECT_NO_THROW(load_config(good));
  EXPECT_THROW(load_config(empty), std::runtime_error);
  EXPECT_THROW(load_config(dir.path().string()), boost::system::system_error);
  EXPECT_THROW(load_config((dir.path() / "absent").string()), boost::system::system_error);
  EXPECT_EQ(open_descriptors(), before);
}

// Counted where the writer process sees them too.
std::atomic<int>* alarms = nullptr;
// A handler may interrupt any instruction, so an atomic built on a lock could deadlock there;
// being lock-free also lets it work across two processes.
static_assert(std::atomic<int>::is_always_lock_free, "incremented in a signal handler");
void on_alarm(int) { alarms->fetch_add(1); }

TEST(dns_load_config, repeats_interrupted_open_and_read) {
  // A FIFO blocks the open until a writer comes and each read until data
  // comes; a timer signal without SA_RESTART interrupts both meanwhile.
  temp_dir_t dir;
  const std::string path = (dir.path() / "resolv.fifo").string();
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);

  struct sigaction action = {}, previous = {};
  action.sa_handler = on_alarm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);

  // A shared mapping made before the fork stays common to both processes; ordinary memory would be
  // copied, and the writer would see the count stand still.
  void* shared = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  // The counter must exist before the timer starts, because the handler uses the pointer without
  // checking it.
  alarms = new (shared) std::atomic<int>(0);

  // Each step waits until the reader, blocked before it, has been
  // interrupted a few times more, however slowly a busy machine delivers the
  // signals; past a deadline it goes on, and the count below tells.
  constexpr int alarms_per_step = 5;
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    int step = 0;
    // The threshold grows with each call: 5 alarms before the open, then 10, 15 and 20 before the
    // three writes. 10000 sleeps of 1 ms bound each wait to about ten seconds or somewhat more.
    const auto interrupted_again = [&] {
      ++step;
      for (int waited = 0; alarms->load() < step * alarms_per_step && waited < 10000; ++waited) ::usleep(1000);
    };
    interrupted_again();
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0) ::_exit(1);
    // The first cut falls inside the keyword "nameserver", and the last line has no newline, so
    // only the end of the file finishes it.
    const std::string parts[] = {"nameserver 10.0.0.1\nname", "server 10.0.0.2\n", "nameserver ::1"};
    for (const auto& p : parts) {
      interrupted_again();
      // _exit leaves the child without running the exit handlers or flushing the buffers it
      // inherited from the test process; the code tells the parent which step failed.
      if (::write(fd, p.data(), p.size()) != static_cast<ssize_t>(p.size())) ::_exit(2);
    }
    ::close(fd);
    ::_exit(0);
  }

  // Fires every 5 ms. It is started after the fork, and timers are not inherited, so only the
  // reading process is interrupted.
  itimerval every = {};
  every.it_interval.tv_usec = 5000;
  every.it_value.tv_usec = 5000;
  ::setitimer(ITIMER_REAL, &every, nullptr);
  config_t c;
  std::string failure;
  // The exception is kept as text so that the timer, the handler and the child are dealt with
  // before anything is checked.
  try {
    c = load_config(path);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // A zero value disarms the timer. This comes before the old handler is restored, since a late
  // SIGALRM under the default action would end the process.
  const itimerval off = {};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &previous, nullptr);
  int status = 0;
  ::waitpid(writer, &status, 0);

  EXPECT_EQ(failure, "");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // One round of five before the open and one before each of the three writes make 20.
  EXPECT_GE(alarms->load(), 4 * alarms_per_step);
  EXPECT_EQ(c.nameservers, (std::vector{ip("10.0.0.1"), ip("10.0.0.2"), ip("::1")}));
  alarms = nullptr;
  ::munmap(shared, sizeof(std::atomic<int>));
}

} // namespace
