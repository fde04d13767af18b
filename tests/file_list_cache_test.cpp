// The kept file list's text: read back only for its own service URL and
// login, and never from a text that is no kept list.
#include <gtest/gtest.h>

#include "api/file_list_cache.hpp"

namespace {

TEST(FileListCacheTest, AListIsReadBackOnlyForItsScope) {
  const std::string scope = api::fileListScope("https://localhost:1", "token");
  const std::string text = api::encodeCachedFileList(scope, {"\"t1\"", "[{\"key\":\"a\"}]\n\nmore"});
  std::optional<api::CachedFileList> read = api::decodeCachedFileList(text, scope);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->etag, "\"t1\"");
  EXPECT_EQ(read->body, "[{\"key\":\"a\"}]\n\nmore");
  // Neither the token nor the URL is written.
  EXPECT_EQ(text.find("token"), std::string::npos);
  EXPECT_EQ(text.find("localhost"), std::string::npos);
  struct Case {
    const char* name;
    std::string text;
    std::string scope;
  };
  const Case kCases[] = {
      {"another login", text, api::fileListScope("https://localhost:1", "other")},
      {"another service", text, api::fileListScope("https://localhost:2", "token")},
      {"no tag", api::encodeCachedFileList(scope, {"", "[]"}), scope},
      {"cut short", text.substr(0, text.find("\"t1\"")), scope},
      {"another form", "vorly file list 2\n" + text.substr(text.find('\n') + 1), scope},
      {"empty", "", scope},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(api::decodeCachedFileList(c.text, c.scope));
  }
}

}  // namespace
