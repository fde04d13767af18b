/*
 * Makes a uniquely named directory for a test and removes it with its contents when the object is
 * destroyed. If creation fails, path_ stays empty and the destructor does nothing.
 */
#include "tests/support/temp_dir.hpp"

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

namespace testing_support {
namespace {

namespace fs = std::filesystem;

// Tests leave read-only directories behind; open them up again so that
// everything in them can be removed. Symbolic links are not followed.
void makeWritable(const fs::path& dir) {
  std::error_code ec;
  // The owner's bits come back before the listing, which would fail without them.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, ec);
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (fs::is_directory(it->symlink_status(ec))) makeWritable(it->path());
  }
}

}  // namespace

bool becomeOrdinaryUser() {
  if (::geteuid() != 0) return true;
  // setuid goes last, since the other two calls need root.
  return ::setgroups(0, nullptr) == 0 && ::setgid(kOrdinaryUser) == 0 && ::setuid(kOrdinaryUser) == 0;
}

TempDir::TempDir(Owner owner) {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/vorly-test-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
    return;
  }
  char resolved[PATH_MAX];
  // Links in the path are resolved, so that it matches what a program reports as its working
  // directory.
  path_ = ::realpath(pattern.c_str(), resolved) ? resolved : pattern;
  if (owner != Owner::ordinaryUser || ::geteuid() != 0) return;
  if (::chown(path_.c_str(), kOrdinaryUser, kOrdinaryUser) != 0) {
    ADD_FAILURE() << "chown " << path_ << ": " << std::strerror(errno);
  }
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  makeWritable(path_);
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace testing_support
