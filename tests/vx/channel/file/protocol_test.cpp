/*
 * Pins the wire format of the file channel's Post messages and how parse_post reads them back. The
 * first tests fix the channel's name, version and schema registration; then messages are encoded
 * to exact bytes, and complete, partial or hand-built frames are parsed to see which are accepted
 * and which error refuses the others. Two tests cover large frames: the number of objects one Post
 * may build, and that protobuf logs nothing when a frame is refused. The last ones cover merging,
 * unknown fields and the text made for traces. The tests share two helpers and a constant digest,
 * and none needs another to run first.
 */
#include "vx/channel/file/protocol.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include "io/protobuf_parse_error.hpp"
#include "support/protobuf_log_capture.hpp"
#include "support/wire_bytes.hpp"
#include "vx/channel/channel_properties.hpp"

namespace {

using namespace vx::channel::file;

// Spaced hex for comparing encodings, unlike to_hex, which is under test below and writes no
// spaces.
std::string hex(const std::string& bytes)
{
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  // Read as unsigned: a plain char may be negative from 0x80 on, and its shift would then index
  // before `digits`. The byte 0x80 gives 8 and 0, so "80".
  for (unsigned char c : bytes) {
    if (!text.empty()) text += ' ';
    text += digits[c >> 4];
    text += digits[c & 0x0f];
  }
  return text;
}

// Twenty equal bytes, so a digest is easy to spot in a dump; its length shows as 14 in the
// expected bytes. sha1_hex is built from it and must stay below it, since globals of one file are
// initialized in order.
const std::string sha1(20, '\x11');
const std::string sha1_hex = hex(sha1);

// Passes the length along with the pointer, so bodies with zero bytes in them arrive whole.
Post parse(const std::string& body) { return parse_post(body.data(), static_cast<std::uint32_t>(body.size())); }

TEST(file_protocol, the_channel_type_is_file_at_the_extension_domain_version_1_0)
{
  EXPECT_EQ(channel_type().name, "file@vexad.invalid");
  EXPECT_EQ(channel_type().version_major, 1u);
  EXPECT_EQ(channel_type().version_minor, 0u);
  EXPECT_EQ(vx::channel::version_string(channel_type()), "1.0");
}

// Registered by its path, so it does not clash with the suite's schema of the
// same file name.
TEST(file_protocol, the_schema_is_registered_under_its_path)
{
  // The pool of the schemas compiled into this program, where two files of one name would clash.
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  const auto* file = pool->FindFileByName("vx/channel/file/protocol.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "vx.channel.file");
  // Compares pointers: the pool holds one descriptor for each file, so this shows that Post comes
  // from the schema found by path and not from the other one.
  EXPECT_EQ(Post::descriptor()->file(), file);
  // The other schema has to be linked in as well, or the test would not show that both can be
  // registered together.
  EXPECT_NE(pool->FindFileByName("protocol.proto"), nullptr);
}

// Each expected text is worked out by hand from the wire format, so a changed field number or type
// in the schema fails here even if encoder and parser still agree with each other.
TEST(file_protocol, messages_encode_as_the_protocol_shows)
{
  struct case_t {
    const char* name;
    Post post;
    std::string bytes;
  };
  // push_back copies the Post, so a block may go on changing its message for the next case without
  // touching the cases already stored.
  std::vector<case_t> cases;
  {
    Post post;
    post.mutable_get_file()->set_sha1(sha1);
    post.mutable_get_file()->set_offset(0);
    post.mutable_get_file()->set_size(32768);
    // 42 is field 8 with a length (8 * 8 + 2). Its 1c is 28 bytes: 22 for the digest with tag and
    // length, 2 for the offset, 4 for the size. 80 80 02 is 32768 as a varint: the low two groups
    // of seven bits are zero, and 2 << 14 is 32768. With the outer tag and length that makes 30.
    cases.push_back({"GET_FILE of 32768 bytes at 0 is 30 bytes", post, "42 1c 0a 14 " + sha1_hex + " 10 00 18 80 80 02"});
    post.mutable_get_file()->set_size(0);
    // Zeros that were set are still written (10 00 and 18 00). The size now takes 2 bytes instead
    // of 4, so the length falls from 1c to 1a.
    cases.push_back({"GET_FILE of 0 bytes at 0", post, "42 1a 0a 14 " + sha1_hex + " 10 00 18 00"});
  }
  {
    Post post;
    post.mutable_file()->set_sha1(sha1);
    post.mutable_file()->mutable_buffer()->set_data("");
    post.mutable_file()->mutable_buffer()->set_offset(0);
    // Empty data is written too, as 0a 00; a buffer that dropped it would differ from one that
    // carries an empty chunk.
    cases.push_back({"an empty buffer at 0", post, "3a 1c 0a 14 " + sha1_hex + " 12 04 0a 00 10 00"});
  }
  {
    Post post;
    post.mutable_file()->set_sha1(sha1);
    post.mutable_file()->set_error(NOT_AVAILABLE);
    cases.push_back({"a refusal", post, "3a 18 0a 14 " + sha1_hex + " 18 01"});
  }
  {
    Post post;
    auto* pair = post.mutable_answer()->add_pair();
    pair->set_sha1(sha1);
    pair->mutable_detect()->set_name("EICAR");
    // Lengths nest: the name takes 7 bytes (12 05 and five letters), the detection 9 with its own
    // tag and length, the pair 22 + 9 = 31 (1f), and the answer 33 (21).
    cases.push_back({"a detect answer: the name is field 2", post, "0a 21 0a 1f 0a 14 " + sha1_hex + " 1a 07 12 05 45 49 43 41 52"});
    // The verdicts exclude each other, so choosing this one drops the detection set above; the
    // bytes show no trace of it.
    pair->mutable_unknown();
    cases.push_back({"an unknown answer", post, "0a 1a 0a 18 0a 14 " + sha1_hex + " 22 00"});
    pair->mutable_clean();
    cases.push_back({"a clean answer without fingerprints", post, "0a 1a 0a 18 0a 14 " + sha1_hex + " 12 00"});
  }
  {
    Post post;
    auto* pair = post.mutable_assist()->add_pair();
    pair->set_sha1("a");
    pair->set_size(5);
    post.mutable_assist()->add_pair()->set_sha1("b");
    post.mutable_assist()->mutable_pair(1)->set_size(0);
    // Each pair is 5 bytes plus tag and length, so two make 14 (0e). The second one's size of 0 is
    // written out, as it must be for the pair to parse.
    cases.push_back({"two pairs of one ASSIST", post, "1a 0e 0a 05 0a 01 61 10 05 0a 05 0a 01 62 10 00"});
  }
  {
    Post post;
    post.mutable_cancel()->add_sha1("a");
    post.mutable_cancel()->add_sha1("");
    cases.push_back({"CANCEL lists its digests one by one", post, "22 05 0a 01 61 0a 00"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(c.post.SerializeAsString()), c.bytes);
    // Encoding what was parsed must give the same bytes, so nothing is lost or reordered on the
    // way through the parser.
    EXPECT_EQ(parse(c.post.SerializeAsString()).SerializeAsString(), c.post.SerializeAsString());
  }
}

// What parsing accepts, and what it refuses as a whole.
TEST(file_protocol, decoding_table)
{
  // Serializes without the check for required fields, which lets the cases below build bodies that
  // lack some of them.
  auto body = [](const std::function<void(Post&)>& fill) {
    Post post;
    fill(post);
    return post.SerializePartialAsString();
  };
  struct case_t {
    const char* name;
    std::string body;
    // The kind that results, or nothing for a parse failure.
    std::optional<Post::KindCase> kind;
  };
  const std::string assist_pair = "0a 05 0a 01 61 10 05";
  // The last case fails on its first byte: 'g' is 0x67, whose low three bits are 7, a wire type
  // protobuf does not have.
  const case_t cases[] = {
      {"an empty body is a Post with no kind", "", Post::KIND_NOT_SET},
      {"an ASSIST pair without its size fails the whole Post", body([](Post& p) {
         // The first pair is complete and only the second lacks its size: one bad entry refuses
         // the good ones with it.
         auto* a = p.mutable_assist();
         a->add_pair()->set_sha1("a");
         a->mutable_pair(0)->set_size(1);
         a->add_pair()->set_sha1("b");
       }),
       std::nullopt},
      {"GET_FILE without its size", body([](Post& p) {
         p.mutable_get_file()->set_sha1("a");
         p.mutable_get_file()->set_offset(0);
       }),
       std::nullopt},
      {"FILE without its digest", body([](Post& p) { p.mutable_file()->set_error(NOT_AVAILABLE); }), std::nullopt},
      {"a buffer without its offset", body([](Post& p) {
         p.mutable_file()->set_sha1("a");
         p.mutable_file()->mutable_buffer()->set_data("d");
       }),
       std::nullopt},
      {"an answer pair without its digest", body([](Post& p) { p.mutable_answer()->add_pair()->mutable_unknown(); }),
       std::nullopt},
      {"a detection without its name", body([](Post& p) {
         auto* pair = p.mutable_answer()->add_pair();
         pair->set_sha1("a");
         pair->mutable_detect();
       }),
       std::nullopt},
      {"a schema-only kind with its fields parses", body([](Post& p) {
         p.mutable_verify()->set_sha1("a");
         p.mutable_verify()->set_virus_name("v");
       }),
       Post::kVerify},
      {"a schema-only kind without them does not", body([](Post& p) { p.mutable_verify()->set_sha1("a"); }),
       std::nullopt},
      {"a FILE without any chunk parses", body([](Post& p) { p.mutable_file()->set_sha1("a"); }), Post::kFile},
      {"bytes that are no message", "garbage", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const Post post = parse(c.body);
      // Must stay fatal: the next line reads *c.kind, which has no value in the cases that expect
      // a refusal.
      ASSERT_TRUE(c.kind) << "accepted";
      EXPECT_EQ(post.kind_case(), *c.kind);
    } catch (const vx::io::protobuf_parse_error_t& e) {
      // Only the parse error is caught here; an exception of another type leaves the loop and
      // fails the test.
      EXPECT_FALSE(c.kind) << "refused";
      EXPECT_STREQ(e.what(), "vx.channel.file.Post: invalid message format");
    }
  }
}

// Frames of entries without a required field: refused with the short error
// of a frame that does not parse, and protobuf writes no line of every
// missing field. A frame as long as a request may be holds more empty
// entries than a Post may build objects, and is refused for that first.
TEST(file_protocol, frames_of_entries_without_a_required_field_are_refused_in_short)
{
  using vx::test::wire_bytes;
  using vx::test::wire_times;
  // A tag and a zero length, the smallest entry a list can have, so dividing by its size gives the
  // most entries for a frame.
  const std::string empty_entry = wire_bytes(1, "");
  // Less the envelope's tag and length.
  const std::size_t fill = (max_request_message_size - 8) / empty_entry.size();
  const std::string digest(sha1_size, 'h');
  const std::string does_not_parse = "vx.channel.file.Post: invalid message format";
  // The number is spelled out here and again in the next test, so a message with another limit
  // fails both.
  const std::string too_many = "vx.channel.file.Post: more than the 262144 objects one message may build";
  struct case_t {
    const char* name;
    std::string body;
    std::string error;
  };
  // Only the first case goes past the object limit. The others stay well below it, so it is the
  // missing fields that refuse them. In the last one each half holds 10000 pairs, and protobuf
  // merges the two into one list.
  const std::vector<case_t> cases = {
      // assist (3) { pair (1) { sha1 (1), size (2) } ... }
      {"an ASSIST of empty pairs, as many as a frame holds", wire_bytes(3, wire_times(fill, empty_entry)), too_many},
      {"an ASSIST of empty pairs", wire_bytes(3, wire_times(20000, empty_entry)), does_not_parse},
      {"an ASSIST of pairs without size", wire_bytes(3, wire_times(20000, wire_bytes(1, wire_bytes(1, digest)))),
       does_not_parse},
      // answer (1) { pair (1) { sha1 (1), detect (3) { name (2) } } ... }
      {"an answer of detections without name",
       wire_bytes(1, wire_times(20000, wire_bytes(1, wire_bytes(1, digest) + wire_bytes(3, "")))), does_not_parse},
      {"two ASSISTs merged, pairs without size",
       wire_times(2, wire_bytes(3, wire_times(10000, wire_bytes(1, wire_bytes(1, digest))))), does_not_parse},
  };
  // Declared before the loop so that it is in place for each parse below.
  vx::test::protobuf_log_capture_t log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps the cases honest: a body longer than a request may be would say nothing about frames
    // that can really arrive.
    ASSERT_LE(c.body.size(), max_request_message_size);
    try {
      parse(c.body);
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      // The two refusals differ in type, hence the wide catch. Since c.error is a std::string,
      // this compares the text and not the pointers.
      EXPECT_EQ(e.what(), c.error);
      // The short error is the parse error a reader maps like any other.
      EXPECT_EQ(dynamic_cast<const vx::io::protobuf_parse_error_t*>(&e) != nullptr, c.error == does_not_parse);
    }
    EXPECT_EQ(vx::test::protobuf_log_capture_t::bytes(), 0u);
    // Emptied after each case, so that lines logged by one are not carried into the next.
    vx::test::protobuf_log_capture_t::lines().clear();
  }
}

// Every list a Post may carry, at the most objects a Post may build and one
// past it: a frame of empty entries within the frame size is refused before
// protobuf builds an object for each. An entry here is one object; the rest
// of the frame (the Post, its kind, the pair and verdict around fingerprints)
// is counted in `around`.
TEST(file_protocol, frames_past_the_most_objects_a_post_builds_are_refused)
{
  using vx::test::wire_bytes;
  using vx::test::wire_times;
  using vx::test::wire_varint;
  const std::string empty = wire_bytes(1, "");
  struct case_t {
    const char* name;
    std::uint64_t around;
    // The frame of n entries.
    std::string (*frame)(std::size_t n);
    // The entries the parsed Post holds.
    int (*entries)(const Post& post);
  };
  // The lambdas capture nothing, which is what lets them convert to the plain function pointers of
  // case_t.
  const std::vector<case_t> cases = {
      // assist (3) { pair (1) { sha1 (1), size (2) } ... }
      {"ASSIST pairs", 2,
       [](std::size_t n) {
         // Both fields are present because the frame at the limit has to parse, and size is
         // required. An empty digest will do, as only its presence is checked.
         return wire_bytes(3, wire_times(n, wire_bytes(1, wire_bytes(1, "") + wire_varint(2, 0))));
       },
       [](const Post& post) { return post.assist().pair_size(); }},
      // cancel (4) { sha1 (1) ... }
      {"CANCEL digests", 2, [](std::size_t n) { return wire_bytes(4, wire_times(n, wire_bytes(1, ""))); },
       [](const Post& post) { return post.cancel().sha1_size(); }},
      // ask (2) { sha1 (1) ... }
      {"ASK digests", 2, [](std::size_t n) { return wire_bytes(2, wire_times(n, wire_bytes(1, ""))); },
       [](const Post& post) { return post.ask().sha1_size(); }},
      // answer (1) { pair (1) { sha1 (1) } ... }
      {"ANSWER pairs", 2,
       [](std::size_t n) { return wire_bytes(1, wire_times(n, wire_bytes(1, wire_bytes(1, "")))); },
       [](const Post& post) { return post.answer().pair_size(); }},
      // answer (1) { pair (1) { sha1 (1), clean (2) { fingerprint (1) ... } } }
      {"ANSWER fingerprints", 4,
       [](std::size_t n) {
         // Only the innermost list repeats. Around it stand the Post, its answer, the one pair and
         // its clean verdict, which makes the 4 of this case.
         return wire_bytes(1, wire_bytes(1, wire_bytes(1, "") + wire_bytes(2, wire_times(n, wire_bytes(1, "")))));
       },
       [](const Post& post) { return post.answer().pair(0).clean().fingerprint_size(); }},
      // field 13 of Post, unknown to it
      {"unknown fields", 1, [](std::size_t n) { return wire_times(n, wire_varint(13, 0)); },
       [](const Post& post) { return post.unknown_fields().field_count(); }},
  };
  vx::test::protobuf_log_capture_t log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For ASSIST pairs the Post and its assist take 2 of the 262144 objects, so 262142 pairs are
    // accepted and 262143 refused; for fingerprints the edge is at 262140.
    const std::size_t at = max_post_objects - c.around;
    const std::string accepted = c.frame(at);
    const std::string refused = c.frame(at + 1);
    ASSERT_LE(refused.size(), max_request_message_size);
    // Outside the try on purpose: if the frame at the limit is refused, the exception fails the
    // test. Counting the entries shows that they were all kept, not cut short.
    EXPECT_EQ(static_cast<std::size_t>(c.entries(parse(accepted))), at);
    try {
      parse(refused);
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "vx.channel.file.Post: more than the 262144 objects one message may build");
    }
    EXPECT_EQ(vx::test::protobuf_log_capture_t::bytes(), 0u);
  }
}

