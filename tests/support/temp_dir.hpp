// Temporary folders for tests, and the ordinary user whom permission tests
// become when the tests run as root (root passes every permission check).
#pragma once

#include <sys/types.h>

#include <string>

namespace testing_support {

constexpr uid_t kOrdinaryUser = 65534;  // nobody

// As root, takes the ordinary user's identity, groups included; otherwise
// does nothing. False when the identity could not be taken. Meant for a
// child process: there is no way back.
bool becomeOrdinaryUser();

// A fresh directory under $TMPDIR (or /tmp), its path resolved (no symbolic
// link in it, so that it equals what a program gets from getcwd), and removed
// with everything in it when it goes (read-only directories too).
class TempDir {
 public:
  // Who owns the directory when the tests run as root: root itself, or the
  // ordinary user, so that a test which becomes that user can still use it.
  enum class Owner { runningUser, ordinaryUser };

  explicit TempDir(Owner owner = Owner::runningUser);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace testing_support
