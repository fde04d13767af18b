/*
 * Checks how the registry of an access token and a key-to-path list is turned into JSON text and
 * back, searched, edited, and loaded from and stored to disk. The in-memory tests build a record,
 * pass it through the encoder, decoder or list functions, and compare either the exact text or a
 * one-line description of the result. The disk tests share a fixture with a temporary home; they
 * switch HOME in a child process first and then call the load and store functions. A thread
 * through the whole set is that an absent list (null) and an empty list ([]) are different states
 * and must stay so.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "config/config.hpp"
#include "tests/support/in_child.hpp"
#include "tests/support/strings.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using config::configuration;
using config::ConfigurationConfig;
using testing_support::kOrdinaryUser;
using testing_support::TempDir;

// Gives a braced list a definite type so that it can initialise the optional Configs field.
// entries({}) is a list that is present but empty, which differs from std::nullopt.
std::vector<ConfigurationConfig> entries(std::vector<ConfigurationConfig> list) { return list; }

// How a test sees a decoded record: its token and its list as text.
std::string describe(const configuration& conf) {
  // A record with token t and one entry k, p becomes "token=t configs=[(k|p)]". The absent list
  // gives "none" and the empty one "[]", so a comparison of two descriptions tells them apart.
  std::string text = "token=" + conf.AccessToken + " configs=";
  // Returns before the loop because an absent optional must not be dereferenced.
  if (!conf.Configs) return text + "none";
  text += "[";
  for (const ConfigurationConfig& entry : *conf.Configs) text += "(" + entry.Key + "|" + entry.Path + ")";
  return text + "]";
}

// The whole text is compared, so the two-space indent, the member order and the lack of a final
// newline are all part of the format.
TEST(EncodeRegistryTest, WritesTheNineLineLayout) {
  configuration conf{"", entries({{"vimrc", "~/.vimrc"}})};
  EXPECT_EQ(config::encodeRegistry(conf),
            "{\n"
            "  \"accessToken\": \"\",\n"
            "  \"configs\": [\n"
            "    {\n"
            "      \"key\": \"vimrc\",\n"
            "      \"path\": \"~/.vimrc\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(EncodeRegistryTest, SeparatesEntriesAndTellsAnEmptyListFromNone) {
  configuration two{"tok", entries({{"vimrc", "~/.vimrc"}, {"zsh", "/etc/zshrc"}})};
  EXPECT_EQ(config::encodeRegistry(two),
            "{\n"
            "  \"accessToken\": \"tok\",\n"
            "  \"configs\": [\n"
            "    {\n"
            "      \"key\": \"vimrc\",\n"
            "      \"path\": \"~/.vimrc\"\n"
            "    },\n"
            "    {\n"
            "      \"key\": \"zsh\",\n"
            "      \"path\": \"/etc/zshrc\"\n"
            "    }\n"
            "  ]\n"
            "}");
  // An empty list stays on one line, without the line breaks that a filled list gets.
  EXPECT_EQ(config::encodeRegistry(configuration{"t", entries({})}), "{\n  \"accessToken\": \"t\",\n  \"configs\": []\n}");
  EXPECT_EQ(config::encodeRegistry(configuration{"t", std::nullopt}),
            "{\n  \"accessToken\": \"t\",\n  \"configs\": null\n}");
}

// The same text serves as token, key and path, so all three fields go through the escaping.
TEST(EncodeRegistryTest, TrickyTextsAreEscapedAndReadBackUnchanged) {
  struct Case {
    std::string text;
    // The bytes expected between the JSON quotes, spelled with C++ escapes on top of the JSON
    // ones.
    std::string written;
  };
  const Case kCases[] = {
      {"a<b>&c", "a\\u003cb\\u003e\\u0026c"},
      {"tab\there", "tab\\there"},
      {"line\xE2\x80\xA8sep\xE2\x80\xA9", "line\\u2028sep\\u2029"},
      {"say \"hi\" C:\\x", "say \\\"hi\\\" C:\\\\x"},
      {std::string("nul\0\x01\x1f\x7f", 7), "nul\\u0000\\u0001\\u001f\x7f"},
      {"\b\f\n\r", "\\b\\f\\n\\r"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"  spaced key  ", "  spaced key  "},
      {"~/dir with spaces/\xE6\x97\xA5\xE6\x9C\xAC", "~/dir with spaces/\xE6\x97\xA5\xE6\x9C\xAC"},
  };
  for (const Case& c : kCases) {
    configuration conf{c.text, entries({{c.text, c.text}})};
    std::string written = config::encodeRegistry(conf);
    // The closing quote is part of the search text, so a value with something extra at its end
    // does not match.
    EXPECT_NE(written.find("\"accessToken\": \"" + c.written + "\""), std::string::npos) << written;
    EXPECT_NE(written.find("\"path\": \"" + c.written + "\""), std::string::npos) << written;
    Result<configuration> read = config::decodeRegistry(written);
    ASSERT_TRUE(read.ok()) << written;
    // The key has no text search of its own; it is covered here, since the description holds every
    // field.
    EXPECT_EQ(describe(read.value()), describe(conf));
  }
}

// Invalid input does not come back unchanged: the first write replaces the bad bytes for good, and
// from then on the text is stable.
TEST(EncodeRegistryTest, InvalidUtf8IsWrittenAsReplacementCharacter) {
  // A stray continuation byte, a lead byte without its continuation, and an encoded surrogate,
  // which UTF-8 does not allow.
  configuration conf{"tok\x80", entries({{"k\xC3", "~/\xED\xA0\x80"}})};
  std::string written = config::encodeRegistry(conf);
  EXPECT_NE(written.find("\"accessToken\": \"tok\\ufffd\""), std::string::npos) << written;
  EXPECT_NE(written.find("\"key\": \"k\\ufffd\""), std::string::npos) << written;
  // Replacement goes byte by byte: the three bytes ED A0 80 become three replacement characters,
  // not one.
  EXPECT_NE(written.find("\"path\": \"~/\\ufffd\\ufffd\\ufffd\""), std::string::npos) << written;
  Result<configuration> read = config::decodeRegistry(written);
  ASSERT_TRUE(read.ok());
  // EF BF BD is U+FFFD in UTF-8, so the escape has been decoded to the character itself.
  EXPECT_EQ(read.value().AccessToken, "tok\xEF\xBF\xBD");
  EXPECT_EQ((*read.value().Configs)[0].Key, "k\xEF\xBF\xBD");
}

// An empty record can stand for failure because describe() starts its result with "token=" even
// for a blank record.
struct DecodeCase {
  std::string text;
  std::string record;  // describe() of the result; empty when decoding fails
};

TEST(DecodeRegistryTest, ReadsRecordsAsGoDecodesThem) {
  // Names match without regard to case, by Unicode folding: E2 84 AA is the Kelvin sign, which
  // folds to k. Its literal is split because the e of "ey" would otherwise be read as part of the
  // hex escape. A repeated list is decoded over the earlier one, element by element: (a|p)(x|)
  // followed by one entry with only path q gives (a|q), so the old key survives and the list
  // shrinks to one entry.
  const DecodeCase kCases[] = {
      {"{\"accessToken\":\"t\",\"configs\":[{\"key\":\"k\",\"path\":\"p\"}]}", "token=t configs=[(k|p)]"},
      {"{\"accessToken\":\"t\"}", "token=t configs=none"},
      {"{\"accessToken\":\"t\",\"configs\":null}", "token=t configs=none"},
      {"{\"configs\":[]}", "token= configs=[]"},
      {"{}", "token= configs=none"},
      {"null", "token= configs=none"},
      {" null {", "token= configs=none"},
      // Members in other letter case, and unknown members.
      {"{\"ACCESSTOKEN\":\"t\",\"Configs\":[{\"KEY\":\"k\",\"Path\":\"p\"}]}", "token=t configs=[(k|p)]"},
      {"{\"AccessToken\":\"t\",\"configs\":[{\"\xE2\x84\xAA" "ey\":\"k\",\"pathS\":\"x\"}]}", "token=t configs=[(k|)]"},
      {"{\"x\":1,\"accessToken\":\"t\",\"configs\":[{\"key\":\"k\",\"extra\":[1,{}],\"path\":\"p\"}],\"more\":{}}",
       "token=t configs=[(k|p)]"},
      {"{\"access_token\":\"t\",\"config\":[1]}", "token= configs=none"},
      // Ignored members may hold any well-formed value: numbers of any magnitude.
      {"{\"n\":1e999,\"accessToken\":\"t\",\"configs\":[{\"size\":-1e400,\"key\":\"k\",\"big\":" +
           std::string(400, '9') + "}]}",
       "token=t configs=[(k|)]"},
      // Whatever follows the first value is not read.
      {"{\"accessToken\":\"t\"} trailing {garbage", "token=t configs=none"},
      {"{\"accessToken\":\"t\"}{\"accessToken\":\"u\"}", "token=t configs=none"},
      // Null leaves a field as it was.
      {"{\"accessToken\":null,\"configs\":[{\"key\":null,\"path\":\"p\"}]}", "token= configs=[(|p)]"},
      {"{\"configs\":[null,{\"key\":\"k\"}]}", "token= configs=[(|)(k|)]"},
      {"{\"accessToken\":\"a\",\"ACCESSTOKEN\":null}", "token=a configs=none"},
      {"{\"configs\":[{\"key\":\"k\"}],\"configs\":null}", "token= configs=[(k|)]"},
      // A later member for the same field wins.
      {"{\"accessToken\":\"a\",\"ACCESSTOKEN\":\"b\"}", "token=b configs=none"},
      {"{\"ACCESSTOKEN\":\"a\",\"accessToken\":\"b\"}", "token=b configs=none"},
      {"{\"accessToken\":\"a\",\"ACCESSTOKEN\":\"b\",\"accessToken\":\"c\"}", "token=c configs=none"},
      {"{\"configs\":[{\"key\":\"a\",\"path\":\"p\"},{\"key\":\"x\"}],\"configs\":[{\"path\":\"q\"}]}",
       "token= configs=[(a|q)]"},
      {"{\"configs\":[{\"key\":\"a\"}],\"CONFIGS\":[{\"path\":\"q\"},{\"key\":\"b\"}]}", "token= configs=[(a|q)(b|)]"},
      // Escapes and invalid UTF-8 inside strings.
      {"{\"accessToken\":\"\\u003c\\u0026\\t\\ud83d\\ude00\\ud83d\"}", "token=<&\t\xF0\x9F\x98\x80\xEF\xBF\xBD configs=none"},
      {"{\"accessToken\":\"a\xFF\"}", "token=a\xEF\xBF\xBD configs=none"},
      // Values of the wrong kind, syntax errors, texts without a value.
      {"{\"accessToken\":1}", ""},
      {"{\"accessToken\":true}", ""},
      {"{\"accessToken\":[\"t\"]}", ""},
      {"{\"accessToken\":{}}", ""},
      {"{\"configs\":{}}", ""},
      {"{\"configs\":\"x\"}", ""},
      {"{\"configs\":[1]}", ""},
      {"{\"configs\":[[]]}", ""},
      {"{\"configs\":[{\"key\":1}]}", ""},
      {"{\"configs\":[{\"path\":false}]}", ""},
      {"{\"accessToken\":1e999}", ""},
      {"{\"configs\":[{\"key\":-1e400}]}", ""},
      {"{\"n\":1e99x,\"accessToken\":\"t\"}", ""},
      {"[]", ""},
      {"\"text\"", ""},
      {"1", ""},
      {"", ""},
      {" \n\t\r ", ""},
      {"{\"accessToken\":\"t\"", ""},
      {"{\"accessToken\":\"t\",}", ""},
      {"\xEF\xBB\xBF{}", ""},
  };
  for (const DecodeCase& c : kCases) {
    Result<configuration> read = config::decodeRegistry(c.text);
    EXPECT_EQ(read.ok() ? describe(read.value()) : "", c.record) << "text: " << c.text;
  }
}

// A hundred thousand levels and more in a member that is ignored: read, or
// refused when malformed, and never a crash.
TEST(DecodeRegistryTest, DeeplyNestedIgnoredMembersAreSkipped) {
  // Deep enough that a decoder using one stack frame per level would be likely to run out of
  // stack.
  constexpr int kDepth = 200'000;
  const std::string arrays = std::string(kDepth, '[') + std::string(kDepth, ']');
  std::string objects;
  // Every pass opens one more object as the value of member a; the null below is the innermost
  // value, and the closing braces follow it.
  for (int i = 0; i < kDepth; ++i) objects += "{\"a\":";
  objects += "null" + std::string(kDepth, '}');
  // Dropping the first bracket leaves 199,999 opening and 200,000 closing ones, so the surplus one
  // is a syntax error. The next text is never closed. In the last one the nesting is well formed
  // but sits in the list, where an element must be an object or null.
  const DecodeCase kCases[] = {
      {"{\"x\":" + arrays + ",\"accessToken\":\"t\"}", "token=t configs=none"},
      {"{\"accessToken\":\"t\",\"configs\":[{\"key\":\"k\",\"x\":" + objects + "}]}",
       "token=t configs=[(k|)]"},
      {"{\"x\":" + arrays.substr(1) + ",\"accessToken\":\"t\"}", ""},
      {"{\"x\":" + std::string(kDepth, '['), ""},
      {"{\"configs\":" + arrays + "}", ""},
  };
  for (const DecodeCase& c : kCases) {
    // The texts run to hundreds of thousands of bytes, so a failure shows just the first 30.
    SCOPED_TRACE(c.text.substr(0, 30));
    Result<configuration> read = config::decodeRegistry(c.text);
    EXPECT_EQ(read.ok() ? describe(read.value()) : "", c.record);
  }
}

// Guards against a load and store turning null into []. The unknown member and the text after the
// value are dropped on the way.
TEST(DecodeRegistryTest, MissingListIsWrittenBackAsNull) {
  Result<configuration> read = config::decodeRegistry("{\"CONFIGS\":null,\"accessToken\":\"t\",\"x\":[]} extra");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(config::encodeRegistry(read.value()), "{\n  \"accessToken\": \"t\",\n  \"configs\": null\n}");
}

// Keys are compared byte for byte, with case and spaces counting, and the earliest of several
// equal keys wins.
TEST(DotfileInfoTest, FindsTheFirstEntryWithExactlyThatKey) {
  configuration conf{"", entries({{"Vimrc", "/a"}, {"vimrc ", "/b"}, {"vimrc", "/c"}, {"vimrc", "/d"}})};
  struct Case {
    std::string key;
    std::string path;  // empty: not found
  };
  // The last case looks for an empty key, which no entry here has, so it is not found either.
  const Case kCases[] = {{"vimrc", "/c"}, {"Vimrc", "/a"}, {"vimrc ", "/b"}, {"VIMRC", ""},
                         {" vimrc", ""},  {"vim", ""},     {"", ""}};
  for (const Case& c : kCases) {
    Result<ConfigurationConfig> found = config::DotfileInfo(conf, c.key);
    // An empty path can mean "not found" because every entry in this record has a path that is not
    // empty.
    EXPECT_EQ(found.ok() ? found.value().Path : "", c.path) << "key: [" << c.key << "]";
    if (found.ok()) {
      EXPECT_EQ(found.value().Key, c.key);
    }
  }
  // The result is a copy.
  Result<ConfigurationConfig> found = config::DotfileInfo(conf, "vimrc");
  // Writes to the returned entry, then looks at position 2, the first "vimrc" in the list, which
  // must still hold /c.
  found.value().Path = "/changed";
  EXPECT_EQ((*conf.Configs)[2].Path, "/c");
  EXPECT_FALSE(config::DotfileInfo(configuration{"", std::nullopt}, "vimrc").ok());
}

// The index answers as DotfileInfo does, also for entries appended after it
// was made.
TEST(KeyIndexTest, FindsWhatDotfileInfoFindsAndEntriesAppendedLater) {
  // The last entry has an empty key, so here a search for "" must succeed.
  configuration conf{"",
                     entries({{"Vimrc", "/a"}, {"vimrc ", "/b"}, {"vimrc", "/c"}, {"vimrc", "/d"}, {"", "/e"}})};
  // Made before the list grows, and used for both rounds of checks, so it has to notice the later
  // entries by itself.
  config::KeyIndex index(conf);
  const std::string kKeys[] = {"vimrc", "Vimrc", "vimrc ", "VIMRC", " vimrc", "vim", "", "zshrc"};
  // Captures by reference, so the second call compares against the grown list. DotfileInfo
  // supplies the expected answer, which keeps the two searches in step.
  auto check = [&] {
    for (const std::string& key : kKeys) {
      SCOPED_TRACE("key: [" + key + "]");
      Result<ConfigurationConfig> expected = config::DotfileInfo(conf, key);
      const ConfigurationConfig* found = index.find(key);
      // Inside the lambda a failed ASSERT leaves just the lambda; the test itself goes on.
      ASSERT_EQ(found != nullptr, expected.ok());
      if (found) {
        EXPECT_EQ(found->Key, key);
        EXPECT_EQ(found->Path, expected.value().Path);
      }
    }
  };
  // At this point "zshrc" is absent and must not be found; after the appends the same check
  // expects it. An index that remembered the earlier miss would fail there.
  check();
  // Enough appended entries that the list moves in memory.
  for (int i = 0; i < 1000; ++i) config::appendEntry(conf, testing_support::numbered("k", i), "/k");
  config::appendEntry(conf, "zshrc", "/z");
  // A second entry with the same key must not displace the first, so the path below stays /z.
  config::appendEntry(conf, "zshrc", "/z2");
  check();
  ASSERT_NE(index.find("zshrc"), nullptr);
  EXPECT_EQ(index.find("zshrc")->Path, "/z");
  ASSERT_NE(index.find("k999"), nullptr);

  configuration none{"", std::nullopt};
  EXPECT_EQ(config::KeyIndex(none).find("vimrc"), nullptr);
}

// Starts from an absent list, which the first append has to create. Equal keys are kept side by
// side, not merged or replaced.
TEST(RegistryEntriesTest, AppendKeepsOrderAndMakesAList) {
  configuration conf{"t", std::nullopt};
  config::appendEntry(conf, "b", "~/b");
  config::appendEntry(conf, "a", "~/a");
  config::appendEntry(conf, "b", "~/b2");
  EXPECT_EQ(describe(conf), "token=t configs=[(b|~/b)(a|~/a)(b|~/b2)]");
}

TEST(RegistryEntriesTest, RemoveTakesOnlyTheFirstEntryWithTheKey) {
  configuration conf{"", entries({{"a", "1"}, {"vimrc", "2"}, {"b", "3"}, {"vimrc", "4"}})};
  // Removes position 1 of four; the later "vimrc" with path 4 stays and becomes the one a search
  // finds.
  config::removeEntry(conf, "vimrc");
  EXPECT_EQ(describe(conf), "token= configs=[(a|1)(b|3)(vimrc|4)]");
  // Neither key matches exactly, so both calls leave the record alone.
  config::removeEntry(conf, "VIMRC");
  config::removeEntry(conf, "vimrc ");
  EXPECT_EQ(describe(conf), "token= configs=[(a|1)(b|3)(vimrc|4)]");

  // Removing the last entry leaves an empty list, written as [], and not an absent one.
  configuration single{"", entries({{"vimrc", "2"}})};
  config::removeEntry(single, "vimrc");
  EXPECT_EQ(config::encodeRegistry(single), "{\n  \"accessToken\": \"\",\n  \"configs\": []\n}");

  // Removing from an absent list must not create one, or null would turn into [] at the next
  // store.
  configuration none{"", std::nullopt};
  config::removeEntry(none, "vimrc");
  EXPECT_FALSE(none.Configs.has_value());
}

// Load and Store read HOME, which is remembered for the rest of a run: every
// test of them runs in a child process with its own temporary HOME.
class RegistryFileTest : public testing::Test {
 protected:
  // In the child: HOME set, and a check that no home directory remembered
  // from earlier in the run points anywhere else.
  void useHome() const {
    ::setenv("HOME", home.c_str(), 1);
    // Ends the child before it can load or store anything, since a path outside the temporary home
    // could be somebody's real registry.
    if (config::getConfigFilePath() != registry) {
      std::fprintf(stderr, "the registry path is %s, not in this test's HOME\n", config::getConfigFilePath().c_str());
      std::_Exit(97);
    }
  }

  // Prepares a file with exactly the given content and mode. Any failure ends the process with
  // status 96, so call it in a child.
  static void write(const std::string& path, const std::string& content, mode_t mode = 0600) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    // A short write counts as a failure too, as a partly written file would test something else.
    if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) std::_Exit(96);
    ::close(fd);
    // The mode given to open is cut by the umask and ignored for an existing file, so chmod sets
    // it outright. Root also hands the file over, so that its mode bits for the owner apply once
    // the test has become the ordinary user.
    if (::chmod(path.c_str(), mode) != 0 || (::geteuid() == 0 && ::chown(path.c_str(), kOrdinaryUser, kOrdinaryUser) != 0)) {
      std::_Exit(96);
    }
  }

  // A file that cannot be opened gives "<missing>", which keeps it apart from an empty file.
  static std::string read(const std::string& path) {
    std::string content;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return "<missing>";
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) content.append(chunk, got);
    std::fclose(file);
    return content;
  }

  // Uses lstat, so for a link it reports the link's own bits, not those of its target. The failure
  // value 010000 lies just above the mask 07777 and cannot equal a real result.
  static mode_t permissionsOf(const std::string& path) {
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0) return 010000;
    return status.st_mode & 07777;
  }

  // As root the permission tests become an ordinary user, who must own HOME.
  TempDir homeDir{TempDir::Owner::ordinaryUser};
  // Members are initialised in the order they are declared: the directory must exist before its
  // path is taken, and the registry path builds on that.
  std::string home = homeDir.path();
  std::string registry = home + "/.vorly.json";
};

const char kCorrupt[] = "Unable to read config file. May be corrupted.\n";

// The failures of Load and Store carry their whole message; the front ends
// write it as it is and end with status 1 (unreadable) or 2 (unwritable).
void expectUnreadable(const Result<configuration>& loaded) {
  // The ASSERT returns from this helper when the load succeeded, so error() is not asked of a good
  // result. The caller carries on.
  ASSERT_FALSE(loaded.ok()) << describe(loaded.value());
  EXPECT_EQ(loaded.error().kind, ErrorKind::kRegistryUnreadable);
  EXPECT_EQ(loaded.error().text, kCorrupt);
}

void expectUnwritable(const Status& stored, const std::string& text) {
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().kind, ErrorKind::kRegistryUnwritable);
  EXPECT_EQ(stored.error().text, text);
}

TEST_F(RegistryFileTest, PathIsTheDotFileInHome) {
  // Sets HOME itself, with two slashes at the end; the path must still come out with a single
  // slash before the file name.
  IN_CHILD({
    ::setenv("HOME", (home + "//").c_str(), 1);
    EXPECT_EQ(config::getConfigFilePath(), registry);
  });
}

TEST_F(RegistryFileTest, NoFileLoadsEmptyAndTheFirstStoreWritesAnEmptyList) {
  // With umask 022 a file created with the usual 0666 would end up as 0644, so 0600 shows that the
  // store narrows the mode itself. Loading alone must not create the file, and it gives an empty
  // list, unlike an existing file without the member.
  IN_CHILD({
    useHome();
    ::umask(022);
    EXPECT_FALSE(config::Exists());
    Result<configuration> conf = config::Load();
    ASSERT_TRUE(conf.ok());
    EXPECT_EQ(describe(conf.value()), "token= configs=[]");
    EXPECT_EQ(read(registry), "<missing>");
    EXPECT_TRUE(config::Store(conf.value()).ok());
    EXPECT_EQ(read(registry), "{\n  \"accessToken\": \"\",\n  \"configs\": []\n}");
    EXPECT_EQ(permissionsOf(registry), 0600u);
    EXPECT_TRUE(config::Exists());
  });
}

TEST_F(RegistryFileTest, StoreThenLoadGivesTheRecordBack) {
  // Uses characters that are escaped on disk, so equal descriptions show that the file text was
  // both encoded and decoded.
  IN_CHILD({
    useHome();
    configuration conf{"tok<&>\t", entries({{"vimrc", "~/.vimrc"}, {"k\xE2\x80\xA8", "/etc/x y"}})};
    EXPECT_TRUE(config::Store(conf).ok());
    EXPECT_EQ(read(registry), config::encodeRegistry(conf));
    Result<configuration> loaded = config::Load();
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(describe(loaded.value()), describe(conf));
  });
}

TEST_F(RegistryFileTest, StoreKeepsTheBitsOfAnExistingFileAndFollowsALink) {
  // The target has mode 0640, which differs from the 0600 of a new file, so a store that recreated
  // it with default bits would show. The lstat confirms that the link was not replaced by a
  // regular file. The text after the old value is gone, and the absent list is written as null.
  IN_CHILD({
    useHome();
    ASSERT_EQ(::mkdir((home + "/dotfiles").c_str(), 0755), 0);
    write(home + "/dotfiles/vorly.json", "{\"accessToken\":\"old\"} and more", 0640);
    ASSERT_EQ(::symlink("dotfiles/vorly.json", registry.c_str()), 0);
    Result<configuration> loaded = config::Load();
    ASSERT_TRUE(loaded.ok());
    configuration& conf = loaded.value();
    EXPECT_EQ(describe(conf), "token=old configs=none");
    conf.AccessToken = "new";
    EXPECT_TRUE(config::Store(conf).ok());
    struct stat status;
    ASSERT_EQ(::lstat(registry.c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    EXPECT_EQ(read(home + "/dotfiles/vorly.json"), "{\n  \"accessToken\": \"new\",\n  \"configs\": null\n}");
    EXPECT_EQ(permissionsOf(home + "/dotfiles/vorly.json"), 0640u);
  });
}

TEST_F(RegistryFileTest, UnreadableRegistryGivesTheCorruptMessage) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas below capture nothing and get the path as an
    // argument.
    void (*prepare)(const std::string& registry);
  };
  const Case kCases[] = {
      {"directory", [](const std::string& r) { ::mkdir(r.c_str(), 0700); }},
      {"zero bytes", [](const std::string& r) { write(r, ""); }},
      {"white space", [](const std::string& r) { write(r, " \n\t\n"); }},
      {"number as token", [](const std::string& r) { write(r, "{\"accessToken\":12}"); }},
      {"object as configs", [](const std::string& r) { write(r, "{\"configs\":{}}"); }},
      {"truncated", [](const std::string& r) { write(r, "{\n  \"accessToken\": \"t\",\n  \"conf"); }},
  };
  // All cases share one home, so what the case before left is cleared first. The directory made by
  // the first case would otherwise make the next write fail.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ::remove(registry.c_str());
    ::rmdir(registry.c_str());
    IN_CHILD({
      useHome();
      c.prepare(registry);
      expectUnreadable(config::Load());
    });
  }
}

TEST_F(RegistryFileTest, DanglingLinkCountsAsNoFileAndStoreMakesItsTarget) {
  // The link's target is relative and resolves against the home directory. Existence is judged by
  // the target, so the link alone counts as no file. The test makes the directory "kept"
  // beforehand; the store has to create just the file in it.
  IN_CHILD({
    useHome();
    ASSERT_EQ(::symlink("kept/registry.json", registry.c_str()), 0);
    ASSERT_EQ(::mkdir((home + "/kept").c_str(), 0700), 0);
    EXPECT_FALSE(config::Exists());
    Result<configuration> loaded = config::Load();
    ASSERT_TRUE(loaded.ok());
    configuration& conf = loaded.value();
    config::appendEntry(conf, "vimrc", "~/.vimrc");
    EXPECT_TRUE(config::Store(conf).ok());
    EXPECT_EQ(read(home + "/kept/registry.json"), config::encodeRegistry(conf));
    EXPECT_TRUE(config::Exists());
  });
}

TEST_F(RegistryFileTest, FileWithoutReadPermissionIsCorrupt) {
  // The content is a valid record, so the missing read permission alone can cause the failure. The
  // change of user comes first because root may read a file whatever its mode.
  IN_CHILD({
    useHome();
    ASSERT_TRUE(testing_support::becomeOrdinaryUser());
    write(registry, "{}", 0200);
    expectUnreadable(config::Load());
  });
}

// The old file is writable here; the refusal comes from its directory with mode 0555. The message
// names the registry path all the same.
TEST_F(RegistryFileTest, StoreIntoReadOnlyDirectoryFailsAndKeepsTheOldFile) {
  const std::string old = "{\"accessToken\":\"old\"}";
  IN_CHILD({
    useHome();
    ASSERT_TRUE(testing_support::becomeOrdinaryUser());
    write(registry, old, 0600);
    ASSERT_EQ(::chmod(home.c_str(), 0555), 0);
    expectUnwritable(config::Store(configuration{"new", entries({})}),
                     "open " + registry + ": permission denied\n");
  });
  // Read back in the parent, after the child has ended, to see what is really left on disk.
  EXPECT_EQ(read(registry), old);
  // The store must not have loosened the directory's mode to get its way. The write permission is
  // then restored, without which an ordinary owner could not delete the file inside.
  EXPECT_EQ(permissionsOf(home), 0555u);
  ::chmod(home.c_str(), 0700);
}

// The directory is writable this time, so swapping in a new file would be possible. The store must
// respect the old file's own mode 0400 instead.
TEST_F(RegistryFileTest, StoreOverReadOnlyFileFailsAndKeepsIt) {
  const std::string old = "{\"accessToken\":\"old\"}";
  IN_CHILD({
    useHome();
    ASSERT_TRUE(testing_support::becomeOrdinaryUser());
    write(registry, old, 0400);
    expectUnwritable(config::Store(configuration{"new", entries({})}),
                     "open " + registry + ": permission denied\n");
  });
  EXPECT_EQ(read(registry), old);
}

TEST_F(RegistryFileTest, WithoutAnyHomeDirectoryLoadIsEmptyAndStoreFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take on a user id without a user database entry";
  // Counts upward until a user id has no entry, so the home directory cannot come from the user
  // database.
  uid_t unknown = 54321;
  while (::getpwuid(unknown) != nullptr) ++unknown;
  const std::string gone = home + "/gone";
  // Entering a directory and then deleting it leaves the process without a working directory it
  // can name. Groups and group id are changed before the user id, because after setuid the process
  // has no right to change them. With an empty path, loading still succeeds as if there were no
  // file, while storing fails with an empty name in its message.
  IN_CHILD({
    ASSERT_EQ(::mkdir(gone.c_str(), 0777), 0);
    ASSERT_EQ(::chdir(gone.c_str()), 0);
    ASSERT_EQ(::rmdir(gone.c_str()), 0);
    ASSERT_EQ(::setgroups(0, nullptr), 0);
    ASSERT_EQ(::setgid(unknown), 0);
    ASSERT_EQ(::setuid(unknown), 0);
    ::unsetenv("HOME");
    ::unsetenv("PWD");
    // No HOME, no user entry, and a shell that cannot say where it is.
    EXPECT_EQ(config::getConfigFilePath(), "");
    EXPECT_FALSE(config::Exists());
    Result<configuration> loaded = config::Load();
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(describe(loaded.value()), "token= configs=[]");
    expectUnwritable(config::Store(configuration{"t", entries({})}), "open : no such file or directory\n");
  });
}

// Mangled registries, made from a valid one by a fixed sequence of byte
// changes: decoding never crashes or throws, and whatever decodes writes back
// to a text that decodes to the same record.
TEST(DecodeRegistryTest, MangledTextsDecodeOrFailCleanlyAndRoundTrip) {
  const std::string valid = config::encodeRegistry(
      configuration{"t\u00e9<&>", entries({{"vimrc", "~/.vimrc"}, {"k\t\"", "/p\\q"}})});
  // Mostly JSON punctuation, plus a NUL and two bytes that are not valid UTF-8 on their own. As an
  // array of single characters it has no terminator, so sizeof gives exactly the number of
  // choices.
  const char kBytes[] = {'{', '}', '[', ']', '"', '\\', ',', ':', 'n', '0', ' ', '\x80', '\xc3', '\x00'};
  unsigned state = 12345;
  // Unsigned arithmetic wraps around by definition, so the fixed start value gives the same
  // sequence on each run.
  auto next = [&] { return state = state * 1103515245u + 12345u; };
  int decodedCount = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text = valid;
    // The limit is drawn again before each pass: the first change is certain, a second needs a
    // draw of at least 1, and a fifth is impossible because the limit is at most 4.
    for (int change = 0; change < 1 + static_cast<int>(next() % 4); ++change) {
      // Needs a text that is not empty, as a remainder by zero is undefined; the refill at the end
      // of the loop body keeps that true.
      size_t at = next() % text.size();
      switch (next() % 3) {
        case 0: text[at] = kBytes[next() % sizeof kBytes]; break;
        // Asks for one to three bytes; near the end erase takes just what is left.
        case 1: text.erase(at, 1 + next() % 3); break;
        default: text.insert(at, 1, kBytes[next() % sizeof kBytes]); break;
      }
      // Appended: assigning a literal here makes g++ 12 at -O3 warn falsely.
      if (text.empty()) text += '{';
    }
    Result<configuration> decoded = config::decodeRegistry(text);
    if (!decoded.ok()) continue;
    ++decodedCount;
    // Compares two decoded records, not the texts, because the mangled text may differ in spacing,
    // unknown members or invalid bytes that the encoder does not reproduce.
    Result<configuration> again = config::decodeRegistry(config::encodeRegistry(decoded.value()));
    ASSERT_TRUE(again.ok()) << testing::PrintToString(text);
    EXPECT_EQ(describe(again.value()), describe(decoded.value())) << testing::PrintToString(text);
  }
  // Both kinds occur, so the round trip is really exercised.
  EXPECT_GT(decodedCount, 100);
  // Fewer than 3000 means that at least one round was refused.
  EXPECT_LT(decodedCount, 3000);
}

}  // namespace
