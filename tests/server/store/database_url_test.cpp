// The --database setting: which store a URL names, and that no message
// shows a password that a URL holds.
#include <gtest/gtest.h>

#include "server/layer_settings.hpp"
#include "server/store/database_url.hpp"
#include "server/store/open_store.hpp"

namespace {

using server::parseDatabaseUrl;
using server::redactDatabaseUrl;
using server::StoreKind;

TEST(DatabaseUrlTest, NamesTheStoreAndWhereItIs) {
  struct Case {
    std::string url;
    StoreKind kind;
    std::string location;
  };
  const Case cases[] = {
      {"sqlite:/var/lib/vorly/vorly.db", StoreKind::sqlite, "/var/lib/vorly/vorly.db"},
      {"sqlite:relative.db", StoreKind::sqlite, "relative.db"},
      {"postgresql://db.example.org/vorly", StoreKind::postgresql, "postgresql://db.example.org/vorly"},
      {"postgres:///vorly?host=/run/postgresql", StoreKind::postgresql,
       "postgres:///vorly?host=/run/postgresql"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = parseDatabaseUrl(c.url);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text;
    EXPECT_EQ(parsed.value().kind, c.kind);
    EXPECT_EQ(parsed.value().location, c.location);
  }
}

TEST(DatabaseUrlTest, OtherTextsAreRefusedWithoutRepeatingThem) {
  const std::string kWants = "--database wants sqlite:PATH or a postgresql:// (or postgres://) URL";
  const std::pair<std::string, std::string> cases[] = {
      {"sqlite:", "--database wants a file after sqlite:, as in sqlite:/var/lib/vorly/vorly.db"},
      {"postgresq://al:secret@db/vorly", kWants},
      {"host=db password=secret", kWants},
      {"/var/lib/vorly/vorly.db", kWants},
      {"", kWants},
  };
  for (const auto& [url, error] : cases) {
    SCOPED_TRACE(url);
    auto parsed = parseDatabaseUrl(url);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().text, error);
  }
}

TEST(DatabaseUrlTest, RedactionHidesEveryPassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"sqlite:/var/lib/vorly/vorly.db", "sqlite:/var/lib/vorly/vorly.db"},
      {"postgresql://db.example.org/vorly", "postgresql://db.example.org/vorly"},
      {"postgresql://al@db/vorly", "postgresql://al@db/vorly"},
      {"postgresql://al:secret@db:5432/vorly", "postgresql://al:***@db:5432/vorly"},
      {"postgres://al:se@cret@db/vorly", "postgres://al:***@db/vorly"},
      {"postgresql://al:secret@db", "postgresql://al:***@db"},
      {"postgresql:///vorly?host=/run/pg&password=secret&sslmode=require",
       "postgresql:///vorly?host=/run/pg&password=***&sslmode=require"},
      {"postgresql://db/vorly?PassWord=secret", "postgresql://db/vorly?PassWord=***"},
      {"postgresql://db/vorly?sslpassword=secret", "postgresql://db/vorly?sslpassword=***"},
      {"postgresql://db/vorly?pass%77ord=secret", "postgresql://db/vorly?pass%77ord=***"},
      {"postgresql://al:secret@db/vorly?password=other", "postgresql://al:***@db/vorly?password=***"},
      {"host=db password=secret", "(a connection string)"},
  };
  for (const auto& [url, shown] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(redactDatabaseUrl(url), shown);
  }
}

TEST(DatabaseUrlTest, AFailedConnectionSaysWhereButNotThePassword) {
  // Port 1 of loopback: nothing listens there, so the connection is refused at once.
  auto opened = server::openStore("postgresql://al:secret@127.0.0.1:1/vorly?connect_timeout=5");
  ASSERT_FALSE(opened.ok());
  const std::string& text = opened.error().text;
  EXPECT_EQ(
      text.rfind("database postgresql://al:***@127.0.0.1:1/vorly?connect_timeout=5: cannot connect: ", 0), 0u)
      << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

TEST(DatabaseUrlTest, WithoutTheSettingTheDatabaseIsInTheDataFolder) {
  server::Settings settings;
  settings.dataDir = "/srv/vorly";
  EXPECT_EQ(server::databaseUrl(server::storeSettingsOf(settings)), "sqlite:/srv/vorly/vorly.db");
  settings.database = "postgresql://db/vorly";
  EXPECT_EQ(server::databaseUrl(server::storeSettingsOf(settings)), "postgresql://db/vorly");
}

}  // namespace
