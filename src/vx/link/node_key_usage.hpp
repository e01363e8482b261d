#pragma once

#include <string_view>

#include <openssl/types.h>

namespace vx::link {

// The extended key usage that marks a certificate as issued to a node. An OID
// under the UUID arc of ITU-T X.667 (2.25), which anyone may mint without
// registration; every node and every issuer of node certificates uses this one.
inline constexpr std::string_view node_key_usage_oid = "2.25.79486160428443722155641489537096701154";

// Whether the certificate's extended key usage lists the node OID. OIDs are
// compared as objects, so no text form of any length can be cut short. A
// missing or undecodable extension is "no".
bool has_node_key_usage(const X509* certificate);

}  // namespace vx::link
