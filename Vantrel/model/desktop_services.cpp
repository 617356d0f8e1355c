#include "Vantrel/model/desktop_services.h"

#include <QDesktopServices>
#include <QString>
#include <QUrl>

namespace vantrel {

bool QtDesktopServices::openURL(const std::string& url) {
  // StrictMode: the text is sent as it is, never "corrected" into another URL.
  return QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
}

bool QtDesktopServices::openFolder(const std::filesystem::path& folder) {
  return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string())));
}

}  // namespace vantrel
