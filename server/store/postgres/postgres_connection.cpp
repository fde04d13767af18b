#include "server/store/postgres/postgres_connection.hpp"

#include <cstdlib>

#include <libpq-fe.h>

namespace server::postgres {
namespace {

constexpr const char* kConnectTimeoutSeconds = "10";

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

std::uint64_t bigEndian(const char* data, int size) {
  std::uint64_t value = 0;
  for (int i = 0; i < size; ++i) value = (value << 8) | static_cast<unsigned char>(data[i]);
  return value;
}

}  // namespace

Param bytes(std::string_view value) { return Param{std::string(value), true}; }
Param text(std::string_view value) { return Param{std::string(value), false}; }
Param integer(std::int64_t value) { return Param{std::to_string(value), false}; }
Param null() { return Param{{}, false, true}; }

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

std::string_view Rows::view(int row, int column) const {
  return std::string_view(PQgetvalue(result_, row, column),
                          static_cast<std::size_t>(PQgetlength(result_, row, column)));
}

std::string Rows::bytes(int row, int column) const { return std::string(view(row, column)); }

std::int64_t Rows::integer(int row, int column) const {
  int size = PQgetlength(result_, row, column);
  std::uint64_t raw = bigEndian(PQgetvalue(result_, row, column), size);
  // Sign-extend the narrower integer types.
  if (size < 8 && size > 0 && (raw >> (size * 8 - 1)) & 1) raw |= ~std::uint64_t{0} << (size * 8);
  return static_cast<std::int64_t>(raw);
}

std::int64_t Rows::changed() const {
  const char* touched = PQcmdTuples(result_);
  return touched && *touched ? std::stoll(touched) : 0;
}

Result<std::unique_ptr<Connection>> Connection::open(const std::string& url) {
  // Defaults that the URL and libpq's own environment variables override: a
  // database that does not answer fails the connection within seconds, and
  // the server's views of its sessions name this program.
  std::vector<const char*> keywords, values;
  if (!std::getenv("PGCONNECT_TIMEOUT")) {
    keywords.push_back("connect_timeout");
    values.push_back(kConnectTimeoutSeconds);
  }
  if (!std::getenv("PGAPPNAME")) {
    keywords.push_back("application_name");
    values.push_back("vorly-server");
  }
  keywords.push_back("dbname");
  values.push_back(url.c_str());
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  pg_conn* connection = PQconnectdbParams(keywords.data(), values.data(), 1);
  if (!connection) return Error{"database: cannot connect: out of memory"};
  if (PQstatus(connection) != CONNECTION_OK) {
    Error error{"database: cannot connect: " + oneLine(PQerrorMessage(connection))};
    PQfinish(connection);
    return error;
  }
  // Notices ("already exists, skipping") are no problem of anyone's.
  PQsetNoticeProcessor(
      connection, [](void*, const char*) {}, nullptr);
  return std::unique_ptr<Connection>(new Connection(connection));
}

Connection::~Connection() { PQfinish(connection_); }

bool Connection::broken() const { return PQstatus(connection_) != CONNECTION_OK; }

bool Connection::reusable() const { return !broken() && PQtransactionStatus(connection_) == PQTRANS_IDLE; }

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

Status Connection::execute(std::string_view sql, const std::string& doing) {
  auto done = take(PQexec(connection_, std::string(sql).c_str()), doing);
  if (!done.ok()) return done.error();
  return Status::success();
}

Status Connection::prepare(const char* name, const char* sql) {
  auto done = take(PQprepare(connection_, name, sql, 0, nullptr), std::string("prepare ") + name);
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

constexpr int kBinaryResults = 1;

}  // namespace

Result<Rows> Connection::run(const char* name, const std::vector<Param>& params, const std::string& doing) {
  ParamArrays arrays(params);
  return take(PQexecPrepared(connection_, name, arrays.count(), arrays.values.data(), arrays.lengths.data(),
                             arrays.formats.data(), kBinaryResults),
              doing);
}

Result<Rows> Connection::query(const char* sql, const std::vector<Param>& params, const std::string& doing) {
  ParamArrays arrays(params);
  return take(PQexecParams(connection_, sql, arrays.count(), nullptr, arrays.values.data(),
                           arrays.lengths.data(), arrays.formats.data(), kBinaryResults),
              doing);
}

ConnectionPool::Lease::~Lease() {
  if (connection_) pool_->giveBack(std::move(connection_));
}

ConnectionPool::ConnectionPool(std::string url, std::size_t capacity,
                               std::function<Status(Connection&)> setUp, std::chrono::milliseconds wait)
    : url_(std::move(url)), capacity_(capacity), setUp_(std::move(setUp)), wait_(wait) {}

Result<ConnectionPool::Lease> ConnectionPool::acquire() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    bool free = freed_.wait_for(lock, wait_, [&] { return !idle_.empty() || lent_ < capacity_; });
    if (!free) {
      return Error{"database: all " + std::to_string(capacity_) + " connections stayed busy for " +
                   std::to_string(wait_.count()) + " ms"};
    }
    ++lent_;
    if (!idle_.empty()) {
      std::unique_ptr<Connection> connection = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(connection));
    }
  }
  // Connecting takes a while: not under the lock, but counted as lent so
  // that the pool never holds more than its capacity.
  auto opened = Connection::open(url_);
  Status ready = opened.ok() ? setUp_(*opened.value()) : Status(opened.error());
  if (!ready.ok()) {
    std::lock_guard<std::mutex> lock(mutex_);
    --lent_;
    freed_.notify_one();
    return ready.error();
  }
  return Lease(*this, std::move(opened.value()));
}

void ConnectionPool::giveBack(std::unique_ptr<Connection> connection) {
  bool reusable = connection->reusable();
  if (!reusable) connection.reset();  // closed outside the lock
  std::lock_guard<std::mutex> lock(mutex_);
  --lent_;
  if (reusable) idle_.push_back(std::move(connection));
  freed_.notify_one();
}

}  // namespace server::postgres
