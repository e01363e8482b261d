#pragma once

#include <string>

#include <boost/variant.hpp>

#include "vx/channel/file/protocol.pb.h"

namespace vx::channel::file {

// What a check of one file found: clean, a detection with the threat's name,
// or unknown (some of it could not be checked, or its data could not be had).
using verdict_t = boost::variant<Answer_Clean, Answer_Detect, Answer_Unknown>;

// The ANSWER for one file: a single pair.
Answer make_answer(const std::string& sha1, const verdict_t& verdict);

}  // namespace vx::channel::file
