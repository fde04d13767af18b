// The versions the service keeps of each file, and the headers of a
// version's details, over HTTPS on a service run in-process.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "platform/sha256.hpp"
#include "server/http/reply.hpp"
#include "tests/server/service_harness.hpp"
#include "tests/support/strings.hpp"

namespace {

using namespace server_testing;
namespace message = server::message;

// A limit of three lets a test push out a version with its fourth upload.
server::Settings keepingThree(const std::string& dataDir) {
  server::Settings settings = testSettings(dataDir);
  settings.keepVersions = 3;
  return settings;
}

// The members are initialized in the order declared, and each needs the one before it: the
// directory, the service that keeps its data there, the caller, then the account's token. They are
// destroyed in reverse, so the service ends before its directory does. Each test gets a fixture of
// its own, and so an empty service.
class VersionsTest : public ::testing::Test {
 protected:
  TempDir data;
  InProcessService service{keepingThree(data.path())};
  Caller api = service.caller();
  std::string token = api.newAccount("al@example.org");

  // The key is encoded as one path segment, so a slash within it does not split the target.
  Answer versions(const std::string& key) {
    return api.withToken(token, "GET", "/files/" + encodePathSegment(key) + "/versions");
  }
  // The number is text and goes into the target as it stands, which lets a test ask for "x" or
  // "-1".
  Answer version(const std::string& key, const std::string& number) {
    return api.withToken(token, "GET", "/files/" + encodePathSegment(key) + "/versions/" + number);
  }
  // The headers are taken by value, so the one added here does not reach the caller's list.
  Answer put(const std::string& key, const std::string& content, Headers headers) {
    headers.emplace_back("Content-Type", "text/plain");
    return api.withToken(token, "PUT", "/files/" + encodePathSegment(key), headers, content);
  }
  // A new file is named by the Key header, where a replacement is named by its path. The default
  // path is fixed at "~/x", which the test of kept versions expects back with each of them.
  Answer post(const std::string& key, const std::string& content, Headers headers) {
    headers.insert(headers.end(), {{"Content-Type", "text/plain"}, {"Key", key}, {"Default-Path", "~/x"}});
    return api.withToken(token, "POST", "/files", headers, content);
  }
};

// The tag follows from the content alone, so a test can work out the tag of any version without
// asking the service.
std::string etag(const std::string& content) { return testing_support::quoted(sha256Hex(content)); }

// The pattern must cover the whole text, but it checks the form and not the ranges: a month of 99
// would pass.
bool isRfc3339Utc(const std::string& text) {
  return std::regex_match(text, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
}

TEST_F(VersionsTest, ReplacementsKeepTheLastVersionsNewestFirst) {
  ASSERT_EQ(post("vimrc", "one", {{"File-Mode", "0600"}}).status, 200);
  ASSERT_EQ(put("vimrc", "two", {}).status, 200);
  ASSERT_EQ(put("vimrc", "three", {{"File-Mode", "0644"}}).status, 200);
  ASSERT_EQ(put("vimrc", "four!", {}).status, 200);

  Answer listed = versions("vimrc");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.header("Content-Type"), "application/json");
  // With exceptions turned off, a body that is not JSON parses to a discarded value, so the
  // assertion below fails and shows the body instead of an exception ending the test.
  auto json = nlohmann::json::parse(listed.body, nullptr, false);
  ASSERT_TRUE(json.is_array()) << listed.body;
  // Three kept with --keep-versions 3: the first version is gone. A PUT
  // without File-Mode keeps the mode the file had.
  struct Expected {
    int version;
    std::string content;
    std::string mode;
  };
  // "two" came without a mode and took 0600 from "one"; "three" set 0644, which "four!" then took
  // over. Numbers stay with their contents when an older version goes, so the list starts at 4 and
  // ends at 2.
  const Expected expected[] = {{4, "four!", "0644"}, {3, "three", "0644"}, {2, "two", "0600"}};
  // The count must be settled before the loop, because indexing a non-const JSON array past its
  // end fills it up with nulls.
  ASSERT_EQ(json.size(), std::size(expected)) << listed.body;
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const Expected& e = expected[i];
    SCOPED_TRACE(e.content);
    EXPECT_EQ(json[i]["version"], e.version);
    EXPECT_EQ(json[i]["sha256"], sha256Hex(e.content));
    EXPECT_EQ(json[i]["size"], e.content.size());
    EXPECT_TRUE(isRfc3339Utc(json[i]["modified"].get<std::string>())) << json[i]["modified"];
    EXPECT_EQ(json[i]["mode"], e.mode);

    Answer content = version("vimrc", std::to_string(e.version));
    EXPECT_EQ(content.status, 200);
    EXPECT_EQ(content.body, e.content);
    EXPECT_EQ(content.header("ETag"), etag(e.content));
    EXPECT_EQ(content.header("File-Mode"), e.mode);
    EXPECT_EQ(content.header("Default-Path"), "~/x");
  }
  // Version 1 was pushed out and 5 does not exist yet; the others can't be version numbers. They
  // share one answer, so a malformed number is a 404 and not a 400.
  for (const char* gone : {"1", "5", "0", "x", "-1"}) {
    SCOPED_TRACE(gone);
    Answer answer = version("vimrc", gone);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, message::kNoSuchVersion);
  }
}

