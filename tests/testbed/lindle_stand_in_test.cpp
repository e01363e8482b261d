#include "lindle/stand_in.hpp"

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "integration/process.hpp"
#include "io/length_prefixed_message_stream.hpp"
#include "lindle/lindle.hpp"
#include "lindle/url_table.hpp"

namespace {

using vx::testbed::url_table_t;

TEST(UrlTable, ReadsEntriesAndRejectsMistakes)
{
  // A line holds a URL, then comma-separated categories or "-" for none, then optional key=value
  // settings. The comment and the blank line add no entry, so the size below is 2.
  const auto table = url_table_t::parse(
      "# comment\n"
      "\n"
      "http://a/  1,3\n"
      "b  -  legal=http://l/  error=116\n");
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.lookup("http://a/").categories, (std::vector<int>{1, 3}));
  EXPECT_EQ(table.lookup("b").legal_url, "http://l/");
  EXPECT_EQ(table.lookup("b").error, zt::EC_NO_LINDLE);
  EXPECT_TRUE(table.lookup("b").categories.empty());
  // An unlisted URL is not a failure: lookup() yields an entry without categories and with EC_OK.
  EXPECT_TRUE(table.lookup("unknown").categories.empty());
  EXPECT_EQ(table.lookup("unknown").error, zt::EC_OK);

  // In turn: no categories column, a category that is not a number, an error number that is
  // refused, and an unknown key.
  for (const char* bad : {"a\n", "a x\n", "a 1 error=99999\n", "a 1 color=red\n"})
    EXPECT_THROW(url_table_t::parse(bad), std::runtime_error) << bad;
}

TEST(UrlTable, TheExampleTableReads)
{
  // Reads the table kept in the source tree, so an edit to that file has to keep these
  // expectations true.
  const auto table = url_table_t::read(vx::test::source_dir() + "/testbed/lindle/example.table");
  EXPECT_EQ(table.size(), 6u);
  EXPECT_EQ(table.lookup("http://movies.example/new").legal_url, "http://shop.example/movies");
}

TEST(EncodeLindleAnswer, BothFormsOfTheCategories)
{
  vx::testbed::url_entry_t entry;
  entry.categories = {1, 18};
  entry.legal_url = "l";
  // After the id, 5, comes a nested message of 9 bytes in which each category has a key of its
  // own: 10 01 and 10 12, the latter being 18. The packed form below puts both behind one key and
  // a length, 12 02 01 12, which happens to take 9 bytes too. The explicit length of 15 is needed
  // because the literal contains a zero byte.
  EXPECT_EQ(vx::testbed::encode_lindle_answer(5, &entry, false),
            std::string("\x08\x01\x10\x05\x1a\x09\x08\x00\x10\x01\x10\x12\x1a\x01l", 15));
  EXPECT_EQ(vx::testbed::encode_lindle_answer(5, &entry, true),
            std::string("\x08\x01\x10\x05\x1a\x09\x08\x00\x12\x02\x01\x12\x1a\x01l", 15));
  // With neither an id nor an entry, just the first field remains.
  EXPECT_EQ(vx::testbed::encode_lindle_answer(std::nullopt, nullptr, false), std::string("\x08\x01", 2));
}

// Connects a Lindle client to the stand-in at `path`.
struct stand_in_provider_t : vx::lindle::lindle_t::link_provider_t {
  boost::asio::io_context& io;
  std::string path;
  stand_in_provider_t(boost::asio::io_context& io, std::string path) : io(io), path(std::move(path)) {}
  void get_lindle_link(callback_t callback) override
  {
    // Posting makes the callback run from the event loop, after get_lindle_link() has returned.
    // The handler uses this, so the provider must outlive it.
    boost::asio::post(io, [this, callback] {
      boost::asio::local::stream_protocol::socket s(io);
      s.connect(boost::asio::local::stream_protocol::endpoint(path));
      callback(nullptr, vx::io::make_length_prefixed_stream(std::move(s)));
    });
  }
};

