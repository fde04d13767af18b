// The health check and the metrics: GET /healthz over HTTPS with a working
// and a failing store, the plain-HTTP metrics listener and its setting, and
// the scraped text read back by a small parser of the exposition format, so
// that what a Prometheus server would refuse fails here.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "server/http/metrics.hpp"
#include "server/http/reply.hpp"
#include "server/metrics_listener.hpp"
#include "server/service/routes.hpp"
#include "server/settings.hpp"
#include "server/store/sqlite/sqlite_store.hpp"
#include "tests/server/service_harness.hpp"
#include "tests/server/store_calls.hpp"
#include "tests/support/loopback_port.hpp"

namespace {

using namespace server_testing;
using namespace std::chrono_literals;
namespace message = server::message;

// ---- The exposition format, read strictly ----

using Labels = std::map<std::string, std::string>;

// The labels are an ordered map, so two samples compare equal whatever order their labels were
// written in. A timestamp is read but not kept.
struct Sample {
  std::string name;
  Labels labels;
  double value = 0;
};

// Faulty text does not stop the parse: each fault adds a line to problems and the readable samples
// stay, so values mean something only once problems is known to be empty.
struct Exposition {
  std::vector<Sample> samples;
  std::map<std::string, std::string> types;  // family name: its TYPE
  std::vector<std::string> problems;         // each with the line it is about

