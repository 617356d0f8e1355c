// "Show in Finder" asks the desktop's file manager over the session bus to
// show the item, with the item's file URI; a small stand-in FileManager1
// service on its own bus connection records the call.
#include "Vantrel/model/desktop_services.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QObject>
#include <QStringList>

#include <gtest/gtest.h>

#include <cstdlib>

#include "Vantrel/model/companion_test_support.h"
#include "platform/instance/activation_token.h"

namespace vantrel {
namespace {

class FakeFileManager : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

 public:
  QStringList shown;
  QString startupId;
  int calls = 0;

 public slots:
  void ShowItems(const QStringList& uris, const QString& startup) {
    shown = uris;
    startupId = startup;
    ++calls;
  }
};

TEST(QtDesktopServices, ShowItemCallsFileManagerShowItemsWithTheFileURI) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no session bus";
  testing::application();
  QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-file-manager");
  ASSERT_TRUE(bus.isConnected());
  FakeFileManager manager;
  ASSERT_TRUE(bus.registerObject("/org/freedesktop/FileManager1", &manager, QDBusConnection::ExportAllSlots));
  ASSERT_TRUE(bus.registerService("org.freedesktop.FileManager1"));

  // Without an offered activation token, then with one, which is used once.
  instance::takeActivationToken();
  for (const char* token : {"", "kwin-42"}) {
    SCOPED_TRACE(token);
    if (*token != '\0') instance::offerActivationToken(token);
    const int before = manager.calls;
    QtDesktopServices().showItem("/run/user/0/Vantrel/Design Team/report 1.pdf");
    QElapsedTimer timer;
    timer.start();
    while (manager.calls == before && timer.elapsed() < 30'000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    EXPECT_EQ(manager.calls, before + 1);
    EXPECT_EQ(manager.shown, QStringList{"file:///run/user/0/Vantrel/Design%20Team/report%201.pdf"});
    EXPECT_EQ(manager.startupId, QString(token));
    EXPECT_EQ(std::getenv("XDG_ACTIVATION_TOKEN"), nullptr);
  }
  bus.unregisterService("org.freedesktop.FileManager1");
  QDBusConnection::disconnectFromBus("fake-file-manager");
}

}  // namespace
}  // namespace vantrel

#include "desktop_services_test.moc"
