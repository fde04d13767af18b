// Helpers for the service's tests: the service run in-process on a free
// loopback port, the built vorly-server run as a process, and requests over
// the tests' TLS client, with targets and headers exactly as given.
// Temporary folders are the client tests' TempDir.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "platform/percent.hpp"
#include "server/service.hpp"
#include "server/settings.hpp"
#include "tests/server/test_store.hpp"
#include "tests/support/loopback_port.hpp"
#include "tests/support/run_vorly.hpp"
#include "tests/support/tls_client.hpp"

namespace server_testing {

using testing_support::TempDir;

// The file's bytes, or "" when it cannot be read (a log not written yet).
inline std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

using Answer = testing_support::HttpAnswer;
using testing_support::TlsConnection;

using Headers = std::vector<std::pair<std::string, std::string>>;

// The bytes of a request: the head with Host, the headers given, a
// Content-Length where there is a body or the method takes one, and
// "Connection: close" unless `keepAlive`.
inline std::string requestBytes(const std::string& method, const std::string& target,
                                const Headers& headers = {}, const std::string& body = {},
                                bool keepAlive = false) {
  std::string bytes = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  for (const auto& [name, value] : headers) bytes += name + ": " + value + "\r\n";
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  if (!keepAlive) bytes += "Connection: close\r\n";
  return bytes + "\r\n" + body;
}

// One request over a new TLS connection that trusts only `certificate`;
// status 0 when no answer came.
inline Answer send(int port, const std::string& certificate, const std::string& method,
                   const std::string& target, const Headers& headers = {}, const std::string& body = {}) {
  TlsConnection connection(port, certificate, std::chrono::seconds(60));
  if (!connection.ok()) return Answer();
  connection.send(requestBytes(method, target, headers, body));
  return connection.readAnswer();
}

// Sends `bytes` exactly as given over a new TLS connection that trusts only
// `certificate`, and gives everything the service answers until it closes
// the connection, or what came within 30 seconds. "" when no TLS connection
// could be made. With `hangUp` it closes the connection right after sending
// and reads nothing. The connection comes from the loopback address `from`.
inline std::string sendRaw(int port, const std::string& certificate, const std::string& bytes,
                           bool hangUp = false, const std::string& from = "127.0.0.1") {
  testing_support::TlsConnection connection(port, certificate, std::chrono::seconds(30), from);
  if (!connection.ok()) return "";
  // The service may answer and close before it has read everything: what
  // is not written then is not needed.
  connection.send(bytes);
  if (hangUp) return "";
  return connection.readUntilClosed();
}

// One request sent from the loopback address `from` (127.0.0.1 being the
// usual one), over a new TLS connection that trusts only `certificate`.
inline Answer sendFrom(const std::string& from, int port, const std::string& certificate,
                       const std::string& method, const std::string& target, const Headers& headers,
                       const std::string& body) {
  TlsConnection connection(port, certificate, std::chrono::seconds(60), from);
  if (!connection.ok()) return Answer();
  connection.send(requestBytes(method, target, headers, body));
  return connection.readAnswer();
}

// Sends `bytes` one at a time, `gap` apart, as a slow client does; true when
// the service cut the connection before all of them went.
inline bool cutWhileDripping(TlsConnection& connection, const std::string& bytes,
                             std::chrono::milliseconds gap) {
  for (char byte : bytes) {
    if (!connection.send(std::string(1, byte))) return true;
    if (connection.closedWithin(gap)) return true;
  }
  return false;
}

// Checks an answer's status and body.
inline void expectAnswer(const Answer& answer, int status, const std::string& body) {
  EXPECT_EQ(answer.status, status);
  EXPECT_EQ(answer.body, body);
}

inline std::string credentials(const std::string& email, const std::string& password) {
  return "{\"email\":\"" + email + "\",\"password\":\"" + password + "\"}";
}

// Requests of the protocol, on a service at a port.
class Caller {
 public:
  Caller(int port, std::string certificate) : port_(port), certificate_(std::move(certificate)) {}