  // The value of the sample with exactly these labels; NaN when there is none.
  double value(const std::string& name, const Labels& labels = {}) const {
    // The label maps are compared whole, so asking with two of a sample's three labels finds
    // nothing. NaN equals nothing, itself included, so an EXPECT_EQ on a missing sample fails even
    // against 0.
    for (const Sample& sample : samples) {
      if (sample.name == name && sample.labels == labels) return sample.value;
    }
    return std::nan("");
  }
  bool has(const std::string& name) const {
    for (const Sample& sample : samples) {
      if (sample.name == name) return true;
    }
    return false;
  }
};

const std::regex kMetricName("[a-zA-Z_:][a-zA-Z0-9_:]*");
const std::regex kLabelName("[a-zA-Z_][a-zA-Z0-9_]*");
const std::set<std::string> kTypes = {"counter", "gauge", "histogram", "summary", "untyped"};

// A float as the format writes it: a number, +Inf, -Inf or NaN.
std::optional<double> parseValue(const std::string& text) {
  if (text == "+Inf") return HUGE_VAL;
  if (text == "-Inf") return -HUGE_VAL;
  if (text == "NaN") return std::nan("");
  // strtod would skip leading blanks and take any leading plus sign, so the first character is
  // checked before it runs. The cast keeps isdigit defined for bytes above 127, which a signed
  // char holds as negative numbers.
  if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-' || text[0] == '.')) {
    return std::nullopt;
  }
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use. For 12x, end points at the x and not at the
  // end of the text, so the whole is refused.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

// `{name="value",...}` from `at` on, escapes undone; false when malformed.
bool parseLabels(const std::string& line, std::size_t& at, Labels& labels) {
  // The caller has made sure that line[at] is the opening brace. On success at ends just past the
  // closing one; after false, labels may be partly filled.
  ++at;  // "{"
  while (at < line.size() && line[at] != '}') {
    // Everything up to the equals sign is taken as the name, so a stray blank or comma before it
    // lands in the name and kLabelName refuses it.
    std::size_t equals = line.find('=', at);
    if (equals == std::string::npos) return false;
    std::string name = line.substr(at, equals - at);
    if (!std::regex_match(name, kLabelName) || labels.count(name)) return false;
    at = equals + 1;
    if (at >= line.size() || line[at] != '"') return false;
    std::string value;
    // Runs to the first quote that is not escaped. A backslash takes the next character with it,
    // so an escaped quote joins the value and does not end it. Besides the quote, only n and a
    // second backslash may follow.
    for (++at; at < line.size() && line[at] != '"'; ++at) {
      if (line[at] != '\\') {
        value += line[at];
        continue;
      }
      if (++at >= line.size()) return false;
      if (line[at] == 'n') {
        value += '\n';
      } else if (line[at] == '\\' || line[at] == '"') {
        value += line[at];
      } else {
        return false;
      }
    }
    if (at >= line.size()) return false;
    ++at;  // closing quote
    labels[name] = value;
    if (at < line.size() && line[at] == ',') ++at;
  }
  if (at >= line.size()) return false;
  ++at;  // "}"
  return true;
}

// The family a sample belongs to: a histogram's _bucket, _sum and _count
// lines belong to the histogram.
std::string familyOf(const std::string& name, const std::map<std::string, std::string>& types) {
  // A suffix counts only when the rest is already declared as a histogram: h_count becomes h after
  // "# TYPE h histogram", while a counter that merely ends in _count keeps its name. The TYPE line
  // must therefore come before the samples.
  for (const char* suffix : {"_bucket", "_sum", "_count"}) {
    std::string_view view(name);
    if (!view.ends_with(suffix)) continue;
    std::string base(view.substr(0, view.size() - std::strlen(suffix)));
    auto found = types.find(base);
    if (found != types.end() && found->second == "histogram") return base;
  }
  return name;
}

// Runs once all lines are read, since buckets, sum and count can only be compared when they are
// all there. The buckets of a family are taken as one rising row, so this expects histograms
// without labels besides le. It walks types and appends to problems, two separate members, so the
// loop stays valid.
void checkHistograms(Exposition& text) {
  for (const auto& [family, type] : text.types) {
    if (type != "histogram") continue;
    double previousBound = -HUGE_VAL;
    double previousCount = 0;
    bool sawInf = false;
    for (const Sample& sample : text.samples) {
      if (sample.name != family + "_bucket") continue;
      if (!sample.labels.count("le")) {
        text.problems.push_back(family + ": a bucket without le");
        continue;
      }
      double bound = parseValue(sample.labels.at("le")).value_or(std::nan(""));
      // The negated comparison also catches a bound that does not parse: it is NaN here, and a
      // plain less-or-equal would be false for it. Equal bounds are refused but equal counts are
      // not, as a cumulative count may stand still.
      if (!(bound > previousBound) || sample.value < previousCount) {
        text.problems.push_back(family + ": buckets out of order at le=" + sample.labels.at("le"));
      }
      previousBound = bound;
      previousCount = sample.value;
      sawInf = sawInf || sample.labels.at("le") == "+Inf";
    }
    if (!sawInf) text.problems.push_back(family + ": no +Inf bucket");
    // A missing sample gives NaN, which differs from everything, so a histogram without its _count
    // line is reported here too.
    if (text.value(family + "_bucket", {{"le", "+Inf"}}) != text.value(family + "_count")) {
      text.problems.push_back(family + ": the +Inf bucket is not the count");
    }
    if (!text.has(family + "_sum")) text.problems.push_back(family + ": no _sum");
  }
}

// Reads the body in one pass. Each HELP, TYPE or well-formed sample line is given a family, and
// the code after the branches checks that the lines of a family stay together. Samples rely on the
// TYPE lines before them.
Exposition parseExposition(const std::string& body) {
  Exposition text;
  if (!body.empty() && body.back() != '\n') text.problems.push_back("the text does not end in a line feed");
  std::istringstream lines(body);
  std::set<std::string> finished;  // families whose lines have all come
  std::string current;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    std::string family;
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
      std::istringstream words(line.substr(7));
      std::string name, rest;
      words >> name;
      std::getline(words, rest);
      if (!std::regex_match(name, kMetricName)) text.problems.push_back("bad name: " + line);
      if (line[2] == 'T') {
        // rest still begins with the blank after the name, which is cut off for the lookup. With
        // nothing after the name the offset stays 0, because substr(1) on an empty string throws;
        // the missing type is then refused.
        if (!kTypes.count(rest.substr(rest.empty() ? 0 : 1))) text.problems.push_back("bad type: " + line);
        if (text.types.count(name)) text.problems.push_back("second TYPE: " + line);
        text.types[name] = rest.substr(rest.empty() ? 0 : 1);
      }
      family = name;
    } else if (line.starts_with("#")) {
      continue;
    } else {
      Sample sample;
      std::size_t at = 0;
      while (at < line.size() && line[at] != '{' && line[at] != ' ') ++at;
      // A line with neither brace nor blank sends at to its end. The name may be fine, but the
      // check for a blank below then fails, so a name without a value is a bad sample.
      sample.name = line.substr(0, at);
      bool fine = std::regex_match(sample.name, kMetricName);
      if (fine && at < line.size() && line[at] == '{') fine = parseLabels(line, at, sample.labels);
      fine = fine && at < line.size() && line[at] == ' ';
      // The value may be followed by a timestamp; a third word fills extra and spoils the line, as
      // in "up 1 2 3". A line already known to be bad is replaced by empty text, since at may
      // stand at its end, where substr(at + 1) would throw.
      std::istringstream rest(fine ? line.substr(at + 1) : "");
      std::string value, timestamp, extra;
      rest >> value >> timestamp >> extra;
      auto parsed = parseValue(value);
      if (!fine || !parsed || !extra.empty()) {
        text.problems.push_back("bad sample: " + line);
        continue;
      }
      sample.value = *parsed;
      family = familyOf(sample.name, text.types);
      if (!text.types.count(family)) text.problems.push_back("sample without a TYPE: " + line);
      text.samples.push_back(std::move(sample));
    }
    // A family is finished once another begins. With the order a, b, a, the change to b puts a
    // into finished, so the second a is reported.
    if (family != current) {
      if (finished.count(family)) text.problems.push_back("family split apart: " + line);
      if (!current.empty()) finished.insert(current);
      current = family;
    }
  }
  checkHistograms(text);
  return text;
}

