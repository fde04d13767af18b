/*
 * Sorts a database URL into SQLite or PostgreSQL by its prefix, and makes a form of it that
 * messages can show. Parsing checks only the prefix and, for SQLite, that a path follows.
 * Redaction cuts a PostgreSQL URL at the first "?" and treats the two halves separately: the part
 * before it may hold "user:password@", the part after it named parameters.
 */
#include "server/store/database_url.hpp"

#include <string_view>

#include "platform/ascii.hpp"

namespace server {
namespace {

constexpr std::string_view kSqlite = "sqlite:";
constexpr std::string_view kPostgresSchemes[] = {"postgresql://", "postgres://"};
constexpr std::string_view kHidden = "***";

// A text shorter than the prefix is no match: substr stops at the text's end.
bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Gives the prefix that matched, or an empty view for none, which both callers test for.
std::string_view postgresScheme(std::string_view url) {
  for (std::string_view scheme : kPostgresSchemes) {
    if (startsWith(url, scheme)) return scheme;
  }
  return {};
}

// The user part ends at an "@" before any "/"; a ":" in it starts the
// password. The last "@" counts, so that a password with a stray "@" in it
// is hidden whole.
std::string redactUserPart(std::string_view rest) {
  // With "bob:p@x@host/db" the search covers "bob:p@x@host" and finds the second "@", so the
  // result is "bob:***@host/db". Without a "/" the whole text is searched.
  std::size_t end = rest.substr(0, rest.find('/')).rfind('@');
  if (end == std::string_view::npos) return std::string(rest);
  std::string_view user = rest.substr(0, end);
  std::size_t colon = user.find(':');
  // A user name alone holds no password and stays readable.
  if (colon == std::string_view::npos) return std::string(rest);
  return std::string(user.substr(0, colon + 1)) + std::string(kHidden) + std::string(rest.substr(end));
}

// A name with a percent escape might spell "password" in disguise.
bool namesPassword(std::string_view name) {
  std::string lower;
  for (char c : name) lower += asciiLower(c);
  // Looks for the word anywhere in the name, so "sslpassword" counts as well.
  return lower.find("password") != std::string::npos || lower.find('%') != std::string::npos;
}

// Parameters "name=value" joined by "&"; the values of password ones hidden.
std::string redactParameters(std::string_view query) {
  // Keeps order and separators: "user=bob&password=x" becomes "user=bob&password=***". A parameter
  // without "=" is copied as it is.
  std::string out;
  while (true) {
    std::size_t end = query.find('&');
    std::string_view parameter = query.substr(0, end);
    std::size_t equals = parameter.find('=');
    if (equals != std::string_view::npos && namesPassword(parameter.substr(0, equals))) {
      out += std::string(parameter.substr(0, equals + 1)) + std::string(kHidden);
    } else {
      out += parameter;
    }
    if (end == std::string_view::npos) return out;
    out += '&';
    query.remove_prefix(end + 1);
  }
}

}  // namespace

Result<DatabaseUrl> parseDatabaseUrl(const std::string& url, std::string_view option) {
  if (startsWith(url, kSqlite)) {
    std::string path = url.substr(kSqlite.size());
    if (path.empty())
      return Error{std::string(option) + " wants a file after sqlite:, as in sqlite:/var/lib/vorly/vorly.db"};
    // The location loses its prefix for SQLite but stays the whole URL for PostgreSQL.
    return DatabaseUrl{StoreKind::sqlite, path};
  }
  if (!postgresScheme(url).empty()) return DatabaseUrl{StoreKind::postgresql, url};
  return Error{std::string(option) + " wants sqlite:PATH or a postgresql:// (or postgres://) URL"};
}

std::string redactDatabaseUrl(const std::string& url) {
  if (startsWith(url, kSqlite)) return url;
  std::string_view scheme = postgresScheme(url);
  // Text of an unknown form could hold a password anywhere, so none of it is shown.
  if (scheme.empty()) return "(a connection string)";
  std::string_view rest = std::string_view(url).substr(scheme.size());
  std::size_t question = rest.find('?');
  std::string redacted = std::string(scheme) + redactUserPart(rest.substr(0, question));
  if (question == std::string_view::npos) return redacted;
  return redacted + "?" + redactParameters(rest.substr(question + 1));
}

}  // namespace server
