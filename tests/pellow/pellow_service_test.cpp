#include "pellow/pellow_service.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "cf/error.hpp"
#include "pellow/stand_in_link.hpp"
#include "support/full_backlog_listener.hpp"
#include "support/path_orsad.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using vx::test::job_owner_t;
using vx::test::run_until;

// Only Pellow path requests are held.
struct fake_orsad_t : vx::test::path_orsad_t {
  fake_orsad_t() : path_orsad_t(&vx::util::orsad_t::get_pellow) {}
};

using vx::test::path_of_length;

class PellowService : public ::testing::Test {
protected:
  PellowService() : service_(io_, orsad_) {}

  vx::pellow::pellow_t& client() { return service_.client(); }

  // A job that asks for a link; its failure or its report shows the outcome.
  void start_job(const std::string& data = "fine")
  {
    const auto job = client().create_job(&owner_);
    client().send_data(job, data, [] {});
    client().scan(job, pw::ScanOptions(), [this](zt::ScanReport report) { verdict_ = report.object(); });
  }

  std::optional<boost::system::error_code> failure_code() const
  {
    return owner_.errors.empty() ? std::nullopt : vx::util::error_code_of(owner_.errors.back());
  }

  boost::asio::io_context io_;
  fake_orsad_t orsad_;
  vx::service::pellow_t service_;
  vx::test::temp_dir_t dir_;
  job_owner_t owner_;
  std::string verdict_;
};

TEST_F(PellowService, asks_orsad_for_the_path_and_connects_there)
{
  vx::testbed::pellow_stand_in_t stand_in(io_, {dir_.file("pellow.sock")});
  start_job();
  ASSERT_EQ(orsad_.requests.size(), 1u);
  orsad_.answer(dir_.file("pellow.sock"));
  ASSERT_TRUE(run_until(io_, [&] { return !verdict_.empty(); }));
  EXPECT_EQ(verdict_, "stream");
  EXPECT_TRUE(owner_.errors.empty());
  EXPECT_EQ(vx::test::seen(stand_in, 1).front(), "HELLO");
}

TEST_F(PellowService, a_path_nobody_listens_at_fails_the_jobs_with_cannot_connect)
{
  // A socket file that is bound but not listening refuses connections.
  const std::string refusing = dir_.file("refusing.sock");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, refusing.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  struct case_t {
    std::string path;
    int error;
  };
  const case_t cases[] = {{dir_.file("missing.sock"), ENOENT}, {refusing, ECONNREFUSED}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    owner_.errors.clear();
    start_job();
    orsad_.answer(c.path);
    ASSERT_TRUE(run_until(io_, [&] { return !owner_.errors.empty(); }));
    EXPECT_EQ(owner_.last_error(), "Cannot connect to " + c.path + ": " + std::strerror(c.error));
    EXPECT_EQ(failure_code(), boost::system::error_code(c.error, boost::system::system_category()));
  }
  ::close(fd);
}

// One byte more than a socket address holds fails the jobs, not the daemon:
// nothing leaves OrsaD's answer.
TEST_F(PellowService, a_path_too_long_for_a_socket_address_fails_the_jobs_with_enametoolong)
{
  const std::string longest = path_of_length(dir_.path(), 107);
  vx::testbed::pellow_stand_in_t stand_in(io_, {longest});
  start_job();
  orsad_.answer(longest);
  ASSERT_TRUE(run_until(io_, [&] { return !verdict_.empty(); }));
  EXPECT_TRUE(owner_.errors.empty());

  const std::string too_long = path_of_length(dir_.path(), 108);
  const auto job = client().create_job(&owner_);
  stand_in.close_all();
  ASSERT_TRUE(run_until(io_, [&] { return !owner_.errors.empty(); }));
  owner_.errors.clear();
  client().release_job(job);
  start_job();
  ASSERT_EQ(orsad_.requests.size(), 1u);
  EXPECT_NO_THROW(orsad_.answer(too_long));
  ASSERT_TRUE(run_until(io_, [&] { return !owner_.errors.empty(); }));
  EXPECT_EQ(owner_.last_error(), "Cannot connect to " + too_long + ": File name too long");
  EXPECT_EQ(failure_code(), boost::system::error_code(ENAMETOOLONG, boost::system::system_category()));
}

TEST_F(PellowService, an_error_answer_from_orsad_reaches_the_jobs_unchanged)
{
  start_job();
  orsad_.answer_error(zt::EC_NOT_INSTALLED, "Pellow is not installed here");
  ASSERT_TRUE(run_until(io_, [&] { return !owner_.errors.empty(); }));
  try {
    std::rethrow_exception(owner_.errors.back());
  } catch (const cf_proto_exception_t& e) {
    EXPECT_EQ(e.code, zt::EC_NOT_INSTALLED);
    EXPECT_STREQ(e.what(), "Pellow is not installed here");
  } catch (...) {
    ADD_FAILURE() << vx::util::exception_text(owner_.errors.back());
  }
}