// The good text comes first, as a parser that found fault with everything would pass all the bad
// cases. In the first bad histogram the count falls from 2 to 1, although its +Inf bucket does
// equal its count.
TEST(ExpositionParserTest, RefusesWhatAPrometheusServerWould) {
  const std::string good = "# HELP up Whether it is up.\n# TYPE up gauge\nup{a=\"x\\\"y\"} 1\n";
  ASSERT_TRUE(parseExposition(good).problems.empty());
  const char* bad[] = {
      "# TYPE up gauge\nup 1",                                      // no closing line feed
      "up 1\n",                                                     // no TYPE
      "# TYPE up gauge\nup{a=\"x} 1\n",                            // label value not closed
      "# TYPE up gauge\nup{a=x} 1\n",                              // label value not quoted
      "# TYPE up gauge\nup one\n",                                 // not a number
      "# TYPE up gauge\nup 1 2 3\n",                               // more than a timestamp
      "# TYPE up gauge\n# TYPE up counter\nup 1\n",                // two types
      "# TYPE up shape\nup 1\n",                                   // no such type
      "# TYPE a gauge\na 1\n# TYPE b gauge\nb 1\na 2\n",           // family split apart
      "# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 1\n",
      "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_sum 1\nh_count 1\n",  // no +Inf bucket
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseExposition(text).problems.empty());
  }
}

// ---- The metrics registry ----

const server::Route* route(const char* method, const char* target) { return server::findRoute(method, target); }

TEST(MetricsTest, LatencyBucketsAreCumulativeAndIncludeTheirBound) {
  server::Metrics metrics;
  metrics.countRequest(route("GET", "/files"), 200, 500us);
  metrics.countRequest(route("GET", "/files"), 200, 5ms);  // exactly on a bound: in its bucket
  // 3 seconds lies above 2.5 and within 5, so the buckets up to 2.5 stay at 2 and those from 5 on
  // reach 3. The 20 seconds of the next request exceed the bound of 10 and show only in +Inf.
  metrics.countRequest(route("GET", "/files/vimrc"), 404, 3s);
  metrics.countRequest(nullptr, 404, 20s);
  Exposition text = parseExposition(metrics.exposition({}));
  ASSERT_TRUE(text.problems.empty()) << text.problems.front();
  const std::string bucket = "vorly_http_request_duration_seconds_bucket";
  const std::pair<const char*, double> kBuckets[] = {
      {"0.001", 1}, {"0.0025", 1}, {"0.005", 2}, {"2.5", 2}, {"5", 3}, {"10", 3}, {"+Inf", 4}};
  for (const auto& [bound, count] : kBuckets) {
    SCOPED_TRACE(bound);
    EXPECT_EQ(text.value(bucket, {{"le", bound}}), count);
  }
  EXPECT_EQ(text.value("vorly_http_request_duration_seconds_count"), 4);
  // 0.0005 + 0.005 + 3 + 20 = 23.0055. Adding such fractions in binary can be off in the last
  // digits, so the sum gets EXPECT_DOUBLE_EQ while the whole-number counts are compared exactly.
  EXPECT_DOUBLE_EQ(text.value("vorly_http_request_duration_seconds_sum"), 23.0055);
  // The route's pattern, not the path; no route at all is "other".
  EXPECT_EQ(text.value("vorly_http_requests_total", {{"method", "GET"}, {"route", "/files"}, {"status", "200"}}), 2);
  // The request for /files/vimrc is counted under /files/, so the number of series does not grow
  // with the keys that clients ask for.
  EXPECT_EQ(text.value("vorly_http_requests_total", {{"method", "GET"}, {"route", "/files/"}, {"status", "404"}}), 1);
  EXPECT_EQ(text.value("vorly_http_requests_total", {{"method", "other"}, {"route", "other"}, {"status", "404"}}), 1);
}

