/*
 * Sends SQL through libpq's asynchronous calls, waits for the answers with poll(), and shares the
 * connections through a counting pool. Every statement follows one path: a PQsend call queues it,
 * answer() flushes it and collects results until the deadline, and take() turns the last result
 * into Rows or an Error, recording the SQLSTATE in failedState_. A missed deadline sets timedOut_
 * for good, which makes broken() true and reusable() false. The pool reads reusable() when a Lease
 * ends, to keep the connection or close it. The mutex guards idle_ and lent_, and is never held
 * while connecting or closing.
 */
#include "server/store/postgres/postgres_connection.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <poll.h>

#include <libpq-fe.h>

namespace server::postgres {
namespace {

using Clock = std::chrono::steady_clock;

// This side waits this much longer than the server's statement_timeout, so
// that a server that still works gives up first, with an answer that leaves
// the connection fit for use.
constexpr std::chrono::milliseconds kAnswerMargin{1000};

// Keep-alives find a connection whose server went away without a word (a
// machine gone, a cable cut) within seconds of silence.
constexpr const char* kKeepalivesIdleSeconds = "10";
// With an idle time of 10 s and 3 probes 5 s apart, a silent server is given up after about 10 + 3
// * 5 = 25 s.
constexpr const char* kKeepalivesIntervalSeconds = "5";
constexpr const char* kKeepalivesCount = "3";

// libpq's messages end in a line feed and may run over several lines.
std::string oneLine(const char* message) {
  std::string text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  std::string line;
  for (char c : text) {
    if (c == '\t') continue;  // libpq indents its continuation lines
    line += c == '\n' ? ' ' : c;
  }
  return line;
}

// Reads network byte order, so the bytes 01 02 give 1 * 256 + 2 = 258. The cast to unsigned char
// keeps a byte of 0x80 or more from sign-extending over the bits already read.
std::uint64_t bigEndian(const char* data, int size) {
  std::uint64_t value = 0;
  for (int i = 0; i < size; ++i) value = (value << 8) | static_cast<unsigned char>(data[i]);
  return value;
}

}  // namespace

Param bytes(std::string_view value) { return Param{std::string(value), true}; }
Param text(std::string_view value) { return Param{std::string(value), false}; }
Param integer(std::int64_t value) { return Param{std::to_string(value), false}; }
// SQL's NULL differs from an empty value: the flag makes ParamArrays pass a null pointer, where an
// empty string still passes a real one.
Param null() { return Param{{}, false, true}; }

// Takes ownership of the result, which may be null: PQclear accepts null, and a moved-from Rows
// relies on that too.
Rows::Rows(pg_result* result) : result_(result) {}
Rows::~Rows() { PQclear(result_); }
Rows::Rows(Rows&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    PQclear(result_);
    result_ = other.result_;
    other.result_ = nullptr;
  }
  return *this;
}

int Rows::count() const { return PQntuples(result_); }

bool Rows::isNull(int row, int column) const { return PQgetisnull(result_, row, column) != 0; }

// Points into the result's own memory, so the view is valid only while this Rows lives and is not
// assigned over. A NULL column gives an empty view; isNull tells the two apart.
std::string_view Rows::view(int row, int column) const {
  return std::string_view(PQgetvalue(result_, row, column),
                          static_cast<std::size_t>(PQgetlength(result_, row, column)));
}

std::string Rows::bytes(int row, int column) const { return std::string(view(row, column)); }

// Takes the width from the column's length. A smallint -2 arrives as FF FE, read as 65534; bit 15
// is set, so the bits from 16 up are filled and the result is -2. Eight bytes need no filling, and
// a shift by 64 would be undefined. A NULL column has length 0 and gives 0.
std::int64_t Rows::integer(int row, int column) const {
  int size = PQgetlength(result_, row, column);
  std::uint64_t raw = bigEndian(PQgetvalue(result_, row, column), size);
  // Sign-extend the narrower integer types.
  if (size < 8 && size > 0 && (raw >> (size * 8 - 1)) & 1) raw |= ~std::uint64_t{0} << (size * 8);
  return static_cast<std::int64_t>(raw);
}

std::int64_t Rows::changed() const {
  const char* touched = PQcmdTuples(result_);
  // PQcmdTuples gives an empty string for commands that count no rows, and stoll would throw on
  // that.
  return touched && *touched ? std::stoll(touched) : 0;
}

