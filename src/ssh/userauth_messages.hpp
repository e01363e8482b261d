#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zt::ssh::userauth {

// Messages of the user authentication protocol (RFC 4252) that both sides
// share. Parsers take the whole payload, message number included, and throw
// exception_t: a short field gives "Unexpected end of packet", trailing bytes
// "ssh-userauth: Invalid message format".

// A name-list split at every ","; duplicates collapse, the empty string gives
// the empty set.
std::set<std::string> split_name_list(std::string_view names);
std::string join_names(const std::vector<std::string>& names);
std::string join_names(const std::set<std::string>& names);

struct failure_t {
  std::set<std::string> can_continue;
  bool partial_success = false;
};

// SSH_MSG_USERAUTH_REQUEST up to the method-specific fields.
std::string build_request_header(const std::string& user, const std::string& service, const std::string& method);
std::string build_failure(const std::vector<std::string>& can_continue, bool partial_success);
failure_t parse_failure(const char* payload, std::size_t size);
std::string build_success();
void parse_success(const char* payload, std::size_t size);
std::string build_banner(const std::string& message);
// The message text; the language tag is dropped.
std::string parse_banner(const char* payload, std::size_t size);
std::string build_pk_ok(std::string_view algorithm, std::string_view key_blob);

// What a "publickey" signature covers (RFC 4252 section 7).
std::string publickey_signed_data(const std::string& session_id, const std::string& user, const std::string& service,
                                  std::string_view algorithm, std::string_view key_blob);

}  // namespace zt::ssh::userauth