// The two 429 answers make 2 throttle refusals and the 500 makes 1 store error, while the 503 adds
// to neither. Work and hashing refusals are reported through calls of their own, not derived from
// a status.
TEST(MetricsTest, RefusalsAndFailuresHaveCountersOfTheirOwn) {
  server::Metrics metrics;
  metrics.countRequest(route("POST", "/tokens"), 429, 1ms);
  metrics.countRequest(route("POST", "/tokens"), 429, 1ms);
  metrics.countRequest(route("GET", "/files"), 500, 1ms);
  metrics.countRequest(route("GET", "/files"), 503, 1ms);
  metrics.workRefused();
  metrics.hashingRefused();
  metrics.connectionOpened();
  metrics.connectionOpened();
  metrics.connectionClosed();
  // The three numbers are the length of the work queue, the accounts and the files. They all
  // differ, so two of them swapped would fail the checks below.
  Exposition text = parseExposition(metrics.exposition({3, 7, 11}));
  ASSERT_TRUE(text.problems.empty()) << text.problems.front();
  const std::pair<const char*, double> kValues[] = {
      {"vorly_throttle_refusals_total", 2}, {"vorly_store_errors_total", 1}, {"vorly_work_refusals_total", 1},
      {"vorly_hashing_refusals_total", 1},  {"vorly_open_connections", 1},   {"vorly_work_queue_length", 3},
      {"vorly_accounts", 7},                {"vorly_files", 11},
  };
  for (const auto& [name, value] : kValues) {
    SCOPED_TRACE(name);
    EXPECT_EQ(text.value(name), value);
  }
  EXPECT_EQ(text.types.at("vorly_throttle_refusals_total"), "counter");
  EXPECT_EQ(text.types.at("vorly_accounts"), "gauge");
  // Counts the store could not give are left out, not shown as 0.
  Exposition without = parseExposition(metrics.exposition({}));
  EXPECT_FALSE(without.has("vorly_accounts"));
  EXPECT_FALSE(without.has("vorly_files"));
}

TEST(MetricsTest, LabelValuesEscapeQuotesBackslashesAndLineFeeds) {
  EXPECT_EQ(server::escapeLabelValue("/files/"), "/files/");
  // The value put in is a, quote, b, backslash, c, line feed, d. Quote and backslash each gain a
  // backslash, and the line feed becomes a backslash and an n; left as it was, it would end the
  // sample's line.
  EXPECT_EQ(server::escapeLabelValue("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
}

// ---- The setting ----

Result<server::ParsedSettings> parse(const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& environment = {}) {
  // The environment is handed over as a lookup function, so a case can set a variable without
  // touching the environment of the test process. nullopt means that the variable is not set.
  return server::parseSettings(args, [&](const std::string& name) -> std::optional<std::string> {
    auto found = environment.find(name);
    if (found == environment.end()) return std::nullopt;
    return found->second;
  });
}

// The last of the good cases sets both sources, 9001 as an argument and 9000 in the environment,
// and expects the argument to win.
TEST(MetricsSettingTest, OffByDefaultAndOnLoopbackWhenOnlyAPortIsGiven) {
  ASSERT_TRUE(parse({}).ok());
  EXPECT_EQ(parse({}).value().settings.metricsHost, "");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> environment;
    std::string host;
    int port;
  };
  const Case cases[] = {
      {{"--metrics-listen", "9464"}, {}, "127.0.0.1", 9464},
      {{"--metrics-listen=:9464"}, {}, "127.0.0.1", 9464},
      {{"--metrics-listen", "[::1]:0"}, {}, "::1", 0},
      {{"--metrics-listen", "10.0.0.5:9100"}, {}, "10.0.0.5", 9100},
      {{}, {{"VORLY_METRICS_LISTEN", "9000"}}, "127.0.0.1", 9000},
      {{"--metrics-listen", "9001"}, {{"VORLY_METRICS_LISTEN", "9000"}}, "127.0.0.1", 9001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? c.environment.begin()->second : c.args.back());
    auto parsed = parse(c.args, c.environment);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text;
    EXPECT_EQ(parsed.value().settings.metricsHost, c.host);
    EXPECT_EQ(parsed.value().settings.metricsPort, c.port);
  }
  // Among these are a missing host, a missing port, a port above 65535 and a number with a letter
  // behind it. Each must fail with the refused text quoted in the message.
  for (const char* bad : {"", "localhost:", "metrics", "1:70000", "[]:9464", "9464x"}) {
    SCOPED_TRACE(bad);
    auto parsed = parse({"--metrics-listen", bad});
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().text,
              std::string("--metrics-listen wants HOST:PORT or PORT, as in 127.0.0.1:9464, not \"") + bad + "\"");
  }
}

// ---- Over the network ----

// One request to the metrics listener over plain HTTP.
Answer askMetrics(int port, const std::string& method = "GET", const std::string& target = "/metrics") {
  TlsConnection connection = TlsConnection::plainTcp(port, 30s);
  if (!connection.ok()) return Answer();
  connection.send(requestBytes(method, target));
  return connection.readAnswer();
}