Result<std::unique_ptr<Connection>> Connection::open(const std::string& url, std::chrono::milliseconds timeout) {
  // Defaults that the URL and libpq's own environment variables override: a
  // database that does not answer fails the connection within the timeout,
  // a TCP connection whose server went silent is given up (keep-alives when
  // idle, tcp_user_timeout for data sent and not acknowledged), and the
  // server's views of its sessions name this program.
  auto seconds = std::max<long long>(2, (timeout.count() + 999) / 1000);  // libpq's least
  // Rounded up to whole seconds: 2500 ms gives 3, and 500 ms gives the least, 2. Both strings must
  // outlive PQconnectdbParams, since `values` holds only pointers into them.
  std::string connectTimeout = std::to_string(seconds);
  std::string userTimeout = std::to_string(timeout.count());
  std::vector<const char*> keywords, values;
  // A keyword passed here would win over libpq's environment variable, so it is left out when the
  // variable is set.
  if (!std::getenv("PGCONNECT_TIMEOUT")) {
    keywords.push_back("connect_timeout");
    values.push_back(connectTimeout.c_str());
  }
  if (!std::getenv("PGAPPNAME")) {
    keywords.push_back("application_name");
    values.push_back("vorly-server");
  }
  const std::pair<const char*, const char*> tcp[] = {{"keepalives", "1"},
                                                     {"keepalives_idle", kKeepalivesIdleSeconds},
                                                     {"keepalives_interval", kKeepalivesIntervalSeconds},
                                                     {"keepalives_count", kKeepalivesCount},
                                                     {"tcp_user_timeout", userTimeout.c_str()}};
  for (const auto& [keyword, value] : tcp) {
    keywords.push_back(keyword);
    values.push_back(value);
  }
  // The order matters: libpq expands this entry as a connection string (the final argument 1) and
  // lets later settings replace earlier ones, so what the URL sets beats the defaults above.
  keywords.push_back("dbname");
  values.push_back(url.c_str());
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  pg_conn* connection = PQconnectdbParams(keywords.data(), values.data(), 1);
  if (!connection) return Error{"database: cannot connect: out of memory"};
  if (PQstatus(connection) != CONNECTION_OK) {
    // The message belongs to the connection, so it is copied before PQfinish frees it.
    Error error{"database: cannot connect: " + oneLine(PQerrorMessage(connection))};
    PQfinish(connection);
    return error;
  }
  // Notices ("already exists, skipping") are no problem of anyone's.
  PQsetNoticeProcessor(
      connection, [](void*, const char*) {}, nullptr);
  // Sending never blocks either: answer() waits, with a deadline.
  if (PQsetnonblocking(connection, 1) != 0) {
    PQfinish(connection);
    return Error{"database: cannot connect: the connection cannot be made non-blocking"};
  }
  // From here the Connection owns the handle, and its destructor closes it if setTimeout fails.
  std::unique_ptr<Connection> opened(new Connection(connection, timeout));
  if (auto err = opened->setTimeout(timeout); !err.ok()) return err.error();
  return opened;
}

Status Connection::setTimeout(std::chrono::milliseconds timeout) {
  // Set before the statement is sent, so the wait for the SET itself already follows the new
  // limit.
  timeout_ = timeout;
  std::string set = "SET statement_timeout = " + std::to_string(timeout.count());
  return execute(set, "set the statement time-out");
}

Connection::~Connection() { PQfinish(connection_); }

// timedOut_ is checked apart from libpq's status, which can still read OK after this side stopped
// waiting.
bool Connection::broken() const { return timedOut_ || PQstatus(connection_) != CONNECTION_OK; }

// PQTRANS_IDLE rules out an open transaction, a failed one and a command still in progress, so the
// next borrower does not inherit any of them.
bool Connection::reusable() const { return !broken() && PQtransactionStatus(connection_) == PQTRANS_IDLE; }

// Owns `result` from the first line, so it is freed on each path. Success clears failedState_, so
// a caller must read the state before it runs another statement, even a ROLLBACK. A null result
// means that the server gave no answer, and the reason then comes from the connection.
Result<Rows> Connection::take(pg_result* result, const std::string& doing) {
  Rows rows(result);
  ExecStatusType status = PQresultStatus(result);
  if (result && (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)) {
    failedState_.clear();
    return rows;
  }
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  failedState_ = state ? state : "";
  std::string reason = result ? oneLine(PQresultErrorMessage(result)) : "";
  if (reason.empty()) reason = oneLine(PQerrorMessage(connection_));
  return Error{"database: " + doing + ": " + reason};
}

