/*
 * Builds and parses the userauth messages as plain byte strings, keeping no state between calls.
 * Builders write the message number and then the fields in wire order. Parsers check the number
 * first, read the same fields in the same order and throw on leftover bytes, so a field added on
 * one side has to be added on the other.
 */
#include "ssh/userauth_messages.hpp"

#include <utility>

#include "ssh/exception.hpp"
#include "ssh/in_payload.hpp"
#include "ssh/message_number.hpp"
#include "ssh/out_payload.hpp"

namespace zt::ssh::userauth {

namespace {

const std::string layer = "ssh-userauth";

// Returns the reader placed just after the number, so callers go straight on to the fields.
util::in_payload_t open(unsigned char expected, const char* payload, std::size_t size) {
  util::in_payload_t in(payload, size);
  const unsigned char number = in.read_byte();
  if (number != expected) throw exception_t::unexpected_message(number, layer);
  return in;
}

void expect_end(const util::in_payload_t& in) {
  if (!in.empty()) throw exception_t::invalid_message_format(layer);
}

// Serves both containers: a vector keeps its order, while a set comes out sorted. The vector
// {"publickey", "password"} gives "publickey,password", the set "password,publickey".
template <class Names>
std::string join(const Names& names) {
  std::string joined;
  for (const std::string& name : names) {
    if (!joined.empty()) joined.push_back(',');
    joined.append(name);
  }
  return joined;
}

}  // namespace

std::set<std::string> split_name_list(std::string_view names) {
  std::set<std::string> result;
  // Without this check the loop would turn an empty list into a set holding one empty name.
  if (names.empty()) return result;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t comma = names.find(',', begin);
    // For "password,publickey" the first comma is at 8, so the first name is characters 0 to 7 and
    // begin becomes 9; the second search finds no comma and takes the rest. Duplicates collapse in
    // the set, and "a," yields "a" and an empty name.
    result.emplace(names.substr(begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin));
    if (comma == std::string_view::npos) break;
    begin = comma + 1;
  }
  return result;
}

std::string join_names(const std::vector<std::string>& names) { return join(names); }

std::string join_names(const std::set<std::string>& names) { return join(names); }

std::string build_request_header(const std::string& user, const std::string& service, const std::string& method) {
  util::out_payload_t out;
  out.put_byte(msg_userauth_request);
  out.put_string(user);
  out.put_string(service);
  out.put_string(method);
  // The move takes over the buffer of the expiring writer instead of copying it.
  return std::move(out.bytes());
}

std::string build_failure(const std::vector<std::string>& can_continue, bool partial_success) {
  util::out_payload_t out;
  out.put_byte(msg_userauth_failure);
  out.put_string(join_names(can_continue));
  out.put_bool(partial_success);
  return std::move(out.bytes());
}

failure_t parse_failure(const char* payload, std::size_t size) {
  util::in_payload_t in = open(msg_userauth_failure, payload, size);
  failure_t failure;
  failure.can_continue = split_name_list(in.read_string_view());
  failure.partial_success = in.read_bool();
  expect_end(in);
  return failure;
}

// SUCCESS has no fields, so the number is the whole message.
std::string build_success() { return std::string(1, static_cast<char>(msg_userauth_success)); }

void parse_success(const char* payload, std::size_t size) { expect_end(open(msg_userauth_success, payload, size)); }

std::string build_banner(const std::string& message) {
  util::out_payload_t out;
  out.put_byte(msg_userauth_banner);
  out.put_string(message);
  // The language tag, which parse_banner reads as a second string; the field has to be present
  // even without a value.
  out.put_string("");
  return std::move(out.bytes());
}

std::string parse_banner(const char* payload, std::size_t size) {
  util::in_payload_t in = open(msg_userauth_banner, payload, size);
  std::string message = in.read_string();
  // The value is dropped, but it must be read or expect_end would reject the banner.
  in.read_string_view();  // language tag
  expect_end(in);
  return message;
}

std::string build_pk_ok(std::string_view algorithm, std::string_view key_blob) {
  util::out_payload_t out;
  out.put_byte(msg_userauth_pk_ok);
  out.put_string(algorithm);
  out.put_string(key_blob);
  return std::move(out.bytes());
}

// Both ends must produce these bytes identically, or the signature does not verify.
std::string publickey_signed_data(const std::string& session_id, const std::string& user, const std::string& service,
                                  std::string_view algorithm, std::string_view key_blob) {
  util::out_payload_t out;
  // The session id is signed but not sent in the request. It ties the signature to this
  // connection, so it is of no use on another one.
  out.put_string(session_id);
  out.put_byte(msg_userauth_request);
  out.put_string(user);
  out.put_string(service);
  out.put_string("publickey");
  // The same flag as in the signed request, not the false of the query.
  out.put_bool(true);
  out.put_string(algorithm);
  out.put_string(key_blob);
  return std::move(out.bytes());
}

}  // namespace zt::ssh::userauth