// Every scrape also tests the format, so text that the parser finds fault with fails a test even
// when the value asked for is right. EXPECT is used because gtest's ASSERT needs a function that
// returns void. The message is built only on failure, so front() is not called on an empty list.
Exposition scrape(int port) {
  Answer answer = askMetrics(port);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Content-Type"), server::kExpositionType);
  Exposition text = parseExposition(answer.body);
  EXPECT_TRUE(text.problems.empty()) << text.problems.front() << "\n" << answer.body;
  return text;
}

// A request is counted just after its answer went out, so a test that has
// its answer may scrape a moment before the count moves: it scrapes again,
// for at most 10 seconds, until `ready` holds.
template <class Ready>
Exposition scrapeUntil(int port, Ready ready) {
  Exposition text;
  // 200 rounds with 50 ms of sleep make up the 10 seconds. If ready never holds, the last scrape
  // is returned and no failure is raised, so the caller must still check the value.
  for (int attempt = 0; attempt < 200; ++attempt) {
    text = scrape(port);
    if (ready(text)) return text;
    std::this_thread::sleep_for(50ms);
  }
  return text;
}

// Adds up the series of the counter whatever their labels. Without any series the total is 0,
// where value() would give NaN.
double requestsCounted(const Exposition& text) {
  double total = 0;
  for (const Sample& sample : text.samples) {
    if (sample.name == "vorly_http_requests_total") total += sample.value;
  }
  return total;
}

// Port 0 lets the system choose a free port; the one really used is read back through
// metricsPort().
server::Settings withMetrics(const std::string& dataDir) {
  server::Settings settings = testSettings(dataDir);
  settings.metricsHost = "127.0.0.1";
  settings.metricsPort = 0;
  return settings;
}

Labels series(const char* method, const char* route, const char* status) {
  return {{"method", method}, {"route", route}, {"status", status}};
}

// Drops a table behind the service's back, as a damaged database would
// lose it.
void dropTable(const std::string& database, const std::string& table) {
  sqlite3* db = nullptr;
  // This is a connection of its own, apart from the one the service holds. A failing ASSERT leaves
  // only this helper, not the test that called it.
  ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, ("DROP TABLE " + table).c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
}

TEST(HealthTest, HealthyWithoutLoginUnhealthyWhileTheDatabaseIsMovedAway) {
  SKIP_ON_POSTGRES_STORE("the database file is moved away");
  TempDir data;
  InProcessService service(testSettings(data.path()));
  ASSERT_TRUE(service.ok());
  Caller api = service.caller();
  Answer healthy = api.request("GET", "/healthz");
  EXPECT_EQ(healthy.status, 200);
  EXPECT_EQ(healthy.body, "ok");
  // Whatever the Authorization says, it is not looked at.
  EXPECT_EQ(api.withToken("not-a-token", "GET", "/healthz").status, 200);

  // The service would go on in the moved file and start empty at the next
  // start: not healthy, until the file is back.
  std::string database = data.path() + "/vorly.db";
  // The service runs on throughout. The same file goes and comes back, so health must return
  // without a restart.
  std::filesystem::rename(database, data.path() + "/elsewhere.db");
  Answer unhealthy = api.request("GET", "/healthz");
  EXPECT_EQ(unhealthy.status, 503);
  EXPECT_EQ(unhealthy.body, message::kStoreUnavailable);
  std::filesystem::rename(data.path() + "/elsewhere.db", database);
  EXPECT_EQ(api.request("GET", "/healthz").status, 200);
}

TEST(HealthTest, UnhealthyWhenTheStoreFailsAndItsErrorsAreCounted) {
  SKIP_ON_POSTGRES_STORE("a table of the database file is dropped");
  TempDir data;
  InProcessService service(withMetrics(data.path()));
  ASSERT_TRUE(service.ok());
  Caller api = service.caller();
  // The account is made while its table still exists, so the login below has a real account to
  // look for. This is also the first of the three requests waited for.
  api.newAccount("al@example.org");
  dropTable(data.path() + "/vorly.db", "accounts");
  Answer unhealthy = api.request("GET", "/healthz");
  EXPECT_EQ(unhealthy.status, 503);
  EXPECT_EQ(unhealthy.body, message::kStoreUnavailable);
  EXPECT_EQ(api.login("al@example.org", "password1").status, 500);

  // Three requests have gone out: the new account, the health check and the login. Waiting for all
  // three keeps the checks below from reading a counter too early.
  Exposition text = scrapeUntil(service.metricsPort(), [](const Exposition& t) { return requestsCounted(t) >= 3; });
  EXPECT_EQ(text.value("vorly_http_requests_total", series("GET", "/healthz", "503")), 1);
  EXPECT_EQ(text.value("vorly_http_requests_total", series("POST", "/tokens", "500")), 1);
  // Two requests met the broken store, but the count is 1: the login's 500 is counted and the
  // health check's 503 is not.
  EXPECT_EQ(text.value("vorly_store_errors_total"), 1);
  // A failing health check is no hashing refusal, and counts that the
  // store cannot give are left out.
  EXPECT_EQ(text.value("vorly_hashing_refusals_total"), 0);
  EXPECT_FALSE(text.has("vorly_accounts"));
}