// True means only that libpq should be called again: a socket error or hang-up counts as ready
// too. An interrupted poll goes round again with the time left worked out afresh, so signals do
// not extend the deadline.
bool Connection::ready(short events, Clock::time_point deadline) const {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd socket{PQsocket(connection_), events, 0};
    // Sliced to 60 s at most, which also keeps the cast to int in range for long timeouts.
    int found = ::poll(&socket, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
    if (found > 0) return true;
    if (found < 0 && errno != EINTR) return true;  // libpq's next call tells what is wrong
  }
}

Result<Rows> Connection::answer(int sent, const std::string& doing) {
  // Nothing was queued, or an earlier answer is still owed; after a time-out, reading on could
  // take that late answer for this statement's.
  if (sent != 1 || timedOut_) return take(nullptr, doing);
  // One deadline covers sending and all the results: a timeout of 10000 ms gives 11 s in total.
  auto deadline = Clock::now() + timeout_ + kAnswerMargin;
  auto gaveUp = [&]() -> Result<Rows> {
    // Its answer may still come; the connection cannot be used again.
    timedOut_ = true;
    failedState_.clear();
    return Error{"database: " + doing + ": no answer within " + std::to_string(timeout_.count() / 1000) +
                 " s"};
  };
  int flushed;
  // PQflush gives 1 while data is left to send, 0 when all is sent and -1 on failure. Unless it
  // ends at 0, the wait below is skipped and PQgetResult reports the error.
  while ((flushed = PQflush(connection_)) == 1) {
    if (!ready(POLLIN | POLLOUT, deadline)) return gaveUp();
    // What the server sends meanwhile must be taken, or it may stop reading.
    if (PQconsumeInput(connection_) == 0) break;
  }
  pg_result* last = nullptr;
  for (;;) {
    // PQgetResult blocks while libpq is busy, with no deadline, so it is called only once a result
    // is complete or the connection has failed.
    while (flushed == 0 && PQisBusy(connection_)) {
      if (!ready(POLLIN, deadline)) {
        PQclear(last);
        return gaveUp();
      }
      if (PQconsumeInput(connection_) == 0) break;  // PQgetResult says why
    }
    pg_result* next = PQgetResult(connection_);
    // Null marks the end of the command. libpq accepts no new command before that, which is why
    // the loop reads on after the first result.
    if (!next) break;
    // Of several statements, the last answer; one that failed ends the run.
    PQclear(last);
    last = next;
    if (PQstatus(connection_) != CONNECTION_OK) break;
  }
  return take(last, doing);
}

Status Connection::execute(std::string_view sql, const std::string& doing) {
  auto done = answer(PQsendQuery(connection_, std::string(sql).c_str()), doing);
  if (!done.ok()) return done.error();
  return Status::success();
}

Status Connection::prepare(const char* name, const char* sql) {
  std::string doing = std::string("prepare ") + name;
  // No parameter types are given, so the server infers them from the SQL; a statement needs a cast
  // such as $6::bytea where the context does not settle one.
  auto done = answer(PQsendPrepare(connection_, name, sql, 0, nullptr), doing);
  if (!done.ok()) return done.error();
  return Status::success();
}

Status Connection::prepare(std::span<const PreparedStatement> statements) {
  for (const PreparedStatement& statement : statements) {
    if (auto err = prepare(statement.name, statement.sql); !err.ok()) return err;
  }
  return Status::success();
}

namespace {

// Parallel arrays in the shape libpq wants. They borrow the parameters' memory, so the vector must
// outlive the send call; libpq copies the values while queueing.
struct ParamArrays {
  explicit ParamArrays(const std::vector<Param>& params) {
    for (const Param& param : params) {
      values.push_back(param.null ? nullptr : param.value.data());
      lengths.push_back(static_cast<int>(param.value.size()));
      formats.push_back(param.binary ? 1 : 0);
    }
  }
  int count() const { return static_cast<int>(values.size()); }
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
};

// Rows::integer decodes binary integers, so results asked for as text would be misread.
constexpr int kBinaryResults = 1;

}  // namespace

Result<Rows> Connection::run(const char* name, const std::vector<Param>& params, const std::string& doing) {
  ParamArrays arrays(params);
  return answer(PQsendQueryPrepared(connection_, name, arrays.count(), arrays.values.data(),
                                    arrays.lengths.data(), arrays.formats.data(), kBinaryResults),
                doing);
}

