/*
 * Picks out of a completed query's answer section the records that belong to its question, going
 * through a CNAME to the target name where the question allows it.
 */
#include "dns/client/answers.hpp"

#include "dns/dname.hpp"
#include "dns/rrdata_types.hpp"

namespace zt::dns::client {

namespace {

// A request without a question makes at() throw std::out_of_range.
const question_t& question(const query_t& query) { return query.request.questions.at(0); }

}  // namespace

const rrecord_t* get_cname_rrecord(const query_t& query) {
  const rrecord_t* found = nullptr;
  const question_t& q = question(query);
  rrecord_enumerate(query.response.answers, q.name, TYPE_CNAME, q.rclass, [&found](const rrecord_t& r, bool& stop) {
    found = &r;
    stop = true;
  });
  return found;
}

const rrecord_t* get_dname_rrecord(const query_t& query) {
  const rrecord_t* found = nullptr;
  const question_t& q = question(query);
  rrecord_enumerate(query.response.answers, TYPE_DNAME, q.rclass, [&](const rrecord_t& r, bool& stop) {
    if (!dname_is_subdomain(q.name, r.name)) return;
    found = &r;
    stop = true;
  });
  return found;
}

std::string get_answer_name(const query_t& query) {
  if (const rrecord_t* cname = get_cname_rrecord(query)) {
    if (const auto* data = dynamic_cast<const cname_rrdata_t*>(cname->data.get())) return data->target;
  }
  return question(query).name;
}

void enumerate_answers(const query_t& query, const rrecord_visitor_t& visit) {
  const question_t& q = question(query);
  // For an A question on a.example with a CNAME to b.example, the A records of b.example are
  // visited; a CNAME question stays with a.example, or it would miss the alias itself.
  const std::string name = q.type == TYPE_ANY || q.type == TYPE_CNAME ? q.name : get_answer_name(query);
  rrecord_enumerate(query.response.answers, name, q.type, q.rclass, visit);
}

}  // namespace zt::dns::client