// Rests on a rule of the wire format: two encodings one after the other parse as the merge of both
// messages.
TEST(file_protocol, a_kind_sent_twice_merges_and_another_kind_replaces_it)
{
  Post first, second, other;
  first.mutable_assist()->add_pair()->set_sha1("a");
  first.mutable_assist()->mutable_pair(0)->set_size(1);
  second.mutable_assist()->add_pair()->set_sha1("b");
  second.mutable_assist()->mutable_pair(0)->set_size(2);
  other.mutable_cancel()->add_sha1("c");
  const Post merged = parse(first.SerializeAsString() + second.SerializeAsString());
  // Fatal, since pair(1) on the next line needs two entries. The second message's pair is appended
  // behind the first one's.
  ASSERT_EQ(merged.assist().pair_size(), 2);
  EXPECT_EQ(merged.assist().pair(1).sha1(), "b");
  const Post replaced = parse(first.SerializeAsString() + other.SerializeAsString());
  // The kinds exclude each other, so the one that comes last on the wire clears the one before it.
  EXPECT_EQ(replaced.kind_case(), Post::kCancel);
}

TEST(file_protocol, unknown_fields_and_unknown_refusals_are_kept_aside)
{
  // FILE{sha1 "a", error 2}: 2 is no Error value, so the chunk stays unset.
  const std::string refusal_2 = std::string("\x3a\x05\x0a\x01\x61\x18\x02", 7);
  // 0x68 is field 13 as a varint (13 * 8 + 0), here with the value 7.
  const Post post = parse(refusal_2 + std::string("\x68\x07", 2));  // and field 13 of Post
  ASSERT_EQ(post.kind_case(), Post::kFile);
  EXPECT_EQ(post.file().chunk_case(), File::CHUNK_NOT_SET);
  EXPECT_FALSE(post.file().unknown_fields().empty());
  EXPECT_FALSE(post.unknown_fields().empty());
  // Unknown fields are written after the known ones. They stood last in the input too, both in
  // FILE and in Post, so the bytes come back unchanged.
  EXPECT_EQ(post.SerializeAsString(), refusal_2 + std::string("\x68\x07", 2));
}

