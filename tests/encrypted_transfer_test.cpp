// push and pull of encrypted content on a machine that holds the account's
// key: content of many pieces goes and arrives whole, in bounded memory;
// content changed anywhere, or cut short, is never written, and nothing is
// left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "crypto/content_stream.hpp"
#include "crypto/data_key.hpp"
#include "tests/file_commands_fixture.hpp"

namespace file_commands {
namespace {

using testing_support::readFile;
using testing_support::writeFile;

// The exact error output for both altered and shortened content; the user is told the same in
// either case.
const std::string kChanged =
    "Pull failed: The account's copy of cfg was changed after it was encrypted, or is cut short; nothing was "
    "written.\n";

// Within a block of 4096 bytes the values repeat every 256, and each block is shifted by one from
// the block before, so the whole repeats only after 1 MiB. Neighbouring pieces of 64 KiB therefore
// differ, and a lost or swapped neighbour shows.
std::string patterned(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + i / 4096) % 256);
  return text;
}

class EncryptedTransferTest : public FileCommandTest {
 protected:
  // The folder must exist before the key file is written into it. The mode is set afterwards, so
  // it is 0600 whatever the umask. "old local" is the content that a failed pull must leave alone.
  void SetUp() override {
    std::filesystem::create_directories(homeDir() + "/.local/state/vorly");
    writeFile(keyFile(), key_.keyFileText());
    ::chmod(keyFile().c_str(), 0600);
    writeRegistry(registryText("", {{"cfg", "~/cfg"}}));
    writeFile(homeDir() + "/cfg", "old local\n");
  }
  std::string keyFile() const { return homeDir() + "/.local/state/vorly/data-key"; }
  void answerWith(const std::string& body) {
    service_.answerAlways({200, "", {{"Default-Path", "~/cfg"}}, body});
  }
  // The names in the home folder: a pull that failed leaves no scratch or
  // half-written file.
  std::set<std::string> homeEntries() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(homeDir())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  // googletest builds a new fixture for each test, so each has its own key. It is made before
  // SetUp, which writes the same key to disk that the tests encrypt and decrypt with.
  crypto::DataKey key_ = crypto::DataKey::generate();
};

TEST_F(EncryptedTransferTest, ContentOfManyPiecesArrivesWholeAndAnyChangeWritesNothing) {
  // Pieces of 64 KiB, handed over in larger ones: every boundary is crossed.
  const std::string content = patterned(3 * 1024 * 1024 + 5);
  const std::string cipher = crypto::encryptContent(key_, "cfg", content);
  // An encrypted piece is 17 bytes longer than its plain text, which is needed to cut the body
  // exactly between two pieces.
  const std::size_t kCipherPiece = crypto::kPlainPieceBytes + 17;
  // Flipping a single bit always changes the byte and leaves the length as it was.
  auto flipped = [&cipher](std::size_t at) {
    std::string changed = cipher;
    changed[at] = static_cast<char>(changed[at] ^ 0x20);
    return changed;
  };
  struct Case {
    const char* name;
    std::string body;
  };
  // The content makes 48 full pieces and one of 5 bytes. The cut leaves the header and 20 whole,
  // unaltered pieces, so only the missing end can give it away.
  const Case kFailures[] = {
      {"a byte flipped in the middle", flipped(cipher.size() / 2)},
      {"a byte flipped in the first piece", flipped(crypto::kContentHeaderBytes + 10)},
      {"a byte flipped in the last piece", flipped(cipher.size() - 1)},
      {"cut short after whole pieces", cipher.substr(0, crypto::kContentHeaderBytes + 20 * kCipherPiece)},
  };
  // Taken once, before any pull, so something left behind by one case also fails the cases after
  // it.
  const std::set<std::string> entriesBefore = homeEntries();
  for (const Case& c : kFailures) {
    SCOPED_TRACE(c.name);
    answerWith(c.body);
    RunResult result = run({"pull", "-k", "cfg"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, kChanged);
    EXPECT_EQ(readFile(homeDir() + "/cfg"), "old local\n");
    EXPECT_EQ(homeEntries(), entriesBefore);
  }

  answerWith(cipher);
  RunResult result = run({"pull", "-k", "cfg"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "Pulled cfg.\n");
  EXPECT_EQ(result.err, "");
  // EXPECT_TRUE on the comparison keeps a failure from printing megabytes of content, as EXPECT_EQ
  // would.
  EXPECT_TRUE(readFile(homeDir() + "/cfg") == content);
}

TEST_F(EncryptedTransferTest, AHugeFileIsDecryptedInBoundedMemoryForAKnownAndANewKey) {
  const std::string content = patterned(64 << 20);
  testing_support::TempDir scratch;
  struct Case {
    std::string key;
    std::string input;  // the answer to the new key's path prompt
    std::string path;
  };
  // "cfg" is in the registry and needs no answer; for "new" the empty line accepts the offered
  // path. The header says ~/new in both cases, yet cfg must arrive at ~/cfg, so the registry's
  // path wins.
  for (const Case& c : {Case{"cfg", "", "/cfg"}, Case{"new", "\n", "/new"}}) {
    SCOPED_TRACE(c.key);
    service_.answerAlways(
        {200, "", {{"Default-Path", "~/new"}}, crypto::encryptContent(key_, c.key, content)});
    testing_support::RunOptions options{.home = homeDir(),
                                        .input = c.input,
                                        .serviceUrl = service_.baseUrl(),
                                        .certificateFile = service_.certificateFile(),
                                        .environment = {"TMPDIR=" + scratch.path()}};
    // 20 MiB against 64 MiB of content: holding the whole file in memory cannot pass.
    RunResult result = testing_support::runVorlyWithin(20l << 20, {"pull", "-k", c.key}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(readFile(homeDir() + c.path) == content);
  }
}

TEST_F(EncryptedTransferTest, AHugeFileIsPushedEncryptedInBoundedMemory) {
  const std::string content = patterned(64 << 20);
  writeFile(homeDir() + "/cfg", content);
  testing_support::RunOptions options{
      .home = homeDir(), .serviceUrl = service_.baseUrl(), .certificateFile = service_.certificateFile()};
  RunResult result = testing_support::runVorlyWithin(20l << 20, {"push", "-k", "cfg"}, options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "Pushed cfg.\n");
  RecordedRequest request = onlyRequest();
  EXPECT_EQ(request.method, "PUT");
  // The size is checked apart from the decryption, so encryptedSize is held to what the client
  // really sends.
  EXPECT_EQ(request.body.size(), crypto::encryptedSize(content.size()));
  // Decrypts with the fixture's key and the name "cfg", which shows that the client used the key
  // file from SetUp and the name it pushed under.
  crypto::Decrypted sent = crypto::decryptContent(key_, "cfg", request.body);
  ASSERT_TRUE(sent.plain);
  EXPECT_TRUE(*sent.plain == content);
}

}  // namespace
}  // namespace file_commands
