// diff: the account's copy of a key against the local file, through diff -u.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "api/account_files.hpp"
#include "api/api.hpp"
#include "api/encrypted_content.hpp"
#include "api/encryption.hpp"
#include "api/sync.hpp"
#include "config/config.hpp"
#include "platform/local_files.hpp"
#include "platform/output.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/sha256.hpp"

namespace api {
namespace {

// A temporary file of this user's alone, removed when it goes.
class TemporaryFile {
 public:
  // An empty path_ means that create never made a file, so there is nothing to remove.
  ~TemporaryFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // mkstemp fills in the X's of the pattern with a name that no other file has, so two runs at
  // once don't share a copy. TMPDIR counts only when it is an absolute path; unset, empty or
  // relative, it gives way to /tmp.
  Status create(const std::string& content) {
    const char* folder = std::getenv("TMPDIR");
    std::string pattern = std::string(folder && folder[0] == '/' ? folder : "/tmp") + "/vorly-diff-XXXXXX";
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) return Error{"create " + pattern + ": " + systemReason(errno)};
    // Set before the content is written, so that the destructor removes the file even when the
    // write fails.
    path_ = pattern;
    OpenFile file(fd);
    return writeFileAtomically(path_, content, 0600);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// As diff decides it: a NUL byte makes content binary.
bool looksBinary(const std::string& content) { return content.find('\0') != std::string::npos; }

}  // namespace

// Gives true when the two sides differ and false when they are the same. The cheap answers come
// first: the digests are compared before the content is fetched, and diff runs only for text.
Result<bool> Diff(const std::string& key, bool colour) {
  Result<config::configuration> loaded = config::Load();
  if (!loaded.ok()) return loaded.error();
  config::configuration& conf = loaded.value();
  Result<std::vector<AccountFile>> files = fetchAccountFiles(conf.AccessToken);
  if (!files.ok()) return files.error();
  // Null when the account has no such key. The entry is looked up as well, to tell a key that is
  // still tracked here from one that is known nowhere.
  const AccountFile* file = findAccountFile(files.value(), key);
  Result<config::ConfigurationConfig> entry = config::DotfileInfo(conf, key);
  if (!file) {
    if (entry.ok())
      return Error{key + " is not in the account. 'vorly forget -k " + key + "' stops tracking it here."};
    return Error{key + " is neither in the account nor tracked on this machine."};
  }
  if (!entry.ok()) return trackedEntry(conf, key).error();

  const std::string& recorded = entry.value().Path;
  Result<std::string> local = expandHome(recorded);
  if (!local.ok()) return Error{key + " is a known key but " + recorded + " cannot be opened."};
  struct stat status;
  // Only ENOENT counts as missing, and is then shown as an empty file. Another failure, such as a
  // folder that may not be searched, goes on to the read below and ends as its error.
  bool missing = ::stat(local.value().c_str(), &status) != 0 && errno == ENOENT;
  // The same digest: nothing to fetch, nothing to show.
  if (!missing && file->sha256) {
    // A digest that cannot be had is no error yet: the contents are then fetched and compared in
    // full.
    Result<std::string> digest = sha256OfFile(local.value());
    // On an encrypted account the list names the ciphertext: compared as the plaintext it stands for.
    if (digest.ok() && digest.value() == plainDigestOf(*file->sha256).value_or(*file->sha256)) {
      writeOut(key + ": " + recorded + " holds the account's copy; no difference.\n");
      return false;
    }
  }
  Headers headers = {{"Key", key}};
  Result<Answer> answer =
      authenticatedRequest(conf.AccessToken, "GET", fileEndpointOf(key), &headers, std::nullopt);
  if (!answer.ok()) return answer.error();
  // The comparison needs plaintext. For an encrypted body this may ask for the password, when this
  // machine does not hold the key.
  Result<std::string> plain = plainContentOf(conf.AccessToken, key, std::move(answer.value().body));
  if (!plain.ok()) return plain.error();
  const std::string& account = plain.value();
  std::string localContent;
  if (!missing) {
    Result<std::string> content = readWholeFile(local.value());
    if (!content.ok()) return content.error();
    localContent = std::move(content.value());
  }

  // Decided here and not left to diff, so that binary content never goes into the temporary file.
  // A missing local file counts as empty content.
  if (looksBinary(account) || looksBinary(localContent)) {
    if (account == localContent) return false;
    writeOut("Binary files differ\n");
    return true;
  }
  TemporaryFile copy;
  if (Status made = copy.create(account); !made.ok()) return made.error();
  // The account's copy goes first, so lines only it has are marked - and lines only the local file
  // has are marked +. The labels stand in for the temporary name in the heading.
  std::vector<std::string> argv = {"diff", "-u", "-N", "--label", key + " (account)", "--label", recorded};
  if (colour) argv.push_back("--color=always");
  argv.push_back(copy.path());
  argv.push_back(missing ? "/dev/null" : local.value());
  Result<int> ended = runProgram(argv);
  if (!ended.ok()) return ended.error();
  // diff: 0 when the same, 1 when they differ, anything else trouble.
  if (ended.value() > 1) return Error{"diff ended with status " + std::to_string(ended.value())};
  return ended.value() == 1;
}

}  // namespace api
