#pragma once

#include <functional>
#include <string>

#include "vx/channel/engine/local_files/os_filesystem.hpp"
#include "vx/channel/engine/local_files/os_private_name.hpp"

namespace vx::channel::engine::os {

// Moments inside a checked act at which a test may change names; none by
// default.
struct act_hooks_t {
  // Just before the act moves the name.
  std::function<void()> before_move = {};
  // Once it has moved the name, before it checks what moved.
  std::function<void()> after_move = {};
  // Once a removal has checked the file for the last time, just before it
  // removes the name.
  std::function<void()> before_unlink = {};
  // Once a removal has removed the name, before it looks whether the file's
  // bytes went with it.
  std::function<void()> after_unlink = {};
};

// What the act's name holds once the act is over.
enum class name_holds_k {
  // The file the act was for.
  file,
  // The copy that was to replace it.
  copy,
  // Nothing, or what another process put there.
  other,
};

// Where the file the act was for is once the act is over.
enum class file_at_k {
  // At the act's name: the act moved nothing of it, or moved it back.
  name,
  // At the rename's new name, `file_name`.
  new_name,
  // At the private name `file_name` of the act's folder, since it could not
  // go back to its name (logged).
  private_name,
  // Gone: the act's own unlinkat took its last link.
  removed,
  // The act removed its last known name, the private name `file_name`, but
  // a link made meanwhile keeps its bytes (logged).
  other_link,
  // Not where the act can name it. When `file_name` is set, the act had put
  // it there and another process moved it on (logged); otherwise the act
  // found another file where it looked and never moved the file itself.
  elsewhere,
};

// What one checked act did, step by step: each act sets all three.
struct act_outcome_t {
  name_holds_k name = name_holds_k::file;
  file_at_k file = file_at_k::name;
  // A name in the folder the file is at, or was at last, as `file` says.
  std::string file_name;
  // 0 when the act took place as meant, else an errno value: why it was
  // refused, or what kept it from ending as meant.
  int error = 0;

  bool done() const { return error == 0; }
};

// The copy that a replacement puts in: open at `fd`, and named `name` in
// `folder` as well, its temporary file.
struct act_copy_t {
  int fd = -1;
  file_identity_t identity;
  int folder = -1;
  std::string name;
};

// Acts on a name of a folder only while it names the file `identity`, also
// when another process may rename in that folder. Every move is checked by
// identity once made; what turns out to be another file goes back, and never
// over a file that took its name meanwhile. A removal or a replacement is
// done only when the daemon's own unlinkat took the file's last link, a
// rename only when the daemon's own rename put the file at the new name.
class checked_act_t {
public:
  explicit checked_act_t(act_hooks_t hooks = {}) : hooks_(std::move(hooks)) {}

  // Removes the name. A file with another link is refused (EMLINK): its
  // bytes would stay under that other name.
  act_outcome_t remove(int folder, const std::string& name, file_identity_t identity) const;
  // Renames within the folder or to `to_folder`; never replaces a file there.
  act_outcome_t rename(int folder, const std::string& name, file_identity_t identity, int to_folder,
                       const std::string& to_name) const;
  // Puts the copy in place of the name, whose file, open at `file`, then
  // goes; a file with another link is refused (EMLINK). The copy is taken
  // from its descriptor, so no name can stand in for it, and must be on the
  // folder's file system. It takes the file's owner, permission bits and
  // access ACL only once nothing refuses it, just before the trade, and only
  // while its private name in the folder is its only name: its temporary
  // name goes first, so that no folder with other rights than the file's
  // reaches it then (a copy with yet another name is refused, EMLINK). A
  // copy that does not end at the name, as the trade fails or is undone, is
  // the daemon's own again (make_own) and gets its temporary name back when
  // that is free.
  act_outcome_t replace(int folder, const std::string& name, file_identity_t identity, int file,
                        const act_copy_t& copy) const;

private:
  // After a removal moved the file to `at`: moves what is there back to
  // `name`, or says where the file is.
  act_outcome_t move_back(int at_folder, const std::string& at, int folder, const std::string& name,
                          file_identity_t identity, int why) const;
  // After a replacement traded the copy in and the file out to `out`:
  // removes the file, or trades both back, or moves the file back alone
  // when the copy left the name meanwhile.
  act_outcome_t settle_trade(int folder, const std::string& name, const std::string& out, file_identity_t identity,
                             const act_copy_t& copy) const;
  act_outcome_t trade_back(int folder, const std::string& name, const std::string& out, file_identity_t identity,
                           const act_copy_t& copy, int why) const;

  act_hooks_t hooks_;
};

}  // namespace vx::channel::engine::os
