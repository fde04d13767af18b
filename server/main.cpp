// vorly-server: the account service. Reads its settings, prepares the data
// folder, and serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <thread>

#include "platform/version.hpp"
#include "server/add_account.hpp"
#include "server/copy_store_command.hpp"
#include "server/notify.hpp"
#include "server/service.hpp"
#include "server/settings.hpp"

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
  std::fprintf(stderr, "vorly-server: %s\n", text.c_str());
  return status;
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
  if (!args.empty() && args[0] == "copy-store") {
    return server::runCopyStore(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  if (!args.empty() && args.front() == "add-account") {
    return server::addAccountCommand({args.begin() + 1, args.end()}, environment);
  }
  auto parsed = server::parseSettings(args, environment);
  if (!parsed.ok()) {
    std::fprintf(stderr, "vorly-server: %s\nRun 'vorly-server --help' for the options.\n",
                 parsed.error().text.c_str());
    return 2;
  }
  if (parsed.value().help) {
    std::fputs(server::settingsHelp().c_str(), stdout);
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
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto service = server::Service::open(settings, stdout);
  if (!service.ok()) return fail(service.error().text, 1);

  std::thread signalWaiter([&] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    server::notifyStopping();
    service.value()->stop();
  });

  std::printf("listening on https://%s:%d\n", settings.host.c_str(), service.value()->port());
  if (!settings.metricsHost.empty()) {
    std::printf("metrics on http://%s:%d/metrics\n", settings.metricsHost.c_str(), service.value()->metricsPort());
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
