// Key rules, email rules and the decoding of keys from request targets.
#include <gtest/gtest.h>

#include "server/base/client_network.hpp"
#include "server/guard/throttle.hpp"
#include "server/service/target.hpp"
#include "server/service/validation.hpp"

namespace {

// An absent key means that the target cannot be decoded or is not under /files/. An empty key is a
// successful decoding, so refusing it is left to the key rules.
TEST(KeyOfTargetTest, DecodesOneSegmentExactly) {
  struct Case {
    std::string target;
    std::optional<std::string> key;
  };
  // Decoding happens once: "%2541" gives "%41" and not "A". A plus sign stays a plus sign, the
  // query is cut off, and ".." comes out as an ordinary key instead of being resolved as a path.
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
  // Beside the missing parts, these cover white space, a trailing line break, a control byte and a
  // byte that is not UTF-8.
  for (const char* bad : {"", "ab", "@b", "a@", "a b@c", "a@b\n", "a\x01@b", "\xff@b"}) {
    EXPECT_FALSE(server::isValidEmail(bad)) << bad;
  }
  // 250 + 5 = 255 bytes in an otherwise acceptable form, so it is the length that is refused.
  EXPECT_FALSE(server::isValidEmail(std::string(250, 'a') + "@b.cd"));
  EXPECT_EQ(server::foldEmail("Al.Bo@EXAMPLE.org"), "al.bo@example.org");
}

TEST(KeyRulesTest, WhiteSpaceInsideIsFineAtTheEndsNot) {
  EXPECT_EQ(server::keyProblem("my vimrc"), std::nullopt);
  std::string euros;
  // The limit counts bytes: 85 euro signs of three bytes each just fit, and one more letter makes
  // 256.
  for (int i = 0; i < 85; ++i) euros += "\u20ac";  // 255 bytes
  EXPECT_EQ(server::keyProblem(euros), std::nullopt);
  EXPECT_TRUE(server::keyProblem(euros + "x").has_value());
  EXPECT_TRUE(server::keyProblem(" x").has_value());
  EXPECT_TRUE(server::keyProblem("x\u2029").has_value());
  EXPECT_TRUE(server::keyProblem("\xed\xa0\x80").has_value());  // a surrogate
  EXPECT_TRUE(server::keyProblem("\xf4\x90\x80\x80").has_value());  // above U+10FFFF
}

TEST(ThrottleTest, AllowsTheLimitWithinTheWindowThenRefusesUntilItPasses) {
  using namespace std::chrono;
  server::MemoryAttemptCounters counters;
  const server::ThrottleRule rule{3, minutes(15)};
  // Times are computed from a made-up start, so the test runs through 15 minutes without waiting.
  auto start = server::AttemptCounters::Clock::time_point{} + hours(1);
  auto wait = [&](const std::string& subject, minutes at) {
    return counters.wait(subject, rule, start + at).value();
  };
  // Asking comes before recording, as with a real attempt: at minutes 0, 1 and 2 fewer than three
  // are on record, so there is no wait.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(wait("email:a", minutes(i)), minutes(0));
    ASSERT_TRUE(counters.record("email:a", rule, start + minutes(i)).ok());
  }
  // Refused until the first attempt leaves the window, 15 minutes after it.
  EXPECT_EQ(wait("email:a", minutes(3)), minutes(12));
  EXPECT_EQ(wait("email:b", minutes(3)), minutes(0));
  // At exactly 15 minutes the attempt of minute 0 no longer counts, which leaves two and room for
  // a third.
  EXPECT_EQ(wait("email:a", minutes(15)), minutes(0));
  ASSERT_TRUE(counters.record("email:a", rule, start + minutes(15)).ok());
  // Now the second attempt, at minute 1, decides.
  EXPECT_EQ(wait("email:a", minutes(15)), minutes(1));
  // Forgetting drops the subject's attempts at once, although three still lie within the window.
  ASSERT_TRUE(counters.forget("email:a").ok());
  EXPECT_EQ(wait("email:a", minutes(15)), minutes(0));
}

TEST(ThrottleTest, ClientsAreIPv4AddressesOrIPv6Networks) {
  struct Case {
    std::string address;
    std::string client;
  };
  // An IPv6 client is its first four groups, the /64 network, so changing the lower half of the
  // address does not make a new client. An IPv4 address mapped into IPv6 counts as the plain IPv4
  // one, and text that is no address is its own client.
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"203.0.113.7", "203.0.113.7"},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2::9", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
      {"not an address", "not an address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(server::clientNetwork(c.address), c.client);
  }
}

TEST(ThrottleTest, WaitsAreToldInWholeMinutesRoundedUp) {
  using namespace std::chrono;
  struct Case {
    seconds wait;
    long minutes;
  };
  // 61 seconds become 2 minutes, so nobody is told to return too early, and a wait of zero is
  // still told as 1.
  const Case cases[] = {{seconds(1), 1}, {seconds(60), 1}, {seconds(61), 2}, {minutes(15), 15},
                        {seconds(0), 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wait.count());
    EXPECT_EQ(server::minutesToWait(c.wait), c.minutes);
  }
}

}  // namespace

TEST(ThrottleTest, SubjectsHaveOneSizeHoweverLongTheValue) {
  // An email of megabytes is kept for the whole window: it must cost no
  // more than any other.
  std::string huge(1 << 20, 'a');
  // A value of 1,048,576 bytes must give a subject as long as that of "a@b", below 64 bytes, yet
  // equal for equal values and different once a byte is added.
  std::string subject = server::throttleSubject("email", huge);
  EXPECT_EQ(subject.size(), server::throttleSubject("email", "a@b").size());
  EXPECT_LT(subject.size(), 64u);
  EXPECT_EQ(subject, server::throttleSubject("email", huge));
  EXPECT_NE(subject, server::throttleSubject("email", huge + "b"));
  // The kind is part of the subject, so an email and an account with the same value do not share a
  // count.
  EXPECT_NE(server::throttleSubject("email", "1"), server::throttleSubject("account", "1"));
}
