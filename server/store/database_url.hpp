// The --database setting's URL: which store it names, and how a message may
// show it. A PostgreSQL URL may hold a password, which no message repeats.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace server {

enum class StoreKind { sqlite, postgresql };

struct DatabaseUrl {
  StoreKind kind = StoreKind::sqlite;
  // The SQLite database's path, or the whole PostgreSQL URL for libpq.
  std::string location;
};

// "sqlite:PATH", or a "postgresql://" or "postgres://" URL in libpq's
// syntax. The error names `option`, the setting it came from, and never
// repeats the text.
Result<DatabaseUrl> parseDatabaseUrl(const std::string& url, std::string_view option = "--database");

// The URL with every password in it (after "user:" and in parameters whose
// name holds "password") written "***". Anything that is not one of the
// URLs above is shown only as "(a connection string)".
std::string redactDatabaseUrl(const std::string& url);

}  // namespace server
