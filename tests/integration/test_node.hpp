#pragma once

// What the tests that start daemons on loopback share: the test PKI of the
// process and a free loopback port.

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "integration/process.hpp"
#include "support/test_pki.hpp"
#include "support/unused_port.hpp"

namespace vx::test {

// The test PKI of this process, copied on first use.
inline const std::string& pki_dir()
{
  static const struct made_t {
    temp_dir_t dir;
    made_t() { make_test_pki("make-test-pki", dir.path()); }
  } made;
  return made.dir.path();
}

inline std::string pki(const std::string& name) { return pki_dir() + "/" + name; }

// A port of the type that nothing holds now, for a daemon to listen at.
inline unsigned short free_port(int type = SOCK_STREAM) { return unused_port(type); }

// The group a daemon gives its local sockets to in these tests: this
// process's own.
inline std::string own_group()
{
  const group* g = ::getgrgid(::getegid());
  return g != nullptr ? g->gr_name : "root";
}

}  // namespace vx::test