  // The same caller with its requests coming from another loopback address.
  Caller from(std::string address) const {
    Caller other = *this;
    other.from_ = std::move(address);
    return other;
  }

  Answer request(const std::string& method, const std::string& target, const Headers& headers = {},
                 const std::string& body = {}) const {
    if (!from_.empty()) return sendFrom(from_, port_, certificate_, method, target, headers, body);
    return send(port_, certificate_, method, target, headers, body);
  }
  Answer withToken(const std::string& token, const std::string& method, const std::string& target,
                   Headers headers = {}, const std::string& body = {}) const {
    headers.emplace_back("Authorization", token);
    return request(method, target, headers, body);
  }

  Answer registerAccount(const std::string& email, const std::string& password) const {
    return request("POST", "/accounts", {{"Content-Type", "application/json"}}, credentials(email, password));
  }
  Answer login(const std::string& email, const std::string& password) const {
    return request("POST", "/tokens", {{"Content-Type", "application/json"}}, credentials(email, password));
  }
  // A new account's token; fails the test when registration fails.
  std::string newAccount(const std::string& email, const std::string& password = "password1") const {
    Answer answer = registerAccount(email, password);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.body;
  }
  Answer add(const std::string& token, const std::string& key, const std::string& defaultPath,
             const std::string& content) const {
    return withToken(token, "POST", "/files",
                     {{"Content-Type", "text/plain"}, {"Key", key}, {"Default-Path", defaultPath}}, content);
  }
  Answer fetch(const std::string& token, const std::string& key) const {
    return withToken(token, "GET", "/files/" + encodePathSegment(key), {{"Key", key}});
  }
  Answer push(const std::string& token, const std::string& key, const std::string& content) const {
    return withToken(token, "PUT", "/files/" + encodePathSegment(key), {{"Content-Type", "text/plain"}},
                     content);
  }
  Answer remove(const std::string& token, const std::string& key) const {
    return withToken(token, "DELETE", "/files/" + encodePathSegment(key));
  }
  Answer list(const std::string& token) const { return withToken(token, "GET", "/files"); }

  int port() const { return port_; }
  const std::string& certificate() const { return certificate_; }

 private:
  int port_;
  std::string certificate_;
  std::string from_;  // empty: the client library's own connection
};

inline server::Settings testSettings(const std::string& dataDir) {
  server::Settings settings;
  settings.port = 0;
  settings.dataDir = dataDir;
  settings.hashCost = server::HashCost::minimal;
  settings.accessLog = "off";
  settings.database = storeUrlFor(dataDir);
  return settings;
}

// The service in this process, serving on its own thread until destroyed.
class InProcessService {
 public:
  explicit InProcessService(const server::Settings& settings) {
    auto opened = server::Service::open(settings, nullptr);
    if (!opened.ok()) {
      ADD_FAILURE() << opened.error().text;
      return;
    }
    service_ = std::move(opened.value());
    thread_ = std::thread([this] { served_ = service_->run(); });
  }
  ~InProcessService() {
    if (!service_) return;
    service_->stop();
    thread_.join();
  }
  InProcessService(const InProcessService&) = delete;
  InProcessService& operator=(const InProcessService&) = delete;

  bool ok() const { return service_ != nullptr; }
  Caller caller() const { return Caller(service_ ? service_->port() : 0, certificate()); }
  std::string certificate() const { return service_ ? service_->certificateFile() : ""; }
  int metricsPort() const { return service_ ? service_->metricsPort() : 0; }

