#pragma once

#include <memory>
#include <string>

#include "dns/client/query.hpp"
#include "dns/rrecord.hpp"

namespace zt::dns::client {

// Readers of a completed query's answers, against its one question.

// The first CNAME record of the question's class owned by the question's
// name; null when there is none. Points into the query's response.
const rrecord_t* get_cname_rrecord(const query_t& query);
// The first DNAME record of the question's class whose owner lies strictly
// above the question's name.
const rrecord_t* get_dname_rrecord(const query_t& query);
// The CNAME's target when there is one, else the question's name.
std::string get_answer_name(const query_t& query);
// The answers of the question's type and class owned by the answer name (by
// the question's name for ANY and CNAME questions): one level of CNAME is
// followed.
void enumerate_answers(const query_t& query, const rrecord_visitor_t& visit);

}  // namespace zt::dns::client
