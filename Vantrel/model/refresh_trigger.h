// RefreshTrigger: a source of reasons to refresh the account's Finder
// location (the system woke up, the network came back).
//
// A trigger emits fired() on the GUI thread once per event after start();
// the model answers each with a refresh of its own, without comparing events.
// A trigger whose system service is missing (no system bus, no reachability
// backend) starts silently and never fires.
#pragma once

#include <QObject>

#include <memory>

namespace vantrel {

class RefreshTrigger : public QObject {
  Q_OBJECT

 public:
  ~RefreshTrigger() override = default;
  // Begins watching. Called once, on the GUI thread.
  virtual void start() = 0;

 signals:
  void fired();

 protected:
  RefreshTrigger() = default;
};

// The end of a system suspend: logind's PrepareForSleep(false) on the system
// bus (PrepareForSleep(true), the start of a suspend, is ignored).
class LogindWakeSource final : public RefreshTrigger {
  Q_OBJECT

 public:
  void start() override;

 public slots:
  // logind's signal: `start` is true before a suspend and false after it.
  void prepareForSleep(bool start);
};

// The network becoming reachable: Qt's reachability (through its
// NetworkManager backend) reporting Online, and once right after start() when
// it is online already, as a path monitor reports its first path.
class NetworkReachabilitySource final : public RefreshTrigger {
  Q_OBJECT

 public:
  void start() override;

  // Qt's reachability values, as QNetworkInformation::Reachability gives them:
  // only Online (4) fires.
  void reachabilityChanged(int reachability);
};

}  // namespace vantrel
