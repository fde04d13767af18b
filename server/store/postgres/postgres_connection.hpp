// A thin layer over libpq for the PostgreSQL store: one connection with
// statements run by name or by text, their rows, and a bounded pool that
// lends connections to one thread at a time. Parameters and results travel
// in libpq's binary format, so bytes (keys, paths, content) arrive as sent,
// with no escaping on the way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

struct pg_conn;
struct pg_result;

namespace server::postgres {

// One statement parameter: raw bytes for a bytea column, the text form of
// any other value (an integer as decimal digits), or SQL's NULL.
struct Param {
  std::string value;
  bool binary = false;
  bool null = false;
};

Param bytes(std::string_view value);
Param text(std::string_view value);
Param integer(std::int64_t value);
Param null();

// The rows of a statement that succeeded, read in binary format.
class Rows {
 public:
  explicit Rows(pg_result* result);
  ~Rows();
  Rows(Rows&& other) noexcept;
  Rows& operator=(Rows&& other) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  int count() const;
  bool isNull(int row, int column) const;
  std::string bytes(int row, int column) const;
  std::string_view view(int row, int column) const;
  // A smallint, integer or bigint column.
  std::int64_t integer(int row, int column) const;
  // How many rows an INSERT, UPDATE or DELETE touched.
  std::int64_t changed() const;

 private:
  pg_result* result_;
};

// SQLSTATE codes that the store acts on.
inline constexpr std::string_view kUniqueViolation = "23505";
inline constexpr std::string_view kSerializationFailure = "40001";
inline constexpr std::string_view kDeadlockDetected = "40P01";
inline constexpr std::string_view kDiskFull = "53100";

// A statement that a connection prepares under its name, once, to run it
// as often as it needs.
struct PreparedStatement {
  const char* name;
  const char* sql;
};

class Connection {
 public:
  // Connects with a libpq connection string or URL, giving up after 10
  // seconds unless it or PGCONNECT_TIMEOUT says otherwise. Errors never
  // repeat the string, which may hold a password.
  static Result<std::unique_ptr<Connection>> open(const std::string& url);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Statements without parameters, one or several separated by ";".
  Status execute(std::string_view sql, const std::string& doing);
  Status prepare(const char* name, const char* sql);
  // Prepares each one in turn; the first failure stops it.
  Status prepare(std::span<const PreparedStatement> statements);
  // Runs a statement prepared under `name`.
  Result<Rows> run(const char* name, const std::vector<Param>& params, const std::string& doing);
  // Runs a statement given as text, with parameters.
  Result<Rows> query(const char* sql, const std::vector<Param>& params, const std::string& doing);

  // The SQLSTATE of the last statement that failed here ("" when the
  // failure was not the server's answer).
  const std::string& failedState() const { return failedState_; }
  // The connection to the server is gone; it cannot be used again.
  bool broken() const;
  // Connected and outside any transaction: fit to lend again.
  bool reusable() const;

 private:
  explicit Connection(pg_conn* connection) : connection_(connection) {}
  Result<Rows> take(pg_result* result, const std::string& doing);

  pg_conn* connection_;
  std::string failedState_;
};

// At most `capacity` connections to one database, opened when needed and
// kept for reuse. `setUp` runs on each new connection (to prepare its
// statements). A connection given back broken, or still inside a
// transaction, is closed, not reused.
class ConnectionPool {
 public:
  class Lease {
   public:
    Lease(ConnectionPool& pool, std::unique_ptr<Connection> connection)
        : pool_(&pool), connection_(std::move(connection)) {}
    ~Lease();
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Connection& operator*() const { return *connection_; }
    Connection* operator->() const { return connection_.get(); }

   private:
    ConnectionPool* pool_;
    std::unique_ptr<Connection> connection_;
  };

  ConnectionPool(std::string url, std::size_t capacity, std::function<Status(Connection&)> setUp,
                 std::chrono::milliseconds wait);

  // A connection for this thread alone until the lease ends. Waits at most
  // the pool's wait for one to come free when all are lent.
  Result<Lease> acquire();

 private:
  void giveBack(std::unique_ptr<Connection> connection);

  const std::string url_;
  const std::size_t capacity_;
  const std::function<Status(Connection&)> setUp_;
  const std::chrono::milliseconds wait_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t lent_ = 0;
};

}  // namespace server::postgres