// A list far larger than one piece of an answer comes whole, in the order
// the files were added.
TEST_F(VersionsTest, AFileListOfManyPiecesComesWholeInTheOrderAdded) {
  const std::string longPath = "~/" + std::string(400, 'p');
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) {
    Headers headers = {{"Content-Type", "text/plain"}, {"Key", "k" + std::to_string(i)},
                       {"Default-Path", longPath + std::to_string(i)}};
    ASSERT_EQ(api.withToken(token, "POST", "/files", headers, "c").status, 200);
  }
  Answer listed = api.withToken(token, "GET", "/files");
  ASSERT_EQ(listed.status, 200);
  // The paths alone take 300 * 402 + 790 = 121,390 characters, and the 64-digit digests add
  // 19,200, which together pass the 131,072 bytes asked for here.
  EXPECT_GT(listed.body.size(), 2u * 64 * 1024);
  auto files = nlohmann::json::parse(listed.body);
  ASSERT_EQ(files.size(), static_cast<std::size_t>(kFiles));
  for (int i = 0; i < kFiles; ++i) {
    // Sorting by key would put "k10" before "k2", so this tells the order of adding from an
    // alphabetical one.
    EXPECT_EQ(files[i]["key"], "k" + std::to_string(i));
    EXPECT_EQ(files[i]["defaultPath"], longPath + std::to_string(i));
  }
}

TEST_F(VersionsTest, FetchAndListCarryTheContentsDetails) {
  ASSERT_EQ(post("netrc", "secret", {{"File-Mode", "600"}}).status, 200);
  ASSERT_EQ(api.add(token, "plain", "~/p", "text").status, 200);

  Answer fetched = api.fetch(token, "netrc");
  EXPECT_EQ(fetched.header("ETag"), etag("secret"));
  // The mode was sent as "600" and comes back padded to four digits.
  EXPECT_EQ(fetched.header("File-Mode"), "0600");
  // A file without a known mode has neither the header nor a "mode" member in the list; no default
  // is made up for it.
  Answer unknownMode = api.fetch(token, "plain");
  EXPECT_EQ(unknownMode.header("ETag"), etag("text"));
  EXPECT_FALSE(unknownMode.hasHeader("File-Mode"));

  auto json = nlohmann::json::parse(api.list(token).body, nullptr, false);
  ASSERT_TRUE(json.is_array());
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json[0]["key"], "netrc");
  EXPECT_EQ(json[0]["sha256"], sha256Hex("secret"));
  EXPECT_EQ(json[0]["size"], 6);
  EXPECT_EQ(json[0]["mode"], "0600");
  EXPECT_TRUE(isRfc3339Utc(json[0]["modified"].get<std::string>()));
  EXPECT_EQ(json[1]["key"], "plain");
  EXPECT_FALSE(json[1].contains("mode"));
}