// OrsaD's link calls back from inside its own message handling, where an
// exception would stop the daemon: the client hears of the outcome only in a
// later turn of the loop.
TEST_F(PellowService, the_outcome_never_reaches_the_client_inside_orsads_answer)
{
  start_job();
  orsad_.answer_error(zt::EC_NOT_INSTALLED, "");
  EXPECT_TRUE(owner_.errors.empty());
  ASSERT_TRUE(run_until(io_, [&] { return owner_.errors.size() == 1; }));
  for (const std::string& path : {path_of_length(dir_.path(), 200), dir_.file("missing.sock")}) {
    const std::size_t before = owner_.errors.size();
    start_job();
    orsad_.answer(path);
    EXPECT_EQ(owner_.errors.size(), before);
    ASSERT_TRUE(run_until(io_, [&] { return owner_.errors.size() == before + 1; }));
  }
}

TEST_F(PellowService, every_link_asks_for_the_path_again)
{
  vx::testbed::pellow_stand_in_t stand_in(io_, {dir_.file("second.sock")});
  start_job();
  orsad_.answer(dir_.file("first.sock"));
  ASSERT_TRUE(run_until(io_, [&] { return !owner_.errors.empty(); }));
  EXPECT_EQ(owner_.last_error(), "Cannot connect to " + dir_.file("first.sock") + ": No such file or directory");
  start_job();
  ASSERT_EQ(orsad_.requests.size(), 1u);
  orsad_.answer(dir_.file("second.sock"));
  ASSERT_TRUE(run_until(io_, [&] { return !verdict_.empty(); }));
  EXPECT_EQ(owner_.errors.size(), 1u);
}

// Chunks pile up while Pellow does not read: past the limit its link goes with
// every job on it, rather than the daemon's memory.
TEST_F(PellowService, a_pellow_that_never_reads_loses_its_link_at_the_send_queue_limit)
{
  EXPECT_EQ(vx::pellow::max_pellow_send_queue, std::size_t{512} << 20);
  // Listens, and never accepts or reads: the daemon's writes fill the socket.
  const std::string path = dir_.file("unread.sock");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 8), 0);

  constexpr std::size_t limit = 64 * 1024;
  constexpr int jobs = 100;
  fake_orsad_t orsad;
  vx::service::pellow_t service(io_, orsad, vx::pellow::pellow_t::default_idle_period, limit);
  // 3.2 MB of chunks in all, far more than the socket and the limit hold.
  int done = 0;
  for (int n = 0; n < jobs; ++n) {
    const auto job = service.client().create_job(&owner_);
    service.client().send_data(job, std::string(32 * 1024, 'c'), [&] { ++done; });
  }
  orsad.answer(path);
  ASSERT_TRUE(run_until(io_, [&] { return owner_.errors.size() == static_cast<std::size_t>(jobs); }));
  const std::string bound = "above the limit of " + std::to_string(limit);
  for (const auto& error : owner_.errors) {
    const std::string text = vx::util::exception_text(error);
    EXPECT_EQ(text.rfind("Client does not read: ", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - bound.size()), bound) << text;
  }
  EXPECT_LT(done, jobs);
  EXPECT_EQ(service.client().jobs(), 0u);
  ::close(fd);
}

// A Pellow that accepts nobody and whose backlog is full would hold a
// blocking connect, and with it the whole daemon; the event loop goes on.
TEST_F(PellowService, a_pellow_that_accepts_nobody_does_not_hold_the_event_loop)
{
  const std::string path = dir_.file("stuck.sock");
  vx::test::full_backlog_listener_t listener(path);

  bool ticked = false;
  boost::asio::steady_timer tick(io_, 50ms);
  tick.async_wait([&](const boost::system::error_code&) { ticked = true; });
  start_job();
  orsad_.answer(path);
  ASSERT_TRUE(run_until(io_, [&] { return ticked && !owner_.errors.empty(); }));
  EXPECT_EQ(owner_.last_error().rfind("Cannot connect to " + path + ": ", 0), 0u) << owner_.last_error();
}

TEST_F(PellowService, a_connect_still_pending_when_the_service_goes_calls_nobody)
{
  vx::testbed::pellow_stand_in_t stand_in(io_, {dir_.file("pellow.sock")});
  {
    fake_orsad_t orsad;
    auto service = std::make_unique<vx::service::pellow_t>(io_, orsad);
    const auto job = service->client().create_job(&owner_);
    static_cast<void>(job);
    orsad.answer(dir_.file("pellow.sock"));
    service.reset();
    // An answer to a request of a service that is gone does nothing either.
    service = std::make_unique<vx::service::pellow_t>(io_, orsad);
    service->client().create_job(&owner_);
    auto late = std::move(orsad.requests.front());
    service.reset();
    late(nullptr, dir_.file("pellow.sock"));
  }
  vx::test::settle(io_);
  EXPECT_TRUE(owner_.errors.empty());
}

}  // namespace
