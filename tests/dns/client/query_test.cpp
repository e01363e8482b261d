/*
 * Checks a query without sockets: the request it builds, its UDP and TCP encodings, how it decodes
 * a reply and how its id settles. Expected bytes are worked out by hand, or the UDP form serves as
 * the reference for the body of a TCP frame. UDP bytes are kept after the first encoding, so a
 * test that changes the questions does so before asking for them. The last test covers the free
 * function that decides whether a reply belongs to a request.
 */
#include "dns/client/query.hpp"

#include <set>

#include <gtest/gtest.h>

#include "dns/client/fake_dns_server.hpp"
#include "dns/message_ids.hpp"
#include "dns/wire.hpp"

namespace {

using namespace zt::dns;
using zt::dns::client::query_t;
using zt::dns::test::hex;
using zt::dns::test::wire;

TEST(Query, a_new_query_asks_one_question) {
  const auto q = query_t::make("aa.bb.", TYPE_SRV, CLASS_IN, 0x10);
  EXPECT_EQ(q->request.qr, 0);
  EXPECT_EQ(q->request.opcode, 0);
  EXPECT_EQ(q->request.flags, flag_rd);
  EXPECT_EQ(q->request.rcode, ERR_OK);
  ASSERT_EQ(q->request.questions.size(), 1u);
  EXPECT_EQ(q->request.questions[0].name, "aa.bb.");
  EXPECT_EQ(q->request.edns, nullptr);
  const bytes_t& udp = q->udp_request();
  EXPECT_EQ(udp[0] << 8 | udp[1], q->id());
  // The id is skipped, as it differs per query. Then come the flags 01 00 (RD alone), the counts
  // 1, 0, 0, 0, the labels "aa" and "bb" with the root's 00, type 00 21 (SRV is 33) and class 00
  // 01.
  EXPECT_EQ(hex(bytes_t(udp.begin() + 2, udp.end())),
            "01 00 00 01 00 00 00 00 00 00 02 61 61 02 62 62 00 00 21 00 01");
  EXPECT_EQ(&q->udp_request(), &udp) << "encoded once";

  auto edns = std::make_shared<edns::record_t>();
  const auto with = query_t::make(edns, "x", TYPE_A, CLASS_IN, 0);
  EXPECT_EQ(with->request.edns, edns);
  // Byte 11 is the low byte of the last count in the 12-byte header.
  EXPECT_EQ(with->udp_request()[11], 1) << "the OPT record counts as additional";
}

TEST(Query, tcp_requests_are_framed_and_appended) {
  const auto q = query_t::make("aa.bb", TYPE_A, CLASS_IN, 0x10);
  // A byte already in the buffer proves that frames are appended: the first length then sits at 1
  // and 2, its message from 3.
  bytes_t out = wire("ff");
  q->tcp_request_append_to(out);
  q->tcp_request_append_to(out);
  // Header 12, name 1+2+1+2+1 = 7, type and class 4: 23 bytes. Two frames with their 2-byte
  // lengths and the leading byte make 51.
  const std::size_t size = 12 + 7 + 4;
  ASSERT_EQ(out.size(), 1 + 2 * (2 + size));
  EXPECT_EQ(out[1] << 8 | out[2], static_cast<int>(size));
  EXPECT_EQ(bytes_t(out.begin() + 3, out.begin() + 3 + size), q->udp_request());
}

TEST(Query, a_request_too_long_for_udp_is_cut_and_flagged) {
  auto q = query_t::make("aa.bb", TYPE_A, CLASS_IN, 0);
  // Each first label is different and over 30 bytes long, so 40 questions pass 512 bytes even if
  // the shared ending is compressed.
  for (int i = 0; i < 40; ++i)
    q->request.questions.push_back({"a-rather-long-label-of-a-name-" + std::to_string(i) + ".example.test", TYPE_A,
                                    CLASS_IN});
  const bytes_t& udp = q->udp_request();
  EXPECT_LE(udp.size(), 512u);
  EXPECT_NE(udp[2] & 0x02, 0) << "TC";
  bytes_t tcp;
  q->tcp_request_append_to(tcp);
  EXPECT_GT(tcp.size(), 512u);
  // The 2-byte length moves the flags byte from 2 to 4; over TCP nothing is cut, so TC stays
  // clear.
  EXPECT_EQ(tcp[4] & 0x02, 0);
}

TEST(Query, an_unencodable_name_fails_and_leaves_the_buffer) {
  // A label holds at most 63 bytes. Making the query still succeeds; only encoding it fails.
  const auto q = query_t::make(std::string(64, 'x') + ".test", TYPE_A, CLASS_IN, 0);
  EXPECT_TRUE(zt::dns::test::fails_bad_format([&] { q->udp_request(); }));
  bytes_t out = wire("01 02");
  EXPECT_TRUE(zt::dns::test::fails_bad_format([&] { q->tcp_request_append_to(out); }));
  EXPECT_EQ(hex(out), "01 02");
}

TEST(Query, decode_response_reports_instead_of_throwing) {
  const auto q = query_t::make("n", TYPE_A, CLASS_IN, 0);
  bytes_t reply = zt::dns::test::serialize(zt::dns::test::reply_to(q->request, ERR_OK, {zt::dns::test::a_record("n", "10.0.0.1")}));
  EXPECT_FALSE(q->decode_response(reply));
  EXPECT_EQ(q->response.answers.size(), 1u);
  reply.push_back(0);
  EXPECT_EQ(q->decode_response(reply), make_error_code(ERR_BAD_FORMAT)) << "a byte after the message";
  EXPECT_EQ(q->decode_response(wire("00 01 02")), make_error_code(ERR_BAD_FORMAT));
}

TEST(Query, ids_are_drawn_per_query) {
  std::set<std::uint16_t> ids;
  // Random 16-bit ids may repeat, so the check below leaves room for three duplicates among 64.
  for (int i = 0; i < 64; ++i) ids.insert(query_t::make("n", TYPE_A, CLASS_IN, 0)->id());
  EXPECT_GT(ids.size(), 60u);
}

// A query draws a new id while its own is in use where it first goes, and
// its UDP bytes follow; from then on it keeps the id. A source that gives no
// other id leaves it the one it has after a bounded number of draws.
TEST(Query, an_id_settles_once_redrawn_only_while_it_is_in_use) {
  std::uint16_t next = 100;
  zt::dns::test::message_ids_t ids([&next] { return next++; });
  const auto q = query_t::make("n", TYPE_A, CLASS_IN, 0);
  // A copy, not a reference, because settling the id makes the query's own bytes again.
  const bytes_t first_bytes = q->udp_request();
  // The query holds 100, which is in use, as are the redrawn 101 and 102; 103 is the first that is
  // free.
  q->settle_id([](std::uint16_t id) { return id < 103; });
  EXPECT_EQ(q->id(), 103);
  const bytes_t& bytes = q->udp_request();
  EXPECT_EQ(bytes[0] << 8 | bytes[1], 103);
  EXPECT_EQ(bytes_t(bytes.begin() + 2, bytes.end()), bytes_t(first_bytes.begin() + 2, first_bytes.end()));
  q->settle_id([](std::uint16_t) { return true; });
  EXPECT_EQ(q->id(), 103) << "a settled id stays";

  zt::dns::test::message_ids_t one_id = zt::dns::test::message_ids_t::always(7);
  const auto stuck = query_t::make("n", TYPE_A, CLASS_IN, 0);
  int asked = 0;
  // Counts each question and calls every id taken, so only the bound on redraws can end the loop.
  stuck->settle_id([&asked](std::uint16_t) { return ++asked, true; });
  EXPECT_EQ(stuck->id(), 7);
  EXPECT_EQ(asked, zt::dns::client::max_id_redraws);
}

// Which replies answer a request for A of "Host.Test": the question as a
// domain name in any case, the same type and class; without a question only
// an error about the server or the request.
TEST(Query, a_reply_matches_its_request_by_question) {
  using zt::dns::client::reply_matches_request;
  struct case_t {
    const char* what;
    std::vector<question_t> questions;
    rcode_t rcode;
    bool matches;
  };
  // An error code does not excuse a wrong question, and "no such name" speaks about a name, so it
  // needs the question too.
  const case_t cases[] = {
      {"the same question", {{"Host.Test", TYPE_A, CLASS_IN}}, ERR_OK, true},
      {"another case, a trailing dot", {{"host.test.", TYPE_A, CLASS_IN}}, ERR_OK, true},
      {"another name", {{"other.test.", TYPE_A, CLASS_IN}}, ERR_OK, false},
      {"a name below", {{"a.host.test.", TYPE_A, CLASS_IN}}, ERR_OK, false},
      {"another type", {{"host.test.", TYPE_AAAA, CLASS_IN}}, ERR_OK, false},
      {"another class", {{"host.test.", TYPE_A, static_cast<rclass_t>(3)}}, ERR_OK, false},
      {"two questions", {{"host.test.", TYPE_A, CLASS_IN}, {"host.test.", TYPE_A, CLASS_IN}}, ERR_OK, false},
      {"another name, failed", {{"other.test.", TYPE_A, CLASS_IN}}, ERR_SERVER_FAILURE, false},
      {"no question, an answer", {}, ERR_OK, false},
      {"no question, no such name", {}, ERR_NOT_EXIST, false},
      {"no question, a format error", {}, ERR_BAD_FORMAT, true},
      {"no question, a server failure", {}, ERR_SERVER_FAILURE, true},
      {"no question, refused", {}, ERR_REFUSED, true},
      {"no question, not implemented", {}, ERR_NOT_IMPLEMENTED, true},
  };
  const auto q = query_t::make("Host.Test", TYPE_A, CLASS_IN, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The id is not copied from the request, so the verdict rests on the question and the rcode.
    message_t reply;
    reply.qr = 1;
    reply.rcode = c.rcode;
    reply.questions = c.questions;
    EXPECT_EQ(reply_matches_request(q->request, reply), c.matches);
  }
}

}  // namespace
