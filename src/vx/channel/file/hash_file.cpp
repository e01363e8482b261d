/*
 * Hashes a stream from its start and reports stream failures as system errors carrying errno.
 */
#include "vx/channel/file/hash_file.hpp"

#include <cerrno>

#include <boost/system/system_error.hpp>

#include "vx/link/sha1.hpp"

namespace vx::channel::file {

void throw_file_error(const char* text)
{
  const int error = errno != 0 ? errno : EIO;
  throw boost::system::system_error(error, boost::system::system_category(), text);
}

std::string hash_file(std::istream& file)
{
  // Keeps an errno left by an earlier call from being reported as this file's failure.
  errno = 0;
  file.clear();
  if (!file.seekg(0)) throw_file_error("cannot seek file");
  SHA_CTX context;
  pki::sha1_init(&context);
  // 5000 bytes arrive as 4096, then 904 from a read that fails at the end yet still counts.
  char block[4096];
  while (file.read(block, sizeof block) || file.gcount() > 0) pki::sha1_update(&context, block, file.gcount());
  // Only the end of the file ends the digest.
  if (!file.eof() || file.bad()) throw_file_error("cannot read file");
  file.clear();
  std::string digest(20, '\0');
  pki::sha1_final(&context, digest.data(), digest.size());
  return digest;
}

}  // namespace vx::channel::file
