/*
 * Turns logind's sleep signal and Qt's reachability changes into fired(), each source subscribing
 * in start() and filtering in its own method.
 */
#include "Vantrel/model/refresh_trigger.h"

#include <QDBusConnection>
#include <QNetworkInformation>

namespace vantrel {

void LogindWakeSource::start() {
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) return;
  // The slot is matched by its text at run time, so its name and bool parameter must agree with
  // the declaration.
  bus.connect("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
              "PrepareForSleep", this, SLOT(prepareForSleep(bool)));
}

void LogindWakeSource::prepareForSleep(bool start) {
  if (!start) emit fired();
}

void NetworkReachabilitySource::start() {
  if (!QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) return;
  QNetworkInformation* information = QNetworkInformation::instance();
  connect(information, &QNetworkInformation::reachabilityChanged, this,
          [this](QNetworkInformation::Reachability reachability) { reachabilityChanged(static_cast<int>(reachability)); });
  // The signal reports only changes, so the current state is passed through the same filter by
  // hand.
  reachabilityChanged(static_cast<int>(information->reachability()));
}

void NetworkReachabilitySource::reachabilityChanged(int reachability) {
  if (reachability == static_cast<int>(QNetworkInformation::Reachability::Online)) emit fired();
}

}  // namespace vantrel
