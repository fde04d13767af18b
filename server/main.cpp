// vorly-server: the account service. Reads its settings, prepares the data
// folder, says what it runs with, and serves until SIGINT or SIGTERM;
// SIGHUP reads the certificate again. Or runs one of its sub-commands.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <thread>

#include "platform/version.hpp"
#include "server/base/problem_log.hpp"
#include "server/http/address_ranges.hpp"
#include "server/notify.hpp"
#include "server/service.hpp"
#include "server/settings.hpp"
#include "server/startup_lines.hpp"
#include "server/subcommands.hpp"

extern char** environ;

namespace {

std::optional<std::string> environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

// Each connection takes a descriptor, and the connection cap is meant to
// bind before the system's soft limit (often 1024) does.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

int fail(const std::string& text, int status) {
  server::logProblem(text);
  return status;
}

std::vector<std::string> environmentNames() {
  std::vector<std::string> names;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    names.emplace_back(text.substr(0, text.find('=')));
  }
  return names;
}

// SIGHUP, as after a renewal or a log rotation; what fails is reported and
// leaves the service as it was. The log first: once the line about the
// certificate is out, a rotation's next request goes to the new file.
void reload(server::Service& service) {
  if (auto err = service.reopenAccessLog(); !err.ok()) server::logProblem(err.error().text);
  if (auto err = service.reloadCertificate(); !err.ok()) {
    server::logProblem("cannot reload: " + err.error().text + "; the pair in use stays");
  } else {
    std::printf("reloaded the TLS certificate %s and its key\n", service.certificateFile().c_str());
    std::fflush(stdout);
  }
}

}  // namespace

// Buffers this large or larger (a file list's JSON) go back to the system
// when freed. Left to adjust itself, the C library raises this bound to the
// largest such buffer freed, and from then on every request thread keeps
// the largest it has built in an allocator of its own: with dozens of
// threads, tens of MiB held for nothing.
constexpr int kReturnedBufferBytes = 256 * 1024;

int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, kReturnedBufferBytes);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto status = server::runSubcommand(args, environment)) return *status;
  auto parsed = server::parseSettings(args, environment);
  if (!parsed.ok()) {
    std::fprintf(stderr, "vorly-server: %s\nRun 'vorly-server --help' for the options.\n",
                 parsed.error().text.c_str());
    return 2;
  }
  if (parsed.value().help) {
    std::fputs((server::settingsHelp() + "\n" + server::subcommandsHelp()).c_str(), stdout);
    return 0;
  }
  if (parsed.value().version) {
    std::printf("vorly-server %s\n", std::string(kVorlyVersion).c_str());
    return 0;
  }
  const server::Settings& settings = parsed.value().settings;

  // The signals are taken by one thread with sigwait, which may stop the
  // server safely; every other thread, the server's included, has them
  // blocked. A client that hangs up must not kill the service.
  std::signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  for (const std::string& warning : server::unknownVariableWarnings(environmentNames())) {
    server::logProblem(warning);
  }
  auto service = server::Service::open(settings, stdout);
  if (!service.ok()) return fail(service.error().text, 1);

  std::thread signalWaiter([&] {
    int signal = 0;
    while (sigwait(&signals, &signal) == 0 && signal == SIGHUP) reload(*service.value());
    server::notifyStopping();
    service.value()->stop();
  });

  for (const std::string& line : server::startupLines(parsed.value())) std::printf("%s\n", line.c_str());
  std::printf("listening on https://%s\n", server::hostAndPort(settings.host, service.value()->port()).c_str());
  if (!settings.metricsHost.empty()) {
    std::printf("metrics on http://%s/metrics\n",
                server::hostAndPort(settings.metricsHost, service.value()->metricsPort()).c_str());
  }
  std::fflush(stdout);
  server::notifyReady();
  Status served = service.value()->run();
  // Wakes the waiter when the server ended by itself.
  pthread_kill(signalWaiter.native_handle(), SIGTERM);
  signalWaiter.join();
  if (!served.ok()) return fail(served.error().text, 1);
  std::printf("stopped\n");
  return 0;
}
