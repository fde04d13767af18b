#include "server/store/postgres/postgres_attempts.hpp"

#include <algorithm>
#include <atomic>

#include "server/store/postgres/postgres_connection.hpp"
#include "server/store/postgres/postgres_migrations.hpp"
#include "server/store/postgres/postgres_statements.hpp"

namespace server {
namespace {

using postgres::bytes;
using postgres::Connection;
using postgres::integer;

// Few: each call is one short statement. Apart from the store's, so that a
// login's throttle check never waits behind uploads holding its connections.
constexpr std::size_t kConnections = 4;

// Every so many records, expired attempts of every subject are dropped, so
// that the table does not grow with every address that ever failed once.
constexpr std::uint64_t kSweepEvery = 1024;

// Ids count up across instances, so the largest ids are the newest attempts.
constexpr postgres::PreparedStatement kStatements[] = {
    // The attempt that must leave the window before one more is allowed:
    // the limit-th newest of those not yet expired.
    {"deciding_attempt",
     "SELECT at FROM throttle_attempts WHERE subject = $1 AND expires > $2 "
     "ORDER BY id DESC OFFSET $3 LIMIT 1"},
    // The new attempt is not seen by the DELETE (one snapshot), so it keeps
    // one fewer of the others: more than the limit need not be remembered.
    {"record_attempt",
     "WITH added AS (INSERT INTO throttle_attempts (subject, at, expires) VALUES ($1, $2, $3)) "
     "DELETE FROM throttle_attempts WHERE subject = $1 AND (expires <= $2 OR id IN "
     "(SELECT id FROM throttle_attempts WHERE subject = $1 ORDER BY id DESC OFFSET $4))"},
    // As record_attempt, giving the new attempt's id.
    {"take_attempt",
     "WITH added AS (INSERT INTO throttle_attempts (subject, at, expires) VALUES ($1, $2, $3) RETURNING id), "
     "trimmed AS (DELETE FROM throttle_attempts WHERE subject = $1 AND (expires <= $2 OR id IN "
     "(SELECT id FROM throttle_attempts WHERE subject = $1 ORDER BY id DESC OFFSET $4))) "
     "SELECT id FROM added"},
    // Until the transaction ends, no other take() of the subject, in any
    // instance, reads or writes its attempts.
    {"lock_subject", "SELECT pg_advisory_xact_lock(hashtextextended(encode($1, 'hex'), 0))"},
    {"give_back_attempt", "DELETE FROM throttle_attempts WHERE id = $1"},
    {"forget_attempts", "DELETE FROM throttle_attempts WHERE subject = $1"},
    {"sweep_attempts", "DELETE FROM throttle_attempts WHERE expires <= $1"},
};

}  // namespace

std::span<const postgres::PreparedStatement> postgres::attemptStatements() { return kStatements; }

namespace {

Status prepareStatements(Connection& connection) {
  return connection.prepare(kStatements);
}

std::int64_t nanoseconds(AttemptCounters::Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
}

std::int64_t nanoseconds(AttemptCounters::Clock::time_point time) {
  return nanoseconds(time.time_since_epoch());
}

class PostgresAttemptCounters : public AttemptCounters {
 public:
  PostgresAttemptCounters(const std::string& url, std::chrono::milliseconds timeout)
      : pool_(url, kConnections, prepareStatements, timeout, timeout) {}

  Result<Clock::duration> wait(const std::string& subject, const ThrottleRule& rule,
                               Clock::time_point now) override {
    return onConnection([&](Connection& connection) { return waitOn(connection, subject, rule, now); });
  }

  Status record(const std::string& subject, const ThrottleRule& rule, Clock::time_point now) override {
    std::int64_t at = nanoseconds(now);
    std::int64_t kept = rule.limit == 0 ? 0 : static_cast<std::int64_t>(rule.limit - 1);
    auto recorded = run("record_attempt",
                        {bytes(subject), integer(at), integer(at + nanoseconds(rule.window)), integer(kept)},
                        "record attempt");
    if (!recorded.ok()) return recorded.error();
    if (++recordsSinceSweep_ % kSweepEvery == 0) {
      auto swept = run("sweep_attempts", {integer(at)}, "drop expired attempts");
      if (!swept.ok()) return swept.error();
    }
    return Status::success();
  }

  Result<Taken> take(const Counts& counts, Clock::time_point now) override {
    return onConnection([&](Connection& connection) { return takeIn(connection, counts, now); });
  }

  Status giveBack(const Counts&, const std::vector<std::int64_t>& ids) override {
    for (std::int64_t id : ids) {
      auto given = run("give_back_attempt", {integer(id)}, "give back an attempt");
      if (!given.ok()) return given.error();
    }
    return Status::success();
  }

