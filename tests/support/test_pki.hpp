#pragma once

// The throw-away keys and certificates that the scripts in testbed/pki make
// ("make-test-pki", "make-ssh-test-keys"). Making them takes seconds of key
// generation and dozens of openssl runs, and CTest runs every test case as a
// process of its own, so the build makes each set once (testbed/pki's
// CMakeLists.txt) and every process works on a copy of its own.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace vx::test {

// Fills DIR, which exists, with the files SCRIPT makes: copied from the build
// tree of VX_BUILD_DIR, or made here when there is none (a test binary run by
// hand).
inline void make_test_pki(const std::string& script, const std::string& dir) {
  namespace fs = std::filesystem;
  if (const char* build = std::getenv("VX_BUILD_DIR")) {
    const fs::path made = fs::path(build) / "testbed" / "pki" / script;
    if (fs::exists(made / ".made")) {
      // Permissions come along: private keys stay readable by the owner only.
      fs::copy(made, dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
      fs::remove(fs::path(dir) / ".made");
      return;
    }
  }
  const std::string command = "'" VX_SOURCE_DIR "/testbed/pki/" + script + "' '" + dir + "' >/dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error(script + " failed");
}

}  // namespace vx::test