TEST(MetricsEndpointTest, OffUnlessSet) {
  TempDir data;
  InProcessService service(testSettings(data.path()));
  ASSERT_TRUE(service.ok());
  // 0 means that no listener runs; with a listener set to port 0, metricsPort() gives the port
  // that the system chose.
  EXPECT_EQ(service.metricsPort(), 0);
}

TEST(MetricsEndpointTest, CountsRequestsByRouteAndStatusAndTheStoresContents) {
  TempDir data;
  InProcessService service(withMetrics(data.path()));
  ASSERT_TRUE(service.ok());
  Caller api = service.caller();
  int port = service.metricsPort();
  ASSERT_GT(port, 0);
  // Scrapes go to a listener of their own and are not counted as requests. The exact total at the
  // end relies on that, as several scrapes come before it.
  Exposition fresh = scrape(port);
  EXPECT_EQ(requestsCounted(fresh), 0);
  EXPECT_EQ(fresh.value("vorly_http_request_duration_seconds_count"), 0);
  EXPECT_EQ(fresh.value("vorly_accounts"), 0);

  EXPECT_EQ(api.list("").status, 401);
  std::string token = api.newAccount("al@example.org");
  EXPECT_EQ(api.list(token).status, 200);
  EXPECT_EQ(api.add(token, "vimrc", "~/.vimrc", "set nu\n").status, 200);
  // The key here and the path in the next line both hold the word secret, so one search through
  // the label values covers both.
  EXPECT_EQ(api.fetch(token, "secret-key").status, 404);
  EXPECT_EQ(api.request("GET", "/nowhere/secret-path").status, 404);
  Answer refused;
  // The loop stops at the first 429, so exactly one refusal is counted. The limit of 20 ends the
  // test if the throttle never steps in.
  for (int attempt = 0; attempt < 20 && refused.status != 429; ++attempt) {
    refused = api.login("al@example.org", "wrong-password");
  }
  ASSERT_EQ(refused.status, 429);

  Exposition text = scrapeUntil(port, [](const Exposition& t) {
    return t.value("vorly_http_requests_total", series("POST", "/tokens", "429")) == 1;
  });
  const std::tuple<const char*, const char*, const char*, double> kCounted[] = {
      {"GET", "/files", "401", 1},   {"POST", "/accounts", "200", 1}, {"GET", "/files", "200", 1},
      {"POST", "/files", "200", 1},  {"GET", "/files/", "404", 1},    {"other", "other", "404", 1},
      {"POST", "/tokens", "429", 1},
  };
  for (const auto& [method, path, status, count] : kCounted) {
    SCOPED_TRACE(std::string(method) + " " + path + " " + status);
    EXPECT_EQ(text.value("vorly_http_requests_total", series(method, path, status)), count);
  }
  // Neither a key nor a path sent ever becomes a label.
  for (const Sample& sample : text.samples) {
    for (const auto& [name, value] : sample.labels) {
      EXPECT_EQ(value.find("secret"), std::string::npos) << sample.name;
    }
  }
  // How many logins get a 401 before the throttle steps in is not fixed here, so the number is
  // read from the metrics. The total is then the seven requests of the table plus these: with 5
  // wrong logins it would be 12.
  double wrongLogins = text.value("vorly_http_requests_total", series("POST", "/tokens", "401"));
  EXPECT_GE(wrongLogins, 1);
  EXPECT_EQ(text.value("vorly_throttle_refusals_total"), 1);
  EXPECT_EQ(text.value("vorly_http_request_duration_seconds_count"), requestsCounted(text));
  EXPECT_EQ(requestsCounted(text), 7 + wrongLogins);
  EXPECT_EQ(text.value("vorly_accounts"), 1);
  EXPECT_EQ(text.value("vorly_files"), 1);
  EXPECT_EQ(text.value("vorly_store_errors_total"), 0);
}