 private:
  std::unique_ptr<server::Service> service_;
  std::thread thread_;
  Status served_;
};

// A service of one worker and a queue of one whose worker is held: a mail
// server that takes the connection and says nothing keeps it in a password
// reset of al@example.org until release(). The next request waits in the
// queue; the one after finds it full.
class HeldWorkerService {
 public:
  // What is done with al@example.org's token before the worker is held.
  using BeforeHold = std::function<void(const Caller&, const std::string& token)>;
  // `settings`: all but the workers, the queue and the mail server.
  explicit HeldWorkerService(server::Settings settings, const BeforeHold& beforeHold = {})
      : mailServer_(std::in_place, true),
        service_(holdingOneWorker(std::move(settings), mailServer_->port())) {
    if (!service_.ok()) return;
    token_ = caller().newAccount("al@example.org");
    if (beforeHold) beforeHold(caller(), token_);
    stuck_ = std::thread(
        [api = caller()] { api.request("POST", "/accounts/password/tokens", {}, "al@example.org"); });
    for (int i = 0; i < 1000 && !held(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~HeldWorkerService() { release(); }
  HeldWorkerService(const HeldWorkerService&) = delete;
  HeldWorkerService& operator=(const HeldWorkerService&) = delete;

  bool ok() const { return service_.ok(); }
  // Whether the worker has reached the mail server and waits there.
  bool held() const { return mailServer_ && mailServer_->someoneConnected(); }
  const InProcessService& service() const { return service_; }
  Caller caller() const { return service_.caller(); }
  // The token of al@example.org.
  const std::string& token() const { return token_; }
  // Closes the mail server and waits for the held request to end.
  void release() {
    mailServer_.reset();
    if (stuck_.joinable()) stuck_.join();
  }

 private:
  static server::Settings holdingOneWorker(server::Settings settings, int mailPort) {
    settings.workers = 1;
    settings.workQueue = 1;
    settings.smtpUrl = "smtp://127.0.0.1:" + std::to_string(mailPort);
    settings.mailFrom = "vorly@example.org";
    return settings;
  }

  std::optional<testing_support::LoopbackPort> mailServer_;
  InProcessService service_;
  std::string token_;
  std::thread stuck_;
};

// The built vorly-server as a child process, its stdout and stderr written
// to files (a service that logs much never blocks on a full pipe) and read
// back as it goes, and `input` as the whole of its standard input. Killed
// when destroyed, if still running.
// Standard error of the service without the time that begins each line.
inline std::string withoutTimes(const std::string& text) {
  static const std::regex kStamp(R"((^|\n)\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )");
  return std::regex_replace(text, kStamp, "$1");
}

class ServerProcess {
 public:
  // `input`: written to its standard input. `launcher`: a program and its
  // arguments that run vorly-server in their turn, such as strace; empty:
  // vorly-server is run directly.
  ServerProcess(const std::vector<std::string>& args, const std::vector<std::string>& given = {},
                const std::string& input = "", const std::vector<std::string>& launcher = {}) {
    std::vector<std::string> environment = withTestStore(args, given);
    int in[2];
    if (::pipe(in) != 0) return;
    int outFile = ::open(outPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int errFile = ::open(errPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (outFile >= 0 && errFile >= 0) pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(outFile, 1);
      ::dup2(errFile, 2);
      for (int fd : {in[0], in[1]}) ::close(fd);
      // Only the VORLY_ variables a test gives: the test run's own (the
      // binaries', the test store's) would be warned about as unknown.
      clearVorlyVariables();
      for (const std::string& entry : environment) ::putenv(const_cast<char*>(entry.c_str()));
      std::vector<std::string> all = launcher;
      all.push_back(testing_support::vorlyServerBinary());
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (std::string& arg : all) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    for (int fd : {in[0], outFile, errFile}) {
      if (fd >= 0) ::close(fd);
    }
    // Small enough for the pipe's buffer: written whole before the child reads.
    if (pid_ > 0 && !input.empty() && ::write(in[1], input.data(), input.size()) < 0) {
      ADD_FAILURE() << "standard input not written";
    }
    ::close(in[1]);
  }
  ~ServerProcess() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Reads stdout until a line starts with `prefix` (returns that line) or
  // the process ends or 30 seconds pass (returns nullopt).
  std::optional<std::string> waitForLine(const std::string& prefix) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      // Whether it had ended is asked before the output is read, so that
      // its last line is not missed.
      bool ended = !reap();
      readOutput();
      std::size_t start = 0;
      for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = out.substr(start, end - start);
        if (line.rfind(prefix, 0) == 0) return line;
      }
      if (ended) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  // Reads standard error until a line holds `fragment` or the process ends
  // or 30 seconds pass.
  bool waitForErrorLine(const std::string& fragment) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      bool ended = !reap();
      readOutput();
      if (err.find(fragment) != std::string::npos) return true;
      if (ended) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The port of the "listening on https://HOST:PORT" line, or 0.
  int waitUntilListening() {
    auto line = waitForLine("listening on https://");
    if (!line) return 0;
    return std::atoi(line->substr(line->rfind(':') + 1).c_str());
  }

  void signal(int number) {
    if (pid_ > 0 && status_ < 0) ::kill(pid_, number);
  }

  // Waits (at most 30 seconds) for the end; reads what is left of the
  // output. Gives the exit status, 128 + signal, or -1 on time-out.
  int wait() {
    for (int i = 0; i < 3000 && reap(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    readOutput();
    return status_;
  }

  pid_t pid() const { return pid_; }

  std::string out;
  std::string err;

 private:
  // The environment with the test store's VORLY_DATABASE for the --data
  // folder, unless the arguments or the environment name a database.
  static std::vector<std::string> withTestStore(const std::vector<std::string>& args,
                                                std::vector<std::string> environment) {
    std::string dataDir;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--database" || args[i] == "--from") return environment;
      if (args[i] == "--data") dataDir = args[i + 1];
    }
    for (const std::string& entry : environment) {
      if (entry.rfind("VORLY_DATABASE=", 0) == 0) return environment;
      if (entry.rfind("VORLY_DATA=", 0) == 0 && dataDir.empty()) dataDir = entry.substr(11);
    }
    std::string url = storeUrlFor(dataDir);
    if (!url.empty()) environment.push_back("VORLY_DATABASE=" + url);
    return environment;
  }

  static void clearVorlyVariables() {
    std::vector<std::string> names;
    for (char** entry = environ; *entry; ++entry) {
      std::string text(*entry);
      if (text.rfind("VORLY_", 0) == 0) names.push_back(text.substr(0, text.find('=')));
    }
    for (const std::string& name : names) ::unsetenv(name.c_str());
  }

  std::string outPath() const { return files_.path() + "/stdout"; }
  std::string errPath() const { return files_.path() + "/stderr"; }

  void readOutput() {
    out = readWhole(outPath());
    err = readWhole(errPath());
  }

  // False once the process has ended (its status in status_), or when it
  // never started.
  bool reap() {
    if (pid_ <= 0) return false;
    if (status_ >= 0) return false;
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) != pid_) return true;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return false;
  }

  TempDir files_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// The reset tokens in the outbox now, with the address each went to.
inline std::map<std::string, std::string> resetTokensNow(const std::string& dataDir) {
  std::map<std::string, std::string> tokens;
  std::error_code failure;
  for (const auto& entry : std::filesystem::directory_iterator(dataDir + "/outbox", failure)) {
    if (entry.path().extension() != ".eml") continue;
    std::string text = readWhole(entry.path().string());
    auto to = text.find("\r\nTo: ");
    auto at = text.find("\r\nReset token: ");
    if (to == std::string::npos || at == std::string::npos) continue;
    to += 6;
    at += 15;
    tokens[text.substr(at, text.find('\r', at) - at)] = text.substr(to, text.find('\r', to) - to);
  }
  return tokens;
}

// The reset tokens of every message in the outbox ("Reset token: ..."), with
// the address each went to, once there are at least `atLeast` of them (or
// after 30 seconds): the service writes a reset mail after its answer.
inline std::map<std::string, std::string> resetTokensIn(const std::string& dataDir, std::size_t atLeast = 0) {
  for (int attempt = 0; attempt < 3000; ++attempt) {
    auto tokens = resetTokensNow(dataDir);
    if (tokens.size() >= atLeast) return tokens;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return resetTokensNow(dataDir);
}

// The one token in `after` that is not in `before`, or "".
inline std::string newToken(const std::map<std::string, std::string>& before,
                            const std::map<std::string, std::string>& after) {
  std::string found;
  for (const auto& [token, to] : after) {
    if (!before.count(token)) found = token;
  }
  return found;
}

}  // namespace server_testing
