#pragma once

#include <string>

namespace vx::lindle {

// The text of a check that failed because Lindle could not be asked or did
// not answer: EC_NO_LINDLE's own text, ": " and the cause. A serving node
// answers a peer's check with it; the requesting node knows it by its
// beginning and gives its local client EC_NO_LINDLE.
std::string unavailable_text(const std::string& cause);

// Whether `what` says that Lindle is not available: the code's text alone
// (as Lindle itself, or a node that gives no cause, says it) or followed by
// ": " and a cause.
bool says_unavailable(const std::string& what);

}  // namespace vx::lindle
