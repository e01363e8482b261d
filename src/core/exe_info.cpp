/*
 * Describes an executable by its metadata and MD5 digest, and prints protobuf messages as JSON.
 * The path is resolved and checked to be a regular file before its content is hashed, and the
 * record is filled last, so most failures surface before there is a record. Small owner types
 * release the descriptor and the digest context on every way out of the hashing.
 */
#include "core/exe_info.hpp"

#include <cerrno>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>
#include <google/protobuf/util/json_util.h>
#include <openssl/evp.h>

#include "cf/error.hpp"

namespace {

// Reads errno, so it must follow the failed call directly, before anything that could overwrite
// it.
[[noreturn]] void throw_errno(const char* what) {
  throw boost::system::system_error(errno, boost::system::system_category(), what);
}

// A failed lookup or a user without an entry is no error here: uid 1234 without a name comes back
// as "1234".
std::string owner_name(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf() returns -1 when the system states no limit, and 16384 bytes are used then. The name
  // found points into this buffer, so it is copied into the result before the buffer goes.
  std::vector<char> buffer(size == -1 ? 16384 : static_cast<std::size_t>(size));
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
    return found->pw_name;
  return std::to_string(uid);
}

struct fd_closer_t {
  int fd;
  ~fd_closer_t() { ::close(fd); }
};

struct md_ctx_deleter_t {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::string md5_of_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno("open");
  // Created only after open() succeeded, so it never closes a negative descriptor.
  fd_closer_t closer{fd};

  std::unique_ptr<EVP_MD_CTX, md_ctx_deleter_t> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) throw std::runtime_error("MD5 unavailable");
  char block[8192];
  for (;;) {
    ssize_t n = ::read(fd, block, sizeof block);
    // Only 0 means the end of the file; a short block is hashed as it is. A file of 10000 bytes
    // may arrive as 8192, then 1808, then 0.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("read");
    }
    EVP_DigestUpdate(ctx.get(), block, static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  // The length is given explicitly because the raw digest may contain zero bytes, at which a plain
  // C string would end.
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace

std::string cf_file_md5(const std::string& path) {
  try {
    return md5_of_file(path);
  } catch (const std::exception& e) {
    // Adds the path to the message but keeps the error code of the original exception.
    throw cf_proto_exception_t(cf_error_code(e), std::string("MD5: ") + cf_what(e) + ": \"" + path + "\"");
  }
}

zt::AppExeInfo cf_make_exe_info(const std::string& version, int argc, char** argv) {
  if (argc <= 0) throw std::runtime_error("Unknown exe path");

  boost::system::error_code ec;
  boost::filesystem::path path =
      boost::filesystem::canonical(argv[0], boost::filesystem::current_path(), ec);
  // With the path emptied, the stat() below fails, so an unresolvable name is reported as a "stat"
  // error.
  if (ec) path.clear();

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    throw boost::filesystem::filesystem_error(
        "stat", path, boost::system::error_code(errno, boost::system::system_category()));
  if (!S_ISREG(st.st_mode)) throw boost::system::system_error(zt::make_error_code(zt::EC_NOT_A_REGULAR_FILE));

  std::string md5 = cf_file_md5(path.string());

  zt::AppExeInfo info;
  info.set_version(version);
  info.set_install_time(static_cast<std::uint64_t>(st.st_ctime));
  info.set_modification_time(static_cast<std::uint64_t>(st.st_mtime));
  info.set_exe_size(static_cast<std::uint64_t>(st.st_size));
  info.set_exe_md5(md5);
  info.set_exe_owner(owner_name(st.st_uid));
  return info;
}

std::ostream& cf_print_json(std::ostream& out, const google::protobuf::Message& message) {
  std::string json;
  try {
    // The status is not examined: a message the printer rejects prints as
    // whatever it produced.
    (void)google::protobuf::util::MessageToJsonString(message, &json);
  } catch (const std::exception&) {
    // Drops whatever was produced before the exception, then prints an empty message of the same
    // type instead.
    json.clear();
    std::unique_ptr<google::protobuf::Message> empty(message.New());
    (void)google::protobuf::util::MessageToJsonString(*empty, &json);
  }
  return out << json;
}
