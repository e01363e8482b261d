#pragma once

#include <string>

#include "vexad_config.pb.h"

namespace vx::testbed {

// Reads a zt::VexaDConfig written in protobuf text format, as a person keeps
// the stand-in OrsaD's configuration. A file that cannot be read or parsed, or
// a configuration the daemon would reject (a required field missing inside
// it), raises std::runtime_error naming the file and, for a syntax error, the
// line and column.
zt::VexaDConfig read_config_text(const std::string& path);

}  // namespace vx::testbed