TEST_F(VersionsTest, IfMatchRefusesAReplacementOfAnotherVersion) {
  ASSERT_EQ(api.add(token, "vimrc", "~/.vimrc", "base").status, 200);
  struct Case {
    std::string ifMatch;
    std::string content;
    int status;
  };
  // In order: each accepted replacement is the current version for the rows after it.
  const Case cases[] = {
      {etag("other"), "a", 412},
      {sha256Hex("base"), "b", 412},  // an entity tag is quoted
      {"W/" + etag("base"), "c", 412},
      {etag("base"), "d", 200},
      {etag("base"), "e", 412},  // the same client again, now stale
      {etag("x") + ", " + etag("d"), "f", 200},
      {"*", "g", 200},
  };
  // This follows the last accepted content, so the fetch after each row shows both that an
  // accepted replacement took effect and that a refused one left the file as it was.
  std::string current = "base";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ifMatch);
    Answer answer = put("vimrc", c.content, {{"If-Match", c.ifMatch}});
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 412) {
      EXPECT_EQ(answer.reason, "Precondition Failed");
      EXPECT_EQ(answer.body, message::kChangedElsewhere);
    } else {
      current = c.content;
    }
    EXPECT_EQ(api.fetch(token, "vimrc").body, current);
  }
  // Refused replacements kept no version.
  EXPECT_EQ(nlohmann::json::parse(versions("vimrc").body).size(), 3u);
  // Even "*" needs a file to match: a missing key is answered as not found, not as a failed
  // precondition.
  EXPECT_EQ(put("gone", "x", {{"If-Match", "*"}}).status, 404);
}

