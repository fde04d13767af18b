// Key rules, email rules and the decoding of keys from request targets.
#include <gtest/gtest.h>

#include "server/target.hpp"
#include "server/throttle.hpp"
#include "server/validation.hpp"

namespace {

// Checks the server's rules by calling its functions directly, with no process or network. Tables
// of inputs cover how a request target becomes a key and which emails and keys are accepted,
// mostly at the edges of each rule. The throttle is handed its times as arguments, so a window of
// minutes is tested without waiting, and its subjects are checked for a fixed size.
TEST(KeyOfTargetTest, DecodesOneSegmentExactly) {
  struct Case {
    std::string target;
    std::optional<std::string> key;
  };
  // Decoding happens once: in %2541 the %25 becomes a percent sign and 41 stays, giving %41 and
  // not A. A bare question mark ends the key, an encoded one belongs to it, and a plus is no
  // space. An empty key is still a key, distinct from the nullopt of a broken escape or another
  // path.
  const Case cases[] = {
      {"/files/vimrc", "vimrc"},
      {"/files/a%2Fb", "a/b"},
      {"/files/a%2fb", "a/b"},
      {"/files/%3F%23%25%20", "?#% "},
      {"/files/%2E%2E", ".."},
      {"/files/%2541", "%41"},
      {"/files/a+b", "a+b"},
      {"/files/%C3%BC", "\u00fc"},
      {"/files/x?ignored=1", "x"},
      {"/files/", ""},
      {"/files/%zz", std::nullopt},
      {"/files/%4", std::nullopt},
      {"/files/%", std::nullopt},
      {"/file/x", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(server::keyOfTarget(c.target), c.key) << c.target;
  }
}

TEST(EmailTest, ValidAddressesAndFolding) {
  for (const char* good : {"a@b", "al.bo+tag@example.org", "\u00fc@b\u00e4r.de"}) {
    EXPECT_TRUE(server::isValidEmail(good)) << good;
  }
  for (const char* bad : {"", "ab", "@b", "a@", "a b@c", "a@b\n", "a\x01@b", "\xff@b"}) {
    EXPECT_FALSE(server::isValidEmail(bad)) << bad;
  }
  // 250 letters and the 5 bytes of "@b.cd" make 255 bytes, which is too long.
  EXPECT_FALSE(server::isValidEmail(std::string(250, 'a') + "@b.cd"));
  EXPECT_EQ(server::foldEmail("Al.Bo@EXAMPLE.org"), "al.bo@example.org");
}

TEST(KeyRulesTest, WhiteSpaceInsideIsFineAtTheEndsNot) {
  EXPECT_EQ(server::keyProblem("my vimrc"), std::nullopt);
  std::string euros;
  for (int i = 0; i < 85; ++i) euros += "\u20ac";  // 255 bytes
  EXPECT_EQ(server::keyProblem(euros), std::nullopt);
  // The limit counts bytes, not characters: 85 signs of 3 bytes fill it exactly, and one more
  // letter makes 256.
  EXPECT_TRUE(server::keyProblem(euros + "x").has_value());
  EXPECT_TRUE(server::keyProblem(" x").has_value());
  // U+2029 is white space outside ASCII, and it is refused at the end as a plain space is.
  EXPECT_TRUE(server::keyProblem("x\u2029").has_value());
  EXPECT_TRUE(server::keyProblem("\xed\xa0\x80").has_value());  // a surrogate
  EXPECT_TRUE(server::keyProblem("\xf4\x90\x80\x80").has_value());  // above U+10FFFF
}

TEST(ThrottleTest, AllowsTheLimitWithinTheWindowThenRefusesUntilItPasses) {
  using namespace std::chrono;
  server::Throttle throttle(3, minutes(15));
  // A made-up time, further from the clock's zero than the window is long.
  auto start = server::Throttle::Clock::time_point{} + hours(1);
  for (int i = 0; i < 3; ++i) {
    // Asking does not count as an attempt; only record does, so the third question still finds
    // two.
    EXPECT_TRUE(throttle.allows("email:a", start + minutes(i)));
    throttle.record("email:a", start + minutes(i));
  }
  EXPECT_FALSE(throttle.allows("email:a", start + minutes(3)));
  EXPECT_TRUE(throttle.allows("email:b", start + minutes(3)));
  // The first attempt leaves the window after 15 minutes, freeing one place.
  EXPECT_TRUE(throttle.allows("email:a", start + minutes(15)));
  // Minutes 1, 2 and 15 now fill the three places again.
  throttle.record("email:a", start + minutes(15));
  EXPECT_FALSE(throttle.allows("email:a", start + minutes(15)));
  throttle.forget("email:a");
  EXPECT_TRUE(throttle.allows("email:a", start + minutes(15)));
}

}  // namespace

TEST(ThrottleTest, SubjectsHaveOneSizeHoweverLongTheValue) {
  // An email of megabytes is kept for the whole window: it must cost no
  // more than any other.
  std::string huge(1 << 20, 'a');
  std::string subject = server::throttleSubject("email", huge);
  EXPECT_EQ(subject.size(), server::throttleSubject("email", "a@b").size());
  EXPECT_LT(subject.size(), 64u);
  EXPECT_EQ(subject, server::throttleSubject("email", huge));
  // The values differ only in their last byte, so the whole value has to count, not just its
  // beginning.
  EXPECT_NE(subject, server::throttleSubject("email", huge + "b"));
  EXPECT_NE(server::throttleSubject("email", "1"), server::throttleSubject("account", "1"));
}
