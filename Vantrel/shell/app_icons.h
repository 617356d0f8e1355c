// The application's icons, from the resources ":/icons/vantrel-<size>.png"
// (the application icon, a blue badge with a white mark, rendered in the
// usual sizes from the SVG the desktop gets). GUI thread only.
#pragma once

#include <QIcon>
#include <QString>

namespace vantrel {

// The theme name of the tray icon: a monochrome mark that panels recolour to
// their own text colour (installed as hicolor/symbolic/apps/<name>.svg).
inline constexpr const char* kTrayIconName = "vantrel-symbolic";

// The application icon in every size it ships: windows and alerts.
QIcon applicationIcon();

// The tray's icon. Its name is kTrayIconName, which a StatusNotifierItem
// host looks up in its icon theme and draws in the panel's text colour; its
// pictures are the application icon, which a tray that draws pictures (a
// tray embedding windows, a host without that theme icon) shows: a badge
// that stands out on light and dark panels alike.
QIcon trayIcon();

}  // namespace vantrel