TEST(file_protocol, digests_show_as_lower_case_hex_whatever_their_length)
{
  EXPECT_EQ(to_hex(""), "");
  // The length is given because the literal starts with a zero byte and would otherwise make an
  // empty string. Leading zeros are kept, so each byte gives two digits.
  EXPECT_EQ(to_hex(std::string("\x00\xff\x10\xab", 4)), "00ff10ab");
  // One byte more than a SHA-1 digest: the length is not checked, and 21 bytes give 42 digits.
  EXPECT_EQ(to_hex(std::string(21, '\x01')).size(), 42u);
}

TEST(file_protocol, traces_show_a_chunk_by_its_length_and_every_digest_in_hex)
{
  File file;
  file.set_sha1(std::string("\x01\xfe", 2));
  file.mutable_buffer()->set_data("hello");
  file.mutable_buffer()->set_offset(32768);
  // The chunk's content stays out of the trace and only its length shows; the offset is printed in
  // full.
  EXPECT_EQ(dumper().dump(file), "sha1: 01fe buffer: { data: (5 bytes) offset: 32768 }");
  Cancel cancel;
  cancel.add_sha1("\x0a");
  cancel.add_sha1("\x0b");
  // Digests in a list are shown in hex one by one. The first is a newline byte, which would break
  // the line if printed as text.
  EXPECT_EQ(dumper().dump(cancel), "sha1: 0a sha1: 0b");
  Answer answer;
  auto* pair = answer.add_pair();
  pair->set_sha1("\x0c");
  pair->mutable_detect()->set_name("EICAR");
  // Hex is for digests only: the detection's name stays readable, in quotes, inside the same
  // nested pair.
  EXPECT_EQ(dumper().dump(answer), "pair: { sha1: 0c detect: { name: \"EICAR\" } }");
}

}  // namespace