TEST(MetricsEndpointTest, OpenConnectionsAreCountedUntilTheyClose) {
  TempDir data;
  InProcessService service(withMetrics(data.path()));
  ASSERT_TRUE(service.ok());
  int port = service.metricsPort();
  auto connections = [](const Exposition& text) { return text.value("vorly_open_connections"); };
  {
    // Neither connection sends a request, as being open is enough to count. The block ends before
    // the wait for 0, so that both are closed by then.
    TlsConnection first(service.caller().port(), service.certificate());
    TlsConnection second(service.caller().port(), service.certificate());
    ASSERT_TRUE(first.ok() && second.ok());
    // The scrapes open connections too, yet the gauge must reach exactly 2, so those of the
    // metrics listener are not part of it.
    EXPECT_EQ(connections(scrapeUntil(port, [&](const Exposition& t) { return connections(t) == 2; })), 2);
  }
  EXPECT_EQ(connections(scrapeUntil(port, [&](const Exposition& t) { return connections(t) == 0; })), 0);
}

TEST(MetricsEndpointTest, TheWorkQueueAndItsRefusals) {
  // As in the transport's test of a full queue: the one worker is held, one
  // request waits, the next is refused.
  TempDir data;
  HeldWorkerService service(withMetrics(data.path()));
  ASSERT_TRUE(service.ok());
  Caller api = service.caller();
  int port = service.service().metricsPort();
  const std::string& token = service.token();
  ASSERT_TRUE(service.held());
  // This call blocks while the worker is held, so it needs its own thread. From here to the join
  // only EXPECT is used: a failing ASSERT would return with the thread still joinable, and
  // destroying such a std::thread ends the process.
  std::thread waiting([&] { api.list(token); });
  auto queued = [](const Exposition& text) { return text.value("vorly_work_queue_length"); };
  // The length of 1 proves that the thread's request is queued before the next is sent; otherwise
  // the next one could take the free place and wait there itself. The scrape is answered although
  // the one worker is held.
  EXPECT_EQ(queued(scrapeUntil(port, [&](const Exposition& t) { return queued(t) == 1; })), 1);
  EXPECT_EQ(api.list(token).status, 503);
  // The refusal is counted before its answer is written, the request after:
  // the client may read the answer before the request is counted.
  Exposition text = scrapeUntil(port, [](const Exposition& t) {
    return t.value("vorly_work_refusals_total") == 1 &&
           t.value("vorly_http_requests_total", series("GET", "/files", "503")) == 1;
  });
  EXPECT_EQ(text.value("vorly_work_refusals_total"), 1);
  EXPECT_EQ(text.value("vorly_http_requests_total", series("GET", "/files", "503")), 1);
  EXPECT_EQ(text.value("vorly_hashing_refusals_total"), 0);

  // The release must come before the join, which would otherwise wait for an answer that the held
  // worker cannot give.
  service.release();
  waiting.join();
  EXPECT_EQ(queued(scrapeUntil(port, [&](const Exposition& t) { return queued(t) == 0; })), 0);
}

TEST(MetricsListenerTest, AnswersOnlyGetMetricsAndCutsSilentClients) {
  TempDir data;
  server::Settings settings = withMetrics(data.path());
  // The short limit is for the silent client at the end, which has to be cut long before the 10
  // seconds that the test allows.
  settings.headTimeout = 400ms;
  InProcessService service(settings);
  ASSERT_TRUE(service.ok());
  int port = service.metricsPort();
  struct Case {
    std::string method, target;
    int status;
  };
  const Case cases[] = {
      {"GET", "/metrics", 200}, {"GET", "/metrics?name=x", 200}, {"GET", "/", 404},
      {"GET", "/healthz", 404}, {"POST", "/metrics", 405},        {"DELETE", "/metrics", 405},
  };
  // A query does not change which path is matched, and /healthz is not served on this port.
  // Refusals announce the close of the connection just as the good answer does.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Answer answer = askMetrics(port, c.method, c.target);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.header("Connection"), "close");
    if (c.status == 405) {
      EXPECT_EQ(answer.header("Allow"), "GET");
    }
  }
  TlsConnection silent = TlsConnection::plainTcp(port, 30s);
  ASSERT_TRUE(silent.ok());
  EXPECT_TRUE(silent.closedWithin(10s));
}

TEST(MetricsListenerTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  TempDir data;
  InProcessService service(withMetrics(data.path()));
  ASSERT_TRUE(service.ok());
  int port = service.metricsPort();
  // Keeps the connections open until the test ends. Dropped after each round, they would give
  // their places back and the cap would not be reached.
  std::vector<TlsConnection> held;
  for (std::size_t i = 0; i < server::kMetricsConnections; ++i) {
    held.push_back(TlsConnection::plainTcp(port, 30s));
    ASSERT_TRUE(held.back().ok());
  }
  TlsConnection beyond = TlsConnection::plainTcp(port, 30s);
  // The extra connection is still made and only then closed, so ok() holds and the cap shows in
  // the close that follows.
  ASSERT_TRUE(beyond.ok());
  EXPECT_TRUE(beyond.closedWithin(10s));
  // The held ones are still served.
  ASSERT_TRUE(held.front().send(requestBytes("GET", "/metrics")));
  EXPECT_EQ(held.front().readAnswer().status, 200);
}

