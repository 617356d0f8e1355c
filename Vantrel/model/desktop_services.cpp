/*
 * Passes URLs, folders and items to the user's desktop. Opening reports through its return value
 * whether the request was taken, while showing an item is an asynchronous D-Bus call that falls
 * back to opening the parent folder.
 */
#include "Vantrel/model/desktop_services.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QStringList>
#include <QString>
#include <QUrl>

#include "platform/instance/activation_token.h"

namespace vantrel {

bool QtDesktopServices::openURL(const std::string& url) {
  // StrictMode: the text is sent as it is, never "corrected" into another URL.
  return QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
}

bool QtDesktopServices::openFolder(const std::filesystem::path& folder) {
  // fromLocalFile takes the path as plain text, so a '#' or '%' in a folder name is not read as
  // URL syntax.
  return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string())));
}

void QtDesktopServices::showItem(const std::filesystem::path& item) {
  const QString uri = QUrl::fromLocalFile(QString::fromStdString(item.string())).toString(QUrl::FullyEncoded);
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                     "org.freedesktop.FileManager1", "ShowItems");
  // The startup id lets the file manager's window come to the front.
  call << QStringList{uri} << QString::fromStdString(instance::takeActivationToken());
  auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [this, parent = item.parent_path()](
                                                                      QDBusPendingCallWatcher* finished) {
    if (finished->isError()) openFolder(parent);
    // The watcher has no parent to delete it, and it is still emitting its signal here, so the
    // deletion is deferred.
    finished->deleteLater();
  });
}

}  // namespace vantrel
