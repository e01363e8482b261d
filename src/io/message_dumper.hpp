#pragma once

#include <set>
#include <string>

namespace google::protobuf {
class Message;
}

namespace vx::io {

// Renders any protobuf message as one line for the "-->"/"<--" protocol
// traces. Each tracing codec keeps one static instance with its own settings;
// fields are named by their protobuf full names
// ("vx.channel.file.File.Buffer.data").
struct message_dumper_t
{
  // Repeated fields of two or more elements shown as "(n items)", and bytes
  // fields shown as "(n bytes)": bulky data that would swamp a trace line.
  std::set<std::string> collapsed_fields;
  // Bytes fields that hold text (paths, names): printable ASCII as is,
  // anything else as "\x" and two lower-case hex digits.
  std::set<std::string> text_fields;
  // Shows collapsed fields in full.
  bool verbose = false;

  std::string dump(const google::protobuf::Message& message) const;
};

}  // namespace vx::io
