/*
 * Builds the running service from its settings and owns all its parts. Service::open goes step by
 * step from libraries and data folder through lock, store, counters and mailer to the context, the
 * routes, the HTTPS server and, when configured, a metrics listener. Each part is kept in one
 * heap-allocated State, and later parts are built on earlier ones, so the order of the steps and
 * of the State members both matter. The other methods pass on to the server or the listener.
 */
#include "server/service.hpp"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>

#include "server/base/secrets.hpp"
#include "server/certificate.hpp"
#include "server/data_folder.hpp"
#include "server/guard/throttle.hpp"
#include "server/http/http_server.hpp"
#include "server/layer_settings.hpp"
#include "server/mail.hpp"
#include "server/metrics_listener.hpp"
#include "server/service/context.hpp"
#include "server/service/routes.hpp"
#include "server/store/open_store.hpp"

namespace server {
namespace {

// Makes the folder (and its parents) when missing; only the service's user
// may look into a new one, since it holds every account's files.
Status makePrivateDirectory(const std::string& path) {
  std::error_code failure;
  // True only when the folder was created by this call, so one that was already there keeps the
  // mode it has.
  bool made = std::filesystem::create_directories(path, failure);
  if (failure) return Error{"cannot make the folder " + path + ": " + failure.message()};
  if (made && ::chmod(path.c_str(), 0700) != 0) {
    return Error{"cannot make the folder " + path + " private: " + systemReason(errno)};
  }
  return Status::success();
}

// Any failure of stat counts as absent, also a folder on the way that may not be searched.
bool exists(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0;
}

void say(std::FILE* notices, const std::string& text) {
  if (!notices) return;
  std::fputs(text.c_str(), notices);
  // Flushed at once, so that the text shows even when the stream is a buffered pipe or file.
  std::fflush(notices);
}

struct TlsFiles {
  std::string certificate;
  std::string key;
};

// The configured pair, or the self-signed one in <data>/tls, made on the
// first start.
Result<TlsFiles> tlsFiles(const Settings& settings, std::FILE* notices) {
  // The certificate setting alone decides; the configured paths are passed on without a look at
  // the files.
  if (!settings.certificateFile.empty()) return TlsFiles{settings.certificateFile, settings.keyFile};
  std::string dir = settings.dataDir + "/tls";
  TlsFiles files{dir + "/cert.pem", dir + "/key.pem"};
  // Absolute, so that the advice works from any folder.
  std::error_code failure;
  std::string absolute = std::filesystem::absolute(files.certificate, failure).lexically_normal().string();
  // On failure absolute() gives an empty path, so the advice falls back to the path as configured.
  if (failure) absolute = files.certificate;
  // Both files must be there: with only one of them the code goes on to write a new pair.
  if (exists(files.certificate) && exists(files.key)) {
    say(notices, "Using the self-signed certificate " + files.certificate +
                     "\nClients trust it with VORLY_CA_FILE=" + absolute + "\n");
    return files;
  }
  if (auto err = makePrivateDirectory(dir); !err.ok()) return err.error();
  if (auto err = writeSelfSignedCertificate(files.certificate, files.key); !err.ok()) return err.error();
  say(notices, "Made a self-signed certificate for localhost and 127.0.0.1: " + files.certificate +
                   "\nIts key is " + files.key + " (mode 0600)." +
                   "\nClients trust it with VORLY_CA_FILE=" + absolute + "\n");
  return files;
}

Result<std::unique_ptr<Mailer>> makeMailer(const Settings& settings) {
  // Without an SMTP URL, mail goes to a private outbox folder under the data folder, so a service
  // with no mail settings still starts.
  if (!settings.smtpUrl.empty()) return smtpMailer(settings);
  std::string outbox = settings.dataDir + "/outbox";
  if (auto err = makePrivateDirectory(outbox); !err.ok()) return err.error();
  std::string from = settings.mailFrom.empty() ? "vorly-server@localhost" : settings.mailFrom;
  return outboxMailer(outbox, from);
}

// Runs the start-up once per process, however many services are opened, and keeps the outcome:
// after a failure every later open gets the same error without another try.
Status startLibraries() {
  static std::once_flag once;
  static Status started;
  std::call_once(once, [] {
    started = initSecrets();
    if (started.ok() && curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      started = Error{"libcurl cannot start"};
    }
  });
  return started;
}

}  // namespace

// Members are destroyed in reverse order. The context is built on the store, the mailer and the
// counters, the routes on the context and the server on the routes, so a new member belongs after
// whatever it uses.
struct Service::State {
  // First, so that it goes last: nothing of the folder is in use after it.
  std::unique_ptr<DataFolderLock> lock;
  std::unique_ptr<Store> store;
  std::unique_ptr<Mailer> mailer;
  std::unique_ptr<AttemptCounters> attempts;
  std::unique_ptr<Context> context;
  std::unique_ptr<ServiceRoutes> routes;
  TlsFiles tls;
  std::unique_ptr<HttpServer> http;
  // After the server, so that it goes first: its scrapes read the server.
  std::unique_ptr<MetricsListener> metrics;

