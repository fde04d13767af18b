// The commands that compare the account's file list with the registry:
// update (registers the keys this machine lacks) and ls (lists them all).
#include <string>
#include <vector>

#include "api/api.hpp"
#include "api/encrypted_content.hpp"
#include "api/local_path.hpp"
#include "config/config.hpp"
#include "platform/json.hpp"
#include "platform/output.hpp"
#include "platform/prompt.hpp"
#include "platform/text.hpp"

namespace api {

namespace {

constexpr std::string_view kNotRegisteredNotice =
    "INFO: You have files in your account not registered locally. Run 'vorly update' to sync file list.";

// The account's file list. A body that cannot be decoded is not an error: it
// lists nothing.
Result<std::vector<updateResponse>> fetchFileList(const std::string& token) {
  Result<Answer> answer = authenticatedRequest(token, "GET", "/files", nullptr, std::nullopt);
  if (!answer.ok()) return answer.error();
  std::vector<updateResponse> files = decodeFileList(answer.value().body);
  for (updateResponse& file : files) {
    Result<std::string> path = readableDefaultPath(token, file.Key, file.DefaultPath);
    if (!path.ok()) return path.error();
    file.DefaultPath = path.value();
  }
  return files;
}

// An element that is no object is still an entry, with empty fields.
bool decodeEntry(JsonReader& reader, updateResponse& entry) {
  if (reader.peek() != JsonReader::Kind::Object) return reader.skipValue();
  reader.enterObject();
  std::string name;
  while (reader.nextMember(name)) {
    bool read = jsonNameMatches(name, "key")           ? readStringMember(reader, entry.Key)
                : jsonNameMatches(name, "defaultPath") ? readStringMember(reader, entry.DefaultPath)
                                                       : reader.skipValue();
    if (!read) return false;
  }
  return !reader.failed();
}

}  // namespace

std::vector<updateResponse> decodeFileList(std::string_view body) {
  std::vector<updateResponse> entries;
  bool whole =
      readWholeArray(body, [&](JsonReader& reader) { return decodeEntry(reader, entries.emplace_back()); });
  // Only one whole, well-formed array lists anything.
  if (!whole) return {};
  return entries;
}

std::string padRight(const std::string& str, const std::string& pad, std::size_t length) {
  if (str.size() > length) return str;
  if (pad.empty()) return str;  // nothing to pad with; repeating it would never end
  if (pad.size() == 1) return str + std::string(length - str.size(), pad[0]);
  std::string result = str;
  while (result.size() <= length) result += pad;
  result.resize(length);
  return result;
}

Status Update() {
  Result<config::configuration> loaded = config::Load();
  if (!loaded.ok()) return loaded.error();
  config::configuration& conf = loaded.value();
  Result<std::vector<updateResponse>> files = fetchFileList(conf.AccessToken);
  if (!files.ok()) return files.error();

  config::KeyIndex registered(conf);
  for (const updateResponse& file : files.value()) {
    // Looked up in the record as it grows, so a key listed twice is asked for once.
    if (registered.find(file.Key)) continue;
    std::string reply = trimSpace(promptLine("New file found: " + file.Key +
                                             ".\nEnter local path for the file (" + file.DefaultPath + "): "));
    config::appendEntry(conf, trimSpace(file.Key), chooseLocalPath(reply, file.DefaultPath));
  }
  return config::Store(conf);
}

Status List() {
  Result<config::configuration> loaded = config::Load();
  if (!loaded.ok()) return loaded.error();
  config::configuration& conf = loaded.value();
  Result<std::vector<updateResponse>> files = fetchFileList(conf.AccessToken);
  if (!files.ok()) return files.error();

  // Nothing goes to standard error or asks anything while the listing is
  // written, so it goes out in large blocks.
  BlockWriter out;
  out.write("The following files are tracked by Vorly:\n\n");
  config::KeyIndex registered(conf);
  int notFounds = 0;
  for (const updateResponse& file : files.value()) {
    out.write(padRight(file.Key, " ", 20));
    out.write("\t(default: ");
    out.write(file.DefaultPath);
    if (const config::ConfigurationConfig* entry = registered.find(file.Key)) {
      out.write(" local: ");
      out.write(entry->Path);
    } else {
      ++notFounds;
    }
    out.write(")\n");
  }
  if (notFounds > 0) {
    out.write("\n");
    out.write(kNotRegisteredNotice);
  }
  out.flush();
  return Status::success();
}

}  // namespace api
