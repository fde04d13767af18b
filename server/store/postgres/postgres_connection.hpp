// A thin layer over libpq for the PostgreSQL store: one connection with
// statements run by name or by text, their rows, and a bounded pool that
// lends connections to one thread at a time. Parameters and results travel
// in libpq's binary format, so bytes (keys, paths, content) arrive as sent,
// with no escaping on the way.
//
// Nothing waits on the database without a deadline: connecting, each
// statement (the server's statement_timeout, and this side's own wait for
// the answer, for a server that no longer answers at all), a connection
// lost without a word (TCP keep-alives and tcp_user_timeout), and the wait
// for a connection of the pool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

// How long one statement may take, by default.
inline constexpr std::chrono::milliseconds kStatementTimeout{10000};
// For the work of an operator's command or of a start, not of a request:
// bringing the schema up to date, copying a whole store.
inline constexpr std::chrono::milliseconds kLongTimeout{3600 * 1000};

class Connection {
 public:
  // Connects with a libpq connection string or URL, giving up after
  // `timeout` (whole seconds, at least 2) unless it or PGCONNECT_TIMEOUT
  // says otherwise; each statement then gets `timeout` too (see
  // setTimeout). Errors never repeat the string, which may hold a password.
  static Result<std::unique_ptr<Connection>> open(const std::string& url,
                                                  std::chrono::milliseconds timeout = kStatementTimeout);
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
  // How long the server may work on each statement (its statement_timeout)
  // before it gives up; this side waits a little longer for its answer, and
  // past that gives the connection up as timedOut().
  Status setTimeout(std::chrono::milliseconds timeout);
  // Only this side's wait for each answer, until set again: shorter for a
  // health check.
  void limitWait(std::chrono::milliseconds wait) { timeout_ = wait; }
  // The connection to the server is gone; it cannot be used again.
  bool broken() const;
  // The server did not answer in time; the connection is broken, and a
  // fresh one would likely wait as long.
  bool timedOut() const { return timedOut_; }
  // Connected and outside any transaction: fit to lend again.
  bool reusable() const;

 private:
  Connection(pg_conn* connection, std::chrono::milliseconds timeout)
      : connection_(connection), timeout_(timeout) {}
  Result<Rows> take(pg_result* result, const std::string& doing);
  // The answer to what was just sent (`sent` is what libpq's send gave),
  // waited for until the deadline.
  Result<Rows> answer(int sent, const std::string& doing);
  // Whether the socket is ready for `events` before `deadline`.
  bool ready(short events, std::chrono::steady_clock::time_point deadline) const;

  pg_conn* connection_;
  std::chrono::milliseconds timeout_;
  bool timedOut_ = false;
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

  // `wait`: how long a call waits for a connection when all are lent, and
  // how long a new one may take to connect; `timeout`: each statement's.
  ConnectionPool(std::string url, std::size_t capacity, std::function<Status(Connection&)> setUp,
                 std::chrono::milliseconds wait, std::chrono::milliseconds timeout = kStatementTimeout);

  // A connection for this thread alone until the lease ends. Waits at most
  // the pool's wait (or `wait`, when shorter) for one to come free when all
  // are lent, or to connect.
  Result<Lease> acquire();
  Result<Lease> acquire(std::chrono::milliseconds wait);
  // An idle connection, at once, or none: for a caller that must never
  // wait (an event loop sending content) and tries again shortly.
  std::optional<Lease> acquireIdle();
  // Opens every connection the pool may hold now and keeps them, so that
  // it needs the database to accept a new one only after one broke.
  Status openAll();

 private:
  void giveBack(std::unique_ptr<Connection> connection);

  const std::string url_;
  const std::size_t capacity_;
  const std::function<Status(Connection&)> setUp_;
  const std::chrono::milliseconds wait_;
  const std::chrono::milliseconds timeout_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t lent_ = 0;
};

}  // namespace server::postgres