Result<Rows> Connection::query(const char* sql, const std::vector<Param>& params, const std::string& doing) {
  ParamArrays arrays(params);
  return answer(PQsendQueryParams(connection_, sql, arrays.count(), nullptr, arrays.values.data(),
                                  arrays.lengths.data(), arrays.formats.data(), kBinaryResults),
                doing);
}

ConnectionPool::Lease::~Lease() {
  // A moved-from lease holds no connection and gives nothing back, so each loan is returned once.
  if (connection_) pool_->giveBack(std::move(connection_));
}

ConnectionPool::ConnectionPool(std::string url, std::size_t capacity,
                               std::function<Status(Connection&)> setUp, std::chrono::milliseconds wait,
                               std::chrono::milliseconds timeout)
    : url_(std::move(url)), capacity_(capacity), setUp_(std::move(setUp)), wait_(wait), timeout_(timeout) {}

Result<ConnectionPool::Lease> ConnectionPool::acquire() { return acquire(wait_); }

// Does not open a connection even when the pool has room, since connecting would block; an empty
// result can therefore mean that none has been opened yet.
std::optional<ConnectionPool::Lease> ConnectionPool::acquireIdle() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (idle_.empty()) return std::nullopt;
  ++lent_;
  std::unique_ptr<Connection> connection = std::move(idle_.back());
  idle_.pop_back();
  return Lease(*this, std::move(connection));
}

Result<ConnectionPool::Lease> ConnectionPool::acquire(std::chrono::milliseconds wait) {
  wait = std::min(wait, wait_);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // With a capacity of 4, three lent and none idle, the call goes on and opens the fourth; with
    // four lent, it waits for giveBack or for a failed opening to free a place.
    bool free = freed_.wait_for(lock, wait, [&] { return !idle_.empty() || lent_ < capacity_; });
    if (!free) {
      return Error{"database: all " + std::to_string(capacity_) + " connections stayed busy for " +
                   std::to_string(wait.count()) + " ms"};
    }
    ++lent_;
    // An idle connection is preferred, and one is opened only when none is idle, so lent and idle
    // together stay within the capacity. It comes as its last holder left it: timeouts are not
    // reset here.
    if (!idle_.empty()) {
      std::unique_ptr<Connection> connection = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(connection));
    }
  }
  // Connecting takes a while: not under the lock, but counted as lent so
  // that the pool never holds more than its capacity.
  auto opened = Connection::open(url_, std::min(wait, timeout_));
  // A short wait was also applied as the statement timeout by open(). With a wait of 3000 ms and a
  // timeout of 10000 ms, connecting gets 3 s, and setUp_ and later statements get 10 s.
  if (opened.ok() && wait < timeout_) {
    if (auto err = opened.value()->setTimeout(timeout_); !err.ok()) opened = Result<std::unique_ptr<Connection>>(err.error());
  }
  Status ready = opened.ok() ? setUp_(*opened.value()) : Status(opened.error());
  // No Lease exists yet to return the place, so it is given up here; without this, each failed
  // attempt would shrink the pool for good.
  if (!ready.ok()) {
    std::lock_guard<std::mutex> lock(mutex_);
    --lent_;
    freed_.notify_one();
    return ready.error();
  }
  return Lease(*this, std::move(opened.value()));
}

Status ConnectionPool::openAll() {
  // All leases are held until the end: one released early would become idle, and the next acquire
  // would return it instead of opening another. On failure, those already opened go to the idle
  // list.
  std::vector<Lease> leases;
  leases.reserve(capacity_);
  while (leases.size() < capacity_) {
    auto lease = acquire();
    if (!lease.ok()) return lease.error();
    leases.push_back(std::move(lease.value()));
  }
  return Status::success();
}

// Closing a connection that is still inside a transaction makes the server roll it back. Either
// way one place comes free, as an idle connection or as room to open one, so waking a single
// waiter is enough.
void ConnectionPool::giveBack(std::unique_ptr<Connection> connection) {
  bool reusable = connection->reusable();
  if (!reusable) connection.reset();  // closed outside the lock
  std::lock_guard<std::mutex> lock(mutex_);
  --lent_;
  if (reusable) idle_.push_back(std::move(connection));
  freed_.notify_one();
}

}  // namespace server::postgres
