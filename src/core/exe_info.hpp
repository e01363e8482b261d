#pragma once

#include <iosfwd>
#include <string>

#include "application.pb.h"

namespace google::protobuf {
class Message;
}

// Version, times, size, MD5 and owner of the executable that argv[0] names,
// resolved against the working directory. Raises on any failure.
zt::AppExeInfo cf_make_exe_info(const std::string& version, int argc, char** argv);

// The 16 raw bytes of the MD5 digest of a file's content. Raises
// cf_proto_exception_t "MD5: <reason>: \"<path>\"".
std::string cf_file_md5(const std::string& path);

// The message in protobuf's JSON mapping, without added whitespace.
std::ostream& cf_print_json(std::ostream& out, const google::protobuf::Message& message);
