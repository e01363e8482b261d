// Replies captured from dnsmasq (the fuzz seeds), decoded by this library and
// by c-ares: both must find the same SRV records and addresses.
#include "dns/message.hpp"

#include <arpa/inet.h>
#include <ares.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "dns/dname.hpp"
#include "dns/rrdata_types.hpp"
#include "dns/wire.hpp"
#include "support/source_tree.hpp"

namespace {

using namespace zt::dns;
using zt::dns::test::decode;

std::string seed_dir() { return vx::test::source_dir() + "/fuzz/dns/message_seeds"; }

// Reads the whole folder on each call. The key is the file name without its extension, so two
// files that differ in the extension alone would take one entry.
std::map<std::string, bytes_t> seeds() {
  std::map<std::string, bytes_t> out;
  for (const auto& entry : std::filesystem::directory_iterator(seed_dir()))
    out[entry.path().stem().string()] = zt::dns::test::read_file(entry.path().string());
  return out;
}

using srv_t = std::tuple<int, int, int, std::string>;  // priority, weight, port, target without the dot

// Collects the SRV answers in message order. The dot that ends a decoded name is cut off, because
// the c-ares host names it is compared with have none.
std::vector<srv_t> our_srv(const message_t& m) {
  std::vector<srv_t> out;
  rrecord_enumerate(m.answers, TYPE_SRV, CLASS_IN, [&out](const rrecord_t& r, bool&) {
    const auto& srv = dynamic_cast<const srv_rrdata_t&>(*r.data);
    out.emplace_back(srv.priority, srv.weight, srv.port, srv.target.substr(0, dname_trimmed_size(srv.target)));
  });
  return out;
}

// A reply that c-ares cannot parse, or finds no records in, gives an empty list instead of a
// failure; the caller must make sure that an empty list cannot pass as agreement.
std::vector<srv_t> cares_srv(const bytes_t& bytes) {
  std::vector<srv_t> out;
  ares_srv_reply* replies = nullptr;
  const int status = ares_parse_srv_reply(bytes.data(), static_cast<int>(bytes.size()), &replies);
  if (status != ARES_SUCCESS) return out;
  for (auto* r = replies; r != nullptr; r = r->next) out.emplace_back(r->priority, r->weight, r->port, r->host);
  // The list belongs to c-ares and must go back through its own free function; the host names were
  // copied into strings in the loop above.
  ares_free_data(replies);
  return out;
}

using address_t = std::pair<std::string, int>;  // address, TTL

// The addresses c-ares takes for the question: the records of the question's
// name and those of the name its CNAME gives.
std::vector<address_t> our_addresses(const message_t& m, rtype_t type) {
  std::string name = m.questions.at(0).name;
  // Follows one CNAME at most: `stop` ends the search at the first match, and a chain of two would
  // not be resolved. Without a CNAME the name of the question stays.
  rrecord_enumerate(m.answers, name, TYPE_CNAME, CLASS_IN, [&name](const rrecord_t& r, bool& stop) {
    name = dynamic_cast<const cname_rrdata_t&>(*r.data).target;
    stop = true;
  });
  std::vector<address_t> out;
  rrecord_enumerate(m.answers, name, type, CLASS_IN, [&out, type](const rrecord_t& r, bool&) {
    // The cast must match the record type: a reference cast to the wrong class throws
    // `std::bad_cast` and fails the test.
    if (type == TYPE_A)
      out.emplace_back(dynamic_cast<const a_rrdata_t&>(*r.data).address.to_string(), r.ttl);
    else
      out.emplace_back(dynamic_cast<const aaaa_rrdata_t&>(*r.data).address.to_string(), r.ttl);
  });
  return out;
}

std::vector<address_t> cares_addresses(const bytes_t& bytes, rtype_t type) {
  std::vector<address_t> out;
  // Large enough for both families. Each `inet_ntop` call overwrites it, which is fine because the
  // list stores a string copy of every result.
  char text[INET6_ADDRSTRLEN];
  if (type == TYPE_A) {
    ares_addrttl ttls[64];
    // Goes in as the capacity of `ttls` and comes back as the number of entries filled, so a reply
    // with more than 64 addresses would be cut. The null argument before it says that no `hostent`
    // is wanted.
    int n = 64;
    if (ares_parse_a_reply(bytes.data(), static_cast<int>(bytes.size()), nullptr, ttls, &n) != ARES_SUCCESS) return out;
    for (int i = 0; i < n; ++i)
      out.emplace_back(inet_ntop(AF_INET, &ttls[i].ipaddr, text, sizeof text), ttls[i].ttl);
  } else {
    ares_addr6ttl ttls[64];
    int n = 64;
    if (ares_parse_aaaa_reply(bytes.data(), static_cast<int>(bytes.size()), nullptr, ttls, &n) != ARES_SUCCESS)
      return out;
    for (int i = 0; i < n; ++i)
      out.emplace_back(inet_ntop(AF_INET6, &ttls[i].ip6addr, text, sizeof text), ttls[i].ttl);
  }
  return out;
}

// Pins what each seed contains, so that the comparisons below cannot lose their subject unnoticed
// when a seed is captured again.
TEST(MessageCares, the_seed_corpus_is_what_dnsmasq_answered) {
  struct case_t {
    const char* file;
    int type;
    std::size_t answers;
    bool truncated;
    bool edns;
    int rcode;
  };
  const case_t cases[] = {
      {"srv", TYPE_SRV, 3, false, false, ERR_OK},
      {"srv_edns", TYPE_SRV, 3, false, true, ERR_OK},
      {"srv_truncated", TYPE_SRV, 12, true, false, ERR_OK},
      {"srv_tcp_40", TYPE_SRV, 40, false, false, ERR_OK},
      {"a", TYPE_A, 1, false, false, ERR_OK},
      {"aaaa", TYPE_AAAA, 1, false, false, ERR_OK},
      {"aaaa_none", TYPE_AAAA, 0, false, false, ERR_OK},
      {"cname_a", TYPE_A, 2, false, false, ERR_OK},
      {"cname", TYPE_CNAME, 1, false, false, ERR_OK},
      {"txt", TYPE_TXT, 1, false, false, ERR_OK},
      {"mx", TYPE_MX, 1, false, false, ERR_OK},
      {"nxdomain", TYPE_A, 0, false, false, ERR_NOT_EXIST},
  };
  const auto all = seeds();
  // With the lookup of each row below, this makes folder and table match exactly: a new seed
  // without a row fails here.
  EXPECT_EQ(all.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Stops the test before `at` would throw for a missing file.
    ASSERT_TRUE(all.count(c.file));
    const message_t m = decode(all.at(c.file));
    EXPECT_EQ(m.qr, 1);
    ASSERT_EQ(m.questions.size(), 1u);
    EXPECT_EQ(m.questions[0].type, c.type);
    EXPECT_EQ(m.answers.size(), c.answers);
    EXPECT_EQ((m.flags & flag_tc) != 0, c.truncated);
    EXPECT_EQ(m.edns != nullptr, c.edns);
    EXPECT_EQ(m.rcode, c.rcode);
  }
}

TEST(MessageCares, srv_records_agree) {
  for (const auto& [file, bytes] : seeds()) {
    const message_t m = decode(bytes);
    if (m.questions.at(0).type != TYPE_SRV) continue;
    SCOPED_TRACE(file);
    const auto ours = our_srv(m);
    // Without this check two empty lists, such as after a failed c-ares parse, would count as
    // agreement.
    EXPECT_FALSE(ours.empty());
    // Compares vectors, so the order of the records must agree too.
    EXPECT_EQ(ours, cares_srv(bytes));
  }
}

TEST(MessageCares, addresses_agree) {
  int compared = 0;
  for (const auto& [file, bytes] : seeds()) {
    const message_t m = decode(bytes);
    const rtype_t type = m.questions.at(0).type;
    if (type != TYPE_A && type != TYPE_AAAA) continue;
    SCOPED_TRACE(file);
    // Two empty lists are a valid result here: `aaaa_none` and `nxdomain` have no answers.
    EXPECT_EQ(our_addresses(m, type), cares_addresses(bytes, type));
    ++compared;
  }
  // The table above has five such seeds: `a`, `cname_a` and `nxdomain` ask for A, `aaaa` and
  // `aaaa_none` for AAAA. The check keeps the loop from passing by skipping them.
  EXPECT_GE(compared, 5);
}

}  // namespace