  // The text of a scrape: the server's counts and the store's, now.
  std::string scrape() {
    ScrapedGauges gauges;
    gauges.queuedWork = http->queuedWork();
    auto counts = store->counts();
    if (counts.ok()) {
      gauges.accounts = counts.value().accounts;
      gauges.files = counts.value().files;
    } else {
      // A failing store does not fail the scrape: the two gauges keep their initial values and the
      // server's own counts still go out.
      logProblem("metrics: " + counts.error().text);
    }
    return http->metrics().exposition(gauges);
  }
};

Service::Service(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Relies on state_->http being set, which holds because open makes a Service only once the server
// is open.
Service::~Service() { stop(); }

// Every early return destroys the State, which releases what was opened so far, the lock last.
Result<std::unique_ptr<Service>> Service::open(const Settings& settings, std::FILE* notices) {
  if (auto err = startLibraries(); !err.ok()) return err.error();
  auto state = std::make_unique<State>();
  if (auto err = makePrivateDirectory(settings.dataDir); !err.ok()) return err.error();
  // The folder must exist before it can be locked, and the lock is held before the store is looked
  // at or opened.
  auto lock = lockDataFolder(settings.dataDir);
  if (!lock.ok()) return lock.error();
  state->lock = std::move(lock.value());
  if (auto err = checkEarlierStore(settings); !err.ok()) return err.error();
  StoreSettings storeSettings = storeSettingsOf(settings);
  auto store = openStore(storeSettings);
  if (!store.ok()) return store.error();
  state->store = std::move(store.value());
  // The counters take their database URL and timeout from the same storeSettings as the store, so
  // the two cannot be configured apart.
  auto attempts = openAttemptCounters(databaseUrl(storeSettings), storeSettings.databaseTimeout);
  if (!attempts.ok()) return attempts.error();
  state->attempts = std::move(attempts.value());
  auto mailer = makeMailer(settings);
  if (!mailer.ok()) return mailer.error();
  state->mailer = std::move(mailer.value());
  state->context =
      std::make_unique<Context>(*state->store, *state->mailer, *state->attempts, serviceSettingsOf(settings));
  state->routes = std::make_unique<ServiceRoutes>(*state->context);

  auto tls = tlsFiles(settings, notices);
  if (!tls.ok()) return tls.error();
  state->tls = tls.value();
  auto http = HttpServer::open(transportSettingsOf(settings), state->tls.certificate, state->tls.key,
                               *state->routes);
  if (!http.ok()) return http.error();
  state->http = std::move(http.value());
  if (!settings.metricsHost.empty()) {
    // The callback holds the State's address, which stays the same when the unique_ptr moves into
    // the Service below; a reference to the local `state` would dangle after the return. The
    // server is already set, as scrape() needs it.
    State* raw = state.get();
    auto metrics = MetricsListener::open(settings, [raw] { return raw->scrape(); });
    if (!metrics.ok()) return metrics.error();
    state->metrics = std::move(metrics.value());
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Service>(new Service(std::move(state)));
}

int Service::port() const { return state_->http->port(); }

int Service::metricsPort() const { return state_->metrics ? state_->metrics->port() : 0; }

// The reference is into the State, so it must not outlive the Service.
const std::string& Service::certificateFile() const { return state_->tls.certificate; }

Status Service::run() { return state_->http->run(); }

Status Service::reloadCertificate() { return state_->http->reloadCertificate(); }

Status Service::reopenAccessLog() { return state_->http->reopenAccessLog(); }

// The destructor calls this again after an explicit stop, so stopping the server and the listener
// must each bear being repeated.
void Service::stop() {
  state_->http->stop();
  if (state_->metrics) state_->metrics->stop();
}

}  // namespace server