  Status forget(const std::string& subject) override {
    auto forgotten = run("forget_attempts", {bytes(subject)}, "forget attempts");
    if (!forgotten.ok()) return forgotten.error();
    return Status::success();
  }

  // All connections at the start: when the database later has no more to
  // give, logins and registrations still find theirs.
  Status connect() { return pool_.openAll(); }

 private:
  // take() in one transaction on `connection`, the subjects locked in one
  // order so that two takes never wait for each other in a circle.
  Result<Taken> takeIn(Connection& connection, const Counts& counts, Clock::time_point now) {
    if (auto err = connection.execute("BEGIN", "begin"); !err.ok()) return err.error();
    auto taken = checkAndRecord(connection, counts, now);
    Status ended = connection.execute(taken.ok() ? "COMMIT" : "ROLLBACK", "end the transaction");
    if (!taken.ok()) return taken;
    if (!ended.ok()) return ended.error();
    return taken;
  }

  Result<Taken> checkAndRecord(Connection& connection, const Counts& counts, Clock::time_point now) {
    std::vector<const Count*> ordered;
    for (const Count& count : counts) ordered.push_back(&count);
    std::sort(ordered.begin(), ordered.end(), [](const Count* a, const Count* b) { return a->subject < b->subject; });
    for (const Count* count : ordered) {
      auto locked = connection.run("lock_subject", {bytes(count->subject)}, "lock attempts");
      if (!locked.ok()) return locked.error();
    }
    Taken taken;
    for (const Count& count : counts) {
      auto wait = waitOn(connection, count.subject, count.rule, now);
      if (!wait.ok()) return wait.error();
      taken.wait = std::max(taken.wait, wait.value());
    }
    if (taken.wait > Clock::duration::zero()) return taken;
    std::int64_t at = nanoseconds(now);
    for (const Count& count : counts) {
      std::int64_t kept = count.rule.limit == 0 ? 0 : static_cast<std::int64_t>(count.rule.limit - 1);
      auto added = connection.run(
          "take_attempt", {bytes(count.subject), integer(at), integer(at + nanoseconds(count.rule.window)), integer(kept)},
          "record attempt");
      if (!added.ok()) return added.error();
      taken.ids.push_back(added.value().integer(0, 0));
    }
    return taken;
  }

  Result<Clock::duration> waitOn(Connection& connection, const std::string& subject, const ThrottleRule& rule,
                                 Clock::time_point now) {
    if (rule.limit == 0) return Clock::duration::zero();
    auto rows = connection.run(
        "deciding_attempt",
        {bytes(subject), integer(nanoseconds(now)), integer(static_cast<std::int64_t>(rule.limit - 1))},
        "read attempts");
    if (!rows.ok()) return rows.error();
    if (rows.value().count() == 0) return Clock::duration::zero();
    std::int64_t left = rows.value().integer(0, 0) + nanoseconds(rule.window) - nanoseconds(now);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(left));
  }

  // The work on a lent connection, tried once more on a fresh one when the
  // lent one was dead (a database restart).
  template <class Work>
  auto onConnection(const Work& work) -> decltype(work(std::declval<Connection&>())) {
    for (int attempt = 1;; ++attempt) {
      auto lease = pool_.acquire();
      if (!lease.ok()) return lease.error();
      auto done = work(*lease.value());
      // A server that did not answer in time would keep a fresh connection waiting as long.
      if (done.ok() || attempt == 2 || !lease.value()->broken() || lease.value()->timedOut()) return done;
    }
  }

  Result<postgres::Rows> run(const char* name, const std::vector<postgres::Param>& params,
                             const std::string& doing) {
    return onConnection([&](Connection& connection) { return connection.run(name, params, doing); });
  }

  postgres::ConnectionPool pool_;
  std::atomic<std::uint64_t> recordsSinceSweep_{0};
};

}  // namespace

Result<std::unique_ptr<AttemptCounters>> openPostgresAttemptCounters(const std::string& url,
                                                                     std::chrono::milliseconds timeout) {
  auto connection = Connection::open(url, postgres::kLongTimeout);
  if (!connection.ok()) return connection.error();
  if (auto err = postgres::migrate(*connection.value(), postgres::storeMigrations()); !err.ok())
    return err.error();
  auto counters = std::make_unique<PostgresAttemptCounters>(url, timeout);
  if (auto err = counters->connect(); !err.ok()) return err.error();
  return std::unique_ptr<AttemptCounters>(std::move(counters));
}

}  // namespace server