TEST_F(VersionsTest, FileModeMustBeOctalPermissionBits) {
  struct Case {
    std::string value;
    int status;
    std::string mode;  // as fetched afterwards
  };
  // The digits must be octal and the value at most 0777, so "0800" fails on its 8 and "1000" on
  // its size. Shorter values are accepted and padded: "755" becomes "0755" and "0" becomes "0000".
  const Case cases[] = {
      {"0600", 200, "0600"}, {"755", 200, "0755"}, {"0", 200, "0000"}, {"0777", 200, "0777"},
      {"0800", 400, ""},     {"01777", 400, ""},   {"1000", 400, ""},  {"rw-r--r--", 400, ""},
      {"0x1a4", 400, ""},    {"-600", 400, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("File-Mode: " + c.value);
    // Each row needs a fresh key; otherwise the fetch after a refused upload could find the file
    // of an earlier row.
    std::string key = testing_support::numbered("k", ++n);
    Answer added = post(key, "x", {{"File-Mode", c.value}});
    EXPECT_EQ(added.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(added.body, message::kBadFileMode);
      // The refused upload must leave no file behind. The key is then added without the bad mode,
      // so that the replacement has a file to act on and its 400 can only come from the mode; the
      // content must still be "x" afterwards.
      EXPECT_EQ(api.fetch(token, key).status, 404);
      ASSERT_EQ(api.add(token, key, "~/x", "x").status, 200);
      EXPECT_EQ(put(key, "y", {{"File-Mode", c.value}}).status, 400);
      EXPECT_EQ(api.fetch(token, key).body, "x");
      continue;
    }
    EXPECT_EQ(api.fetch(token, key).header("File-Mode"), c.mode);
    EXPECT_EQ(put(key, "y", {{"File-Mode", c.value}}).status, 200);
  }
}

TEST_F(VersionsTest, VersionRequestsAddressTheKeyAsFetchDoes) {
  std::string bo = api.newAccount("bo@example.org");
  ASSERT_EQ(api.add(token, "a/b versions", "~/x", "slash").status, 200);
  // This key equals the word that ends a versions target. "/files/versions" must still fetch the
  // file, while "/files/versions/versions" lists its versions.
  ASSERT_EQ(api.add(token, "versions", "~/x", "plain").status, 200);
  Answer listed = versions("a/b versions");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(nlohmann::json::parse(listed.body)[0]["sha256"], sha256Hex("slash"));
  EXPECT_EQ(version("versions", "1").body, "plain");
  EXPECT_EQ(api.fetch(token, "versions").body, "plain");

  struct Case {
    std::string token;
    std::string target;
    int status;
    std::string body;
  };
  // Another account's file is answered like a missing one, so the answer does not reveal that the
  // key exists. A list request for a missing file says there is no such file, but a request for
  // one version says there is no such version. A broken escape is a 400, not a 404.
  const Case cases[] = {
      {bo, "/files/versions/versions", 404, message::kNoSuchFile},
      {bo, "/files/versions/versions/1", 404, message::kNoSuchVersion},
      {"", "/files/versions/versions", 401, message::kNotLoggedIn},
      {"", "/files/versions/versions/1", 401, message::kNotLoggedIn},
      {token, "/files/missing/versions", 404, message::kNoSuchFile},
      {token, "/files/missing/versions/1", 404, message::kNoSuchVersion},
      {token, "/files/a%zz/versions", 400, message::kKeyEncoding},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Answer answer = api.withToken(c.token, "GET", c.target);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
  }
}

// A file's generation is its identity: the same through every replacement,
// in the answers to the upload, the fetch and the list, and another one once
// the key is removed and added again.
TEST_F(VersionsTest, AFileKeepsItsGenerationUntilItsKeyIsAddedAgain) {
  Answer added = api.add(token, "g", "~/g", "one");
  ASSERT_EQ(added.status, 200);
  std::string first = added.header("File-Generation");
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{32}"))) << first;
  EXPECT_EQ(put("g", "two", {}).header("File-Generation"), first);
  EXPECT_EQ(api.fetch(token, "g").header("File-Generation"), first);
  // An older version carries the generation of its file, not one of its own.
  EXPECT_EQ(version("g", "1").header("File-Generation"), first);
  ASSERT_EQ(api.add(token, "other", "~/o", "x").status, 200);
  auto json = nlohmann::json::parse(api.list(token).body);
  EXPECT_EQ(json[0]["generation"], first);
  EXPECT_NE(json[1]["generation"], first);

  ASSERT_EQ(api.remove(token, "g").status, 200);
  // Key, path and content are the same as the first time, so a generation worked out from these
  // would repeat and fail the comparison below.
  Answer again = api.add(token, "g", "~/g", "one");
  std::string second = again.header("File-Generation");
  EXPECT_TRUE(std::regex_match(second, std::regex("[0-9a-f]{32}"))) << second;
  EXPECT_NE(second, first);
  EXPECT_EQ(api.fetch(token, "g").header("File-Generation"), second);
  // The file added again now stands second, after "other", because the list goes by the order of
  // adding.
  EXPECT_EQ(nlohmann::json::parse(api.list(token).body)[1]["generation"], second);
}

TEST_F(VersionsTest, RemovedFileTakesItsVersionsAlong) {
  ASSERT_EQ(api.add(token, "vimrc", "~/.vimrc", "one").status, 200);
  ASSERT_EQ(put("vimrc", "two", {}).status, 200);
  ASSERT_EQ(api.remove(token, "vimrc").status, 200);
  EXPECT_EQ(versions("vimrc").status, 404);
  ASSERT_EQ(api.add(token, "vimrc", "~/.vimrc", "again").status, 200);
  // Numbering starts over at 1 for the new file. The old file had a version 2, so the 404 for that
  // number below shows that nothing of it is still within reach.
  auto json = nlohmann::json::parse(versions("vimrc").body);
  ASSERT_EQ(json.size(), 1u);
  EXPECT_EQ(json[0]["version"], 1);
  EXPECT_EQ(version("vimrc", "1").body, "again");
  EXPECT_EQ(version("vimrc", "2").status, 404);
}

}  // namespace
