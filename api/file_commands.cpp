// The file commands that move one key's content: add, rm, push and pull.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/account_files.hpp"
#include "api/api.hpp"
#include "api/encrypted_content.hpp"
#include "api/encryption.hpp"
#include "api/local_path.hpp"
#include "api/overlapped_incoming.hpp"
#include "api/send_file.hpp"
#include "api/sync_steps.hpp"
#include "config/config.hpp"
#include "crypto/sealed_text.hpp"
#include "platform/ascii.hpp"
#include "platform/local_files.hpp"
#include "platform/output.hpp"
#include "platform/paths.hpp"
#include "platform/prompt.hpp"
#include "platform/sha256.hpp"
#include "platform/text.hpp"

namespace api {

namespace {

constexpr std::string_view kWriteFailureAdvice =
    "Unable to write file\n\nMaybe one of these will help:\n"
    "- Manually editing the vorly configuration file to select a new local dir.\n"
    "- Re-running as an administrator.";

// The directory that is to hold the file, or "" when the path has no
// directory part (the working directory then holds it).
std::string directoryPart(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Where a pulled file's content goes while it arrives: straight into the
// replacement of the known file when that can be begun before the request,
// otherwise into a scratch file (or, when none can be made, memory) until
// its place is known. The old file is replaced only once the content is
// whole and on disk.
class Download {
 public:
  // `direct`: the known file's path and its replacement, begun already.
  explicit Download(std::optional<std::pair<std::string, ReplacementFile>> direct) {
    if (direct) {
      directTarget_ = std::move(direct->first);
      direct_.emplace(std::move(direct->second));
    }
  }

  bool isDirect() const { return direct_.has_value(); }
  // The expanded path that a direct download replaces.
  const std::string& directTarget() const { return directTarget_; }
  const Status& error() const { return error_; }
  // The digest of all the content that arrived.
  std::string digest() { return sha_.finishHex(); }

  bool write(std::string_view piece) {
    if (!error_.ok()) return false;
    sha_.update(piece);
    if (direct_) {
      error_ = direct_->write(piece);
    } else {
      if (!scratch_ && !inMemory_) startScratch();
      if (scratch_) error_ = scratch_->write(piece);
      else memory_ += piece;
    }
    return error_.ok();
  }

  // Puts the content in place: the known file's replacement is committed;
  // otherwise `target` is replaced with what was kept, made with
  // `newFileMode` when it is new.
  Status place(const std::string& target, mode_t newFileMode) {
    if (direct_) return direct_->commit();
    Result<ReplacementFile> file = ReplacementFile::create(target, newFileMode);
    if (!file.ok()) return file.error();
    Status copied = scratch_ ? scratch_->copyInto(file.value()) : file.value().write(memory_);
    if (!copied.ok()) return copied;
    return file.value().commit();
  }

 private:
  void startScratch() {
    Result<ScratchFile> scratch = ScratchFile::create();
    if (scratch.ok()) {
      scratch_.emplace(std::move(scratch.value()));
    } else {
      inMemory_ = true;
    }
  }

  std::string directTarget_;
  std::optional<ReplacementFile> direct_;
  std::optional<ScratchFile> scratch_;
  Sha256 sha_;
  bool inMemory_ = false;
  std::string memory_;
  Status error_;
};

// The replacement of a known key's file, begun before its content arrives,
// when the recorded path expands to a file that is there: a file that is new
// here takes the account's permission bits, known only from the answer.
std::optional<std::pair<std::string, ReplacementFile>> beginReplacement(const std::string& recordedPath) {
  Result<std::string> expanded = expandHome(recordedPath);
  if (!expanded.ok()) return std::nullopt;
  if (!permissionBits(expanded.value())) return std::nullopt;
  Result<ReplacementFile> file = ReplacementFile::create(expanded.value(), 0644);
  if (!file.ok()) return std::nullopt;
  return std::make_pair(expanded.value(), std::move(file.value()));
}

bool hasExactEntry(const config::configuration& conf, const std::string& key) {
  if (!conf.Configs) return false;
  for (const config::ConfigurationConfig& entry : *conf.Configs) {
    if (entry.Key == key) return true;
  }
  return false;
}

// Prints the write-failure advice (on standard output, without a closing line
// feed, before the front end's failure line) and passes the error on.
Status writeFailure(Error error) {
  writeOut(kWriteFailureAdvice);
  return error;
}

}  // namespace

Status Add(const std::string& key, const std::string& filePath) {
  Result<config::configuration> loaded = config::Load();
  if (!loaded.ok()) return loaded.error();
  config::configuration& conf = loaded.value();
  if (config::DotfileInfo(conf, key).ok()) {
    return Error{"This key already exists in your local registry. Try running 'vorly push -k " + key +
                 "' instead."};
  }
  // HTTP drops blanks around the Key header's value: the account would hold
  // the key without them, and this machine could never address it again.
  if (trimSpace(key) != key) return Error{"A key must not begin or end with white space."};
  // A leading "~" is not expanded: the path is taken as the shell left it.
  std::string absolute = absolutePath(filePath);
  std::string defaultPath = homeRelativeForm(absolute);

  // Read as it is sent, and whole or not at all: a file that cannot be read
  // to its end, or changes size meanwhile, must never be uploaded as if whole.
  std::optional<FileStamp> stamp = settledStampOf(absolute);
  Result<SizedFile> file = SizedFile::open(absolute);
  if (!file.ok()) return Error{"Unable to read " + absolute};
  Headers headers = {{"Content-Type", "text/plain"}, {"Key", key}};
  addFileMode(headers, absolute);
  Result<Sent> sent =
      sendFile(conf.AccessToken, "POST", "/files", headers, key, file.value(), absolute, defaultPath);
  if (file.value().failed()) return Error{"Unable to read " + absolute};
  if (!sent.ok()) return sent.error();

  recordContent(key, absolute,
                Synced{sent.value().plainSha256, std::nullopt, sent.value().generation, stamp});
  config::appendEntry(conf, key, defaultPath);
  return config::Store(conf);
}

Status Remove(const std::string& key) {
  Result<config::configuration> loaded = config::Load();
  if (!loaded.ok()) return loaded.error();
  config::configuration& conf = loaded.value();
  // A file of a tracked folder keeps its record of the last sync: the next
  // sync then sees it removed in the account (the local file going into the
  // backups) rather than new here, to be added again.
  bool inFolder = config::folderFileEntry(conf, key) && !hasExactEntry(conf, key);
  config::removeEntry(conf, key);
  // Sent also for a key this machine does not track: the account may hold it.
  Result<Answer> answer =
      authenticatedRequest(conf.AccessToken, "DELETE", fileEndpointOf(key), nullptr, std::nullopt);
  if (!answer.ok()) return answer.error();
  if (!inFolder) forgetSynced(key);
  return config::Store(conf);
}

Status Push(const std::string& key) {
  Result<config::configuration> loaded = config::Load();
  if (!loaded.ok()) return loaded.error();
  config::configuration& conf = loaded.value();
  Result<config::ConfigurationConfig> entry = config::DotfileInfo(conf, key);
  if (!entry.ok()) {
    return Error{key + " is not a known key. Add it with 'vorly add -k " + key + " -f PATH' first."};
  }
  const std::string& recorded = entry.value().Path;
  Error unreadable{key + " is a known key but " + recorded +
                   " cannot be opened. You may need to edit the lumbrane configuration directly."};
  Result<std::string> expanded = expandHome(recorded);
  if (!expanded.ok()) return unreadable;
  // Taken before the read: a change made while the content travels then shows.
  std::optional<FileStamp> stamp = settledStampOf(expanded.value());
  Result<SizedFile> file = SizedFile::open(expanded.value());
  if (!file.ok()) return unreadable;
  Headers headers = {{"Content-Type", "text/plain"}};
  addFileMode(headers, expanded.value());
  Result<Sent> sent = sendFile(conf.AccessToken, "PUT", fileEndpointOf(key), headers, key, file.value(),
                               expanded.value(), std::nullopt);
  // A file that could not be read to its end, or changed size, was not sent whole.
  if (file.value().failed()) return unreadable;
  if (!sent.ok()) return sent.error();
  recordContent(key, expanded.value(),
                Synced{sent.value().plainSha256, std::nullopt, sent.value().generation, stamp});
  return Status::success();
}

Status Pull(const std::string& key) {
  Result<config::configuration> loaded = config::Load();
  if (!loaded.ok()) return loaded.error();
  config::configuration& conf = loaded.value();
  Result<config::ConfigurationConfig> known = config::DotfileInfo(conf, key);
  Download download(known.ok() ? beginReplacement(known.value().Path) : std::nullopt);
  // The request comes first: a key the service refuses fails here, before any prompt.
  Headers headers = {{"Key", key}};
  https::BodySink toDownload = [&download](std::string_view piece) { return download.write(piece); };
  std::optional<crypto::DataKey> dataKey = heldDataKey();
  std::optional<OverlappedIncoming> incoming;
  std::optional<Result<Answer>> sent;
  bool complete = false;
  // Once more when the content is encrypted under a key this machine must
  // unlock first: it stopped at its header, before anything was written.
  for (int round = 0; round < 2; ++round) {
    // Content that may be encrypted is decrypted, hashed and written while
    // the next pieces arrive.
    incoming.emplace(dataKey, key, toDownload, dataKey.has_value());
    Transfer transfer{std::nullopt, [&incoming](std::string_view piece) { return incoming->write(piece); }};
    sent.emplace(
        authenticatedRequest(conf.AccessToken, "GET", fileEndpointOf(key), &headers, std::move(transfer)));
    complete = incoming->end(sent->ok());
    if (!incoming->content().neededKeyId() || round > 0) break;
    Result<crypto::DataKey> unlocked = dataKeyFor(conf.AccessToken, *incoming->content().neededKeyId());
    if (!unlocked.ok()) return unlocked.error();
    dataKey = unlocked.value();
  }
  Result<Answer>& answer = *sent;
  if (!download.error().ok()) return writeFailure(download.error().error());
  if (std::optional<Error> failed = incoming->content().failure()) return *failed;
  if (!answer.ok()) return answer.error();
  if (!complete) return decryptFailureText(key, crypto::DecryptFailure::otherKey);
  Result<std::string> readablePath =
      readableDefaultPath(conf.AccessToken, key, answer.value().header("Default-Path").value_or(""));
  if (!readablePath.ok()) return readablePath.error();
  std::string defaultPath = readablePath.value();
  std::optional<unsigned> accountMode = fileModeOf(answer.value());
  std::optional<std::string> generation = generationOf(answer.value());
  std::string received = download.digest();
  if (incoming->content().encrypted()) rememberPlainDigest(etagDigestOf(answer.value()), received);

  std::string path;
  if (known.ok()) {
    path = known.value().Path;
  } else {
    writeOut(key + " is a new key.\n");
    std::string reply =
        trimSpace(promptLine("Enter a path for this file on this machine (" + defaultPath + "): "));
    path = chooseLocalPath(reply, defaultPath);
    config::appendEntry(conf, key, path);
  }

  if (download.isDirect()) {
    // A local edit that this content would replace is kept first, silently.
    Result<std::optional<std::string>> kept =
        keepLocalEditOf(key, download.directTarget(), received, generation);
    if (!kept.ok()) return kept.error();
    if (Status placed = download.place("", 0644); !placed.ok()) return writeFailure(placed.error());
    const std::string& target = download.directTarget();
    recordContent(key, target, Synced{received, accountMode, generation, settledStampOf(target)});
    return config::Store(conf);
  }
  Result<std::string> expanded = expandHome(path);
  if (!expanded.ok()) return writeFailure(expanded.error());
  const std::string& target = expanded.value();
  std::string directory = directoryPart(target);
  if (!directory.empty()) {
    if (Status made = makeDirectories(directory); !made.ok()) return made;
  }
  // A local edit that this content would replace is kept first, silently.
  Result<std::optional<std::string>> kept = keepLocalEditOf(key, target, received, generation);
  if (!kept.ok()) return kept.error();
  // Replaced whole through a temporary file: a failed write leaves the old file as it was.
  if (Status placed = download.place(target, newFileMode(accountMode)); !placed.ok())
    return writeFailure(placed.error());
  recordContent(key, target, Synced{received, accountMode, generation, settledStampOf(target)});

  return config::Store(conf);
}

}  // namespace api