// A latency holds every answer that long and caps nothing else: any number
// of checks wait out their latency at once, and none is answered early.
TEST(LindleStandIn, ALatencyHoldsEachAnswerAndCapsNothingElse)
{
  vx::test::temp_dir_t dir;
  boost::asio::io_context io;
  vx::testbed::lindle_options_t options;
  options.socket_path = dir.path() + "/lindle.sock";
  options.quiet = true;
  // Far longer than the test runs, so that no answer falls due in the first half.
  options.latency = std::chrono::hours(1);
  vx::testbed::lindle_stand_in_t lindle(io, options);
  stand_in_provider_t provider(io, options.socket_path);
  // A window that gives Lindle them all at once.
  const auto window = vx::lindle::fixed_window(1000, vx::lindle::lindle_window_bytes);
  // A function, since the second half needs a fresh client after the first one is destroyed.
  const auto make_client = [&] {
    return std::make_unique<vx::lindle::lindle_t>(io, provider, vx::lindle::lindle_t::default_idle_timeout,
                                                  vx::lindle::lindle_t::default_check_deadline,
                                                  vx::lindle::max_lindle_send_queue, window);
  };
  auto client = make_client();
  const auto run_until = [&](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + vx::test::patience;
    while (!done() && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(10));
    return done();
  };
  std::vector<std::chrono::steady_clock::duration> waited;
  const auto check = [&] {
    const auto made = std::chrono::steady_clock::now();
    // made is captured by value because check() returns long before the answer arrives; waited is
    // shared by all checks.
    client->check("http://a/", {}, [&, made](std::exception_ptr error, google::protobuf::RepeatedField<int>, std::string) {
      EXPECT_FALSE(error);
      waited.push_back(std::chrono::steady_clock::now() - made);
    }, vx::share::party_t::link(1));
  };
  constexpr std::size_t many = 500;
  for (std::size_t n = 0; n < many; ++n) check();
  // All 500 are waiting at the same moment, which a limit on concurrent checks would prevent.
  ASSERT_TRUE(run_until([&] { return lindle.answers_delayed() == many; })) << lindle.answers_delayed();
  EXPECT_EQ(lindle.answers_sent(), 0u);

  // Closing the connections drops what waits on them.
  client.reset();
  lindle.close_connections();
  EXPECT_EQ(lindle.answers_delayed(), 0u);

  constexpr std::chrono::milliseconds latency{200};
  lindle.options().latency = latency;
  client = make_client();
  for (int n = 0; n < 3; ++n) check();
  // The dropped checks must not have called back: each would have added to waited, and the count
  // would pass 3.
  ASSERT_TRUE(run_until([&] { return waited.size() == 3; }));
  // Only a lower bound is tested, since a slow machine can lengthen a wait but not shorten it.
  for (const auto& wait : waited) EXPECT_GE(wait, latency);
  EXPECT_EQ(lindle.answers_sent(), 3u);
}

// The program, as the demo and the integration tests run it.
TEST(LindleProgram, AnswersFromItsTableAndStopsOnSigterm)
{
  vx::test::temp_dir_t dir;
  const std::string socket = dir.path() + "/lindle.sock";
  const std::string table = dir.write("table", "http://a/ 3,13 legal=http://l/\n");

  vx::test::process_t program({vx::test::build_dir() + "/testbed/lindle/lindle", "--socket", socket, "--table", table});
  // The provider's connect throws if the socket is not there yet, so the test waits for the
  // program to announce it.
  ASSERT_TRUE(program.wait_for_out("lindle: listening at " + socket + ", 1 URLs in the table"));

  boost::asio::io_context io;
  struct provider_t : vx::lindle::lindle_t::link_provider_t {
    boost::asio::io_context& io;
    std::string path;
    provider_t(boost::asio::io_context& io, std::string path) : io(io), path(std::move(path)) {}
    void get_lindle_link(callback_t callback) override
    {
      boost::asio::post(io, [this, callback] {
        boost::asio::local::stream_protocol::socket s(io);
        s.connect(boost::asio::local::stream_protocol::endpoint(path));
        callback(nullptr, vx::io::make_length_prefixed_stream(std::move(s)));
      });
    }
  } provider(io, socket);
  vx::lindle::lindle_t client(io, provider);
  std::vector<int> categories;
  std::string legal;
  bool done = false;
  zt::IPAddressList addresses;
  // The address has no bearing on the answer expected here; it is looked for in the program's
  // output below.
  addresses.add_ip()->set_address("192.0.2.1");
  client.check("http://a/", addresses, [&](std::exception_ptr error, google::protobuf::RepeatedField<int> got,
                                           std::string legal_url) {
    EXPECT_FALSE(error);
    categories.assign(got.begin(), got.end());
    legal = legal_url;
    done = true;
  }, vx::share::party_t::link(1));
  const auto deadline = std::chrono::steady_clock::now() + vx::test::patience;
  while (!done && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(done);
  EXPECT_EQ(categories, (std::vector<int>{3, 13}));
  EXPECT_EQ(legal, "http://l/");
  EXPECT_TRUE(program.wait_for_out("lindle: connection 1: check 1 http://a/ [192.0.2.1]"));

  // SIGTERM must lead to an orderly exit with status 0 rather than death by the signal.
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0);
  EXPECT_FALSE(std::ifstream(socket).good()) << "the socket file stays behind";
}

}  // namespace
