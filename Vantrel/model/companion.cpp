// Companion: fields, the error sink and the one-at-a-time action frame.
#include "Vantrel/model/companion.h"

#include <atomic>
#include <cerrno>
#include <utility>

#include "sync/client/curl_transport.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {

// Copies keep the id and share the stop source, so cancel() on one copy stops the token of the
// others too. The counter gives the first handle 1 and the next 2, whatever thread builds them.
TaskHandle::TaskHandle() : stop_(std::make_shared<std::stop_source>()) {
  static std::atomic<std::uint64_t> next{1};
  id_ = next++;
}

// environment_ and runtime_ are declared before browser_ and so are built first; browser_ must
// read the member, since the parameter has already been moved from.
Companion::Companion(CompanionEnvironment environment, QObject* parent)
    : QObject(parent),
      environment_(std::move(environment)),
      browser_(runtime_, environment_.desktop, environment_.signInWindow, environment_.services.signInServiceURL) {
  requireMainThread("Companion::Companion");
}

Companion::~Companion() {
  if (poll_) poll_->cancel();
  // The fields must outlive every coroutine that may still resume.
  runtime_.join();
}

// Stores the link without starting it; processPendingReveal() does that. A link equal to the
// waiting one emits nothing.
void Companion::setPendingReveal(std::optional<Url> link) {
  assign(pendingReveal_, std::move(link), &Companion::pendingRevealChanged);
}

void Companion::setSettings(std::optional<Settings> settings) {
  settings_ = std::move(settings);
  emit settingsChanged();
}

void Companion::report(const std::exception_ptr& error) {
  const ErrorView view = describeError(error);
  if (view.domain == kWebAuthenticationSessionErrorDomain && view.code == 1) {
    setStatus(kSignInCanceled);
    return;
  }
  logger_.error("Workspace action failed: %{public}s %ld", {view.domain, std::to_string(view.code)});
  setStatus(view.description);
  if (view.domain == kPOSIXErrorDomain && view.code == ECONNREFUSED) wantReconnect();
}

QCoro::Task<> Companion::runAction(Operation operation, bool connects) {
  requireMainThread("Companion action");
  if (busy_ || !settings_) co_return;
  setBusy(true);
  const Settings settings = *settings_;
  // An operation that connects by itself skips this, or the connection would be made twice. If the
  // system does not answer or the reconnection fails, the action still runs, with the same copy of
  // the settings.
  if (reconnectWanted_ && !connects) {
    QCoro::Task<bool> probing = systemReachable();
    if (co_await probing) {
      try {
        QCoro::Task<> reconnecting = reconnect(settings);
        co_await reconnecting;
      } catch (...) {
        report(std::current_exception());
      }
    }
  }
  std::exception_ptr failure;
  try {
    QCoro::Task<> running = operation(settings);
    co_await running;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) report(failure);
  // Busy must end first: processPendingReveal() starts a link only when no action runs.
  setBusy(false);
  processPendingReveal();
}

QCoro::Task<> Companion::connectAccount(bool signIn) {
  // Calls the two-argument overload, which works outside the frame; the one-argument overload
  // would find busy set and return at once. The actions below are built the same way.
  return runAction([this, signIn](Settings settings) { return connectAccount(std::move(settings), signIn); }, true);
}

QCoro::Task<> Companion::signOut() {
  return runAction([this](Settings settings) { return signOut(std::move(settings)); });
}

QCoro::Task<> Companion::openInFinder() {
  return runAction([this](Settings settings) { return openInFinder(std::move(settings)); });
}

QCoro::Task<> Companion::unmount() {
  // This lambda is itself a coroutine, which drops the returned path. Its captures stay valid
  // across the await because runAction keeps the closure in its own frame.
  return runAction([this](Settings settings) -> QCoro::Task<> {
    QCoro::Task<std::optional<std::filesystem::path>> unmounting = unmount(std::move(settings), std::nullopt);
    co_await unmounting;
  });
}

QCoro::Task<> Companion::mount() {
  return runAction([this](Settings settings) { return mount(std::move(settings)); });
}

QCoro::Task<> Companion::perform(Operation operation) { return runAction(std::move(operation)); }

SyncAPI Companion::api(const Settings& settings) const {
  // The token callback below copies this session, because the returned SyncAPI outlives the local
  // variable.
  const Session tokens = session(settings);
  return SyncAPI(
      settings.server(),
      [tokens](const std::optional<std::string>& rejected, std::stop_token stop) {
        return tokens.token(rejected, {}, std::move(stop));
      },
      std::make_shared<http::CurlTransport>(environment_.services.apiSession));
}

QCoro::Task<std::vector<fp::Domain>> Companion::registeredDomains() {
  auto listing =
      runtime_.run([manager = environment_.manager](std::stop_token stop) { return manager->domains(std::move(stop)); });
  co_return co_await listing;
}

QCoro::Task<std::optional<fp::Domain>> Companion::installedDomain(fp::Domain domain) {
  QCoro::Task<std::vector<fp::Domain>> listing = registeredDomains();
  std::vector<fp::Domain> registered = co_await listing;
  for (fp::Domain& candidate : registered) {
    // Only the identifier is compared; the result is the system's own entry, whose other fields
    // may differ from the argument's.
    if (candidate.identifier == domain.identifier) co_return std::move(candidate);
  }
  co_return std::nullopt;
}

}  // namespace vantrel