TEST(HealthProcessTest, HealthChecksStayOutOfTheAccessLogAndMetricsAreAnnounced) {
  TempDir data;
  ServerProcess server({"--listen", "127.0.0.1:0", "--data", data.path(), "--metrics-listen", "0"});
  int port = server.waitUntilListening();
  ASSERT_GT(port, 0) << server.err;
  auto announced = server.waitForLine("metrics on http://127.0.0.1:");
  ASSERT_TRUE(announced) << server.out;
  int metricsPort = std::atoi(announced->substr(announced->rfind(':') + 1).c_str());
  EXPECT_EQ(announced->substr(announced->find_last_of('/')), "/metrics");
  Caller api(port, data.path() + "/tls/cert.pem");
  EXPECT_EQ(api.request("GET", "/healthz").status, 200);
  EXPECT_EQ(api.request("GET", "/healthz?probe=1").status, 200);
  EXPECT_EQ(api.list("").status, 401);
  // The two health checks are among the three requests counted: they stay out of the log, not out
  // of the metrics.
  scrapeUntil(metricsPort, [](const Exposition& t) { return requestsCounted(t) == 3; });
  ASSERT_TRUE(server.waitForLine("20"));
  server.signal(SIGTERM);
  // The output is searched only after the process has ended, so a late line cannot escape the
  // check.
  ASSERT_EQ(server.wait(), 0);
  std::string log = server.out.substr(server.out.find("listening on"));
  EXPECT_EQ(log.find("/healthz"), std::string::npos) << log;
  // This line has to be there, as an empty log would pass the check above without proving
  // anything.
  EXPECT_NE(log.find(" GET /files 401 "), std::string::npos) << log;
}

TEST(HealthProcessTest, WithoutTheSettingNoMetricsAreAnnounced) {
  TempDir data;
  ServerProcess server({"--listen", "127.0.0.1:0", "--data", data.path()});
  ASSERT_GT(server.waitUntilListening(), 0) << server.err;
  server.signal(SIGTERM);
  ASSERT_EQ(server.wait(), 0);
  EXPECT_EQ(server.out.find("metrics"), std::string::npos) << server.out;
}

TEST(HealthProcessTest, AMetricsAddressInUseIsReported) {
  testing_support::LoopbackPort taken(true);
  TempDir data;
  std::string address = "127.0.0.1:" + std::to_string(taken.port());
  ServerProcess server({"--listen", "127.0.0.1:0", "--data", data.path(), "--metrics-listen", address});
  // No signal is sent: the server has to give up by itself with status 1 and not run on without
  // its metrics.
  EXPECT_EQ(server.wait(), 1);
  EXPECT_NE(server.err.find("vorly-server: cannot listen for metrics on " + address), std::string::npos) << server.err;
}

// ---- The store's side ----

TEST(StoreHealthTest, CountsAndPingOfTheSqliteStore) {
  TempDir data;
  auto opened = server::openSqliteStore(data.path() + "/vorly.db");
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  server::Store& store = *opened.value();
  EXPECT_TRUE(store.ping().ok());
  ASSERT_EQ(store.createAccount("al@example.org", "al@example.org", "hash", "t1").value(), server::Outcome::done);
  ASSERT_EQ(store.createAccount("bo@example.org", "bo@example.org", "hash", "t2").value(), server::Outcome::done);
  auto al = store.accountByEmail("al@example.org").value()->id;
  ASSERT_EQ(server_testing::addFileFromText(store, al, "vimrc", "~/.vimrc", "x").value(),
            server::Outcome::done);
  auto counts = store.counts();
  ASSERT_TRUE(counts.ok()) << counts.error().text;
  EXPECT_EQ(counts.value().accounts, 2);
  EXPECT_EQ(counts.value().files, 1);

  // The store is still open when its file goes. On POSIX systems an open file lives on without its
  // name, so ping() has to notice the loss itself and name it in the error.
  std::filesystem::remove(data.path() + "/vorly.db");
  Status ping = store.ping();
  ASSERT_FALSE(ping.ok());
  EXPECT_NE(ping.error().text.find("moved or deleted"), std::string::npos) << ping.error().text;
}

}  // namespace
