// The file commands that move one key's content: add, rm, push and pull.
#include <optional>
#include <string>
#include <utility>

#include "api/api.hpp"
#include "api/local_path.hpp"
#include "api/sync_steps.hpp"
#include "config/config.hpp"
#include "platform/files.hpp"
#include "platform/output.hpp"
#include "platform/paths.hpp"
#include "platform/prompt.hpp"
#include "platform/text.hpp"

namespace api {

namespace {

constexpr std::string_view kWriteFailureAdvice =
    "Unable to write file\n\nMaybe one of these will help:\n"
    "- Manually editing the vorly configuration file to select a new local dir.\n"
    "- Re-running as an administrator.";

std::string fileEndpoint(const std::string& key) { return "/files/" + encodePathSegment(key); }

// The directory that is to hold the file, or "" when the path has no
// directory part (the working directory then holds it).
std::string directoryPart(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Prints the write-failure advice (on standard output, without a closing line
// feed, before the front end's failure line) and passes the error on.
Status writeFailure(Error error) {
  writeOut(kWriteFailureAdvice);
  return error;
}

}  // namespace

Status Add(const std::string& key, const std::string& filePath) {
  config::configuration conf = config::Load();
  if (config::DotfileInfo(conf, key)) {
    return Error{"This key already exists in your local registry. Try running 'vorly push -k " + key +
                 "' instead."};
  }
  // HTTP drops blanks around the Key header's value: the account would hold
  // the key without them, and this machine could never address it again.
  if (trimSpace(key) != key) return Error{"A key must not begin or end with white space."};
  // A leading "~" is not expanded: the path is taken as the shell left it.
  std::string absolute = absolutePath(filePath);
  std::string defaultPath = homeRelativeForm(absolute);

  // Read whole or not at all: a partly read file must never be uploaded as if it were whole.
  Result<std::string> content = readWholeFile(absolute);
  if (!content) return Error{"Unable to read " + absolute};

  Headers headers = {{"Content-Type", "text/plain"}, {"Key", key}, {"Default-Path", defaultPath}};
  addFileMode(headers, absolute);
  std::string sent = sha256Hex(content.value());
  Result<Answer> answer =
      authenticatedRequest(conf.AccessToken, "POST", "/files", &headers, std::move(content.value()));
  if (!answer) return answer.error();

  recordContent(key, sent, absolute, std::nullopt);
  config::appendEntry(conf, key, defaultPath);
  config::Store(conf);
  return std::nullopt;
}

Status Remove(const std::string& key) {
  config::configuration conf = config::Load();
  config::removeEntry(conf, key);
  // Sent also for a key this machine does not track: the account may hold it.
  Result<Answer> answer =
      authenticatedRequest(conf.AccessToken, "DELETE", fileEndpoint(key), nullptr, std::nullopt);
  if (!answer) return answer.error();
  forgetSynced(key);
  config::Store(conf);
  return std::nullopt;
}

Status Push(const std::string& key) {
  config::configuration conf = config::Load();
  Result<config::ConfigurationConfig> entry = config::DotfileInfo(conf, key);
  if (!entry) {
    return Error{key + " is not a known key. Add it with 'vorly add -k " + key + " -f PATH' first."};
  }
  const std::string& recorded = entry.value().Path;
  Result<std::string> expanded = expandHome(recorded);
  Result<std::string> content = expanded ? readWholeFile(expanded.value()) : expanded;
  if (!content) {
    return Error{key + " is a known key but " + recorded +
                 " cannot be opened. You may need to edit the lumbrane configuration directly."};
  }
  Headers headers = {{"Content-Type", "text/plain"}};
  addFileMode(headers, expanded.value());
  std::string sent = sha256Hex(content.value());
  Result<Answer> answer =
      authenticatedRequest(conf.AccessToken, "PUT", fileEndpoint(key), &headers, std::move(content.value()));
  if (!answer) return answer.error();
  recordContent(key, sent, expanded.value(), std::nullopt);
  return std::nullopt;
}

Status Pull(const std::string& key) {
  config::configuration conf = config::Load();
  // The request comes first: a key the service refuses fails here, before any prompt.
  Headers headers = {{"Key", key}};
  Result<Answer> answer =
      authenticatedRequest(conf.AccessToken, "GET", fileEndpoint(key), &headers, std::nullopt);
  if (!answer) return answer.error();
  std::string content = std::move(answer.value().body);
  std::string defaultPath = answer.value().header("Default-Path").value_or("");
  std::optional<unsigned> accountMode = fileModeOf(answer.value());
  std::string received = sha256Hex(content);

  std::string path;
  if (Result<config::ConfigurationConfig> entry = config::DotfileInfo(conf, key)) {
    path = entry.value().Path;
  } else {
    writeOut(key + " is a new key.\n");
    std::string reply =
        trimSpace(promptLine("Enter a path for this file on this machine (" + defaultPath + "): "));
    path = chooseLocalPath(reply, defaultPath);
    config::appendEntry(conf, key, path);
  }

  Result<std::string> expanded = expandHome(path);
  if (!expanded) return writeFailure(expanded.error());
  const std::string& target = expanded.value();
  std::string directory = directoryPart(target);
  if (!directory.empty()) {
    if (Status made = makeDirectories(directory)) return made;
  }
  // A local edit that this content would replace is kept first, silently.
  Result<std::optional<std::string>> kept = keepLocalEditOf(key, target, received);
  if (!kept) return kept.error();
  // Replaced whole through a temporary file: a failed write leaves the old file as it was.
  if (Status written = replaceFile(target, content, newFileMode(accountMode))) return writeFailure(*written);
  recordContent(key, received, target, accountMode);

  config::Store(conf);
  return std::nullopt;
}

}  // namespace api
