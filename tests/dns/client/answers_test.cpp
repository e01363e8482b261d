/*
 * Checks how answer records are chosen from a DNS response for a given question. Each test puts a
 * hand-made reply into a query, without any network, and looks at the CNAME, DNAME or answer name
 * found and at the records enumerated.
 */
#include "dns/client/answers.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dns/client/fake_dns_server.hpp"

namespace {

using namespace zt::dns;
using namespace zt::dns::test;
using zt::dns::client::query_t;

std::shared_ptr<query_t> answered(const std::string& name, rtype_t type, std::vector<rrecord_t> answers) {
  auto q = query_t::make(name, type, CLASS_IN, 0x10);
  q->response = reply_to(q->request, ERR_OK, std::move(answers));
  return q;
}

rrecord_t dname_record(const std::string& name, const std::string& target) {
  auto data = std::make_shared<dname_rrdata_t>();
  data->target = target;
  return make_record(name, TYPE_DNAME, data);
}

// Lists the enumerated records as name and type number, so an A record of host.x. reads "host.x.
// 1".
std::vector<std::string> visited(const query_t& q) {
  std::vector<std::string> out;
  client::enumerate_answers(q, [&out](const rrecord_t& r, bool&) {
    out.push_back(r.name + " " + std::to_string(r.type));
  });
  return out;
}

TEST(Answers, one_level_of_cname_is_followed) {
  const auto q = answered("www.x.", TYPE_A,
                          {cname_record("WWW.x", "host.x."), a_record("host.x.", "10.0.0.1"), a_record("www.x.", "10.0.0.2"),
                           cname_record("www.x.", "second.x.")});
  ASSERT_NE(client::get_cname_rrecord(*q), nullptr);
  // The result points into the query's own answers, so it is valid only as long as they are.
  EXPECT_EQ(client::get_cname_rrecord(*q), &q->response.answers[0]);
  EXPECT_EQ(client::get_answer_name(*q), "host.x.");
  EXPECT_EQ(visited(*q), (std::vector<std::string>{"host.x. 1"}));
}

TEST(Answers, without_a_cname_the_question_is_the_name) {
  const auto q = answered("www.x.", TYPE_A, {a_record("www.x.", "10.0.0.2"), a_record("other.x.", "10.0.0.3")});
  EXPECT_EQ(client::get_cname_rrecord(*q), nullptr);
  EXPECT_EQ(client::get_answer_name(*q), "www.x.");
  EXPECT_EQ(visited(*q), (std::vector<std::string>{"www.x. 1"}));
}

// Following the CNAME here would lead to host.x. and lose the record that was asked for.
TEST(Answers, cname_and_any_questions_read_the_question_name) {
  const auto cname = answered("www.x.", TYPE_CNAME, {cname_record("www.x.", "host.x.")});
  EXPECT_EQ(visited(*cname), (std::vector<std::string>{"www.x. 5"}));
  auto any = query_t::make("www.x.", TYPE_ANY, CLASS_IN, 0);
  any->response = reply_to(any->request, ERR_OK, {cname_record("www.x.", "host.x."), a_record("host.x.", "10.0.0.1")});
  EXPECT_EQ(visited(*any), (std::vector<std::string>{"www.x. 5"}));
}

// A DNAME applies to names below its owner, so the one at a.b.x. itself is skipped. B.x is both
// the first and the closest match.
TEST(Answers, dname_records_above_the_question) {
  const auto q = answered("a.b.x.", TYPE_A,
                          {dname_record("a.b.x.", "same.y."), dname_record("B.x", "y."), dname_record("x.", "z.")});
  ASSERT_NE(client::get_dname_rrecord(*q), nullptr);
  EXPECT_EQ(client::get_dname_rrecord(*q)->name, "B.x");
  EXPECT_EQ(client::get_dname_rrecord(*answered("x.", TYPE_A, {dname_record("x.", "z.")})), nullptr);
}

}  // namespace
