# Every dependency is a Debian package installed by scripts/test; nothing is
# vendored or fetched. Each package also says which headers are its own, so the
# layering test can tell that a library includes a package it does not declare.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

find_package(OpenSSL 3 REQUIRED)
vantrel_package_headers(OpenSSL::SSL openssl/ssl.h)
vantrel_package_headers(OpenSSL::Crypto openssl/)
find_package(CURL REQUIRED)
vantrel_package_headers(CURL::libcurl curl/)
find_package(SQLite3 REQUIRED)
vantrel_package_headers(SQLite::SQLite3 sqlite3.h)
find_package(nlohmann_json 3.11 REQUIRED)
vantrel_package_headers(nlohmann_json::nlohmann_json nlohmann/)
# simdjson: the fast path of the strict JSON reader, and the benchmarks' baseline.
find_package(simdjson REQUIRED)
vantrel_package_headers(simdjson::simdjson simdjson.h)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
vantrel_package_headers(PkgConfig::UTF8PROC utf8proc.h)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
vantrel_package_headers(PkgConfig::SYSTEMD systemd/)
# GIO: content types from the shared-mime-info database.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
vantrel_package_headers(PkgConfig::GIO gio/)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
vantrel_package_headers(PkgConfig::LIBSECRET libsecret/)
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
vantrel_package_headers(PkgConfig::CPP_HTTPLIB httplib.h)
# Debian builds it with OpenSSL support: its header calls libssl inline.
target_link_libraries(PkgConfig::CPP_HTTPLIB INTERFACE OpenSSL::SSL)
pkg_check_modules(LIBMNL REQUIRED IMPORTED_TARGET libmnl)
vantrel_package_headers(PkgConfig::LIBMNL libmnl/)
# libfuse3: the host's view of each domain in the file system.
pkg_check_modules(FUSE3 REQUIRED IMPORTED_TARGET fuse3)
vantrel_package_headers(PkgConfig::FUSE3 fuse3/)
find_package(GTest REQUIRED)
include(GoogleTest)
# The application model: Qt 6 (Core; Gui for the desktop's URL opener; Network
# for reachability; DBus for logind; Test for signal spies) and QCoro for
# coroutines that resume on the GUI thread.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Network DBus Test Widgets)
vantrel_package_headers(Qt6::Core QObject QCoreApplication QThread QThreadPool QMetaObject QSocketNotifier
                        QTimer QString QUrl QByteArray QElapsedTimer)
vantrel_package_headers(Qt6::Gui QDesktopServices)
vantrel_package_headers(Qt6::Network QLocalServer QLocalSocket QNetworkInformation)
vantrel_package_headers(Qt6::DBus QDBusConnection)
vantrel_package_headers(Qt6::Test QSignalSpy QTest)
vantrel_package_headers(Qt6::Widgets QApplication QWidget QMenu QSystemTrayIcon QMessageBox QTabWidget QGroupBox
                        QPushButton QLabel QCheckBox QScrollArea)
find_package(QCoro6 REQUIRED COMPONENTS Core)
vantrel_package_headers(QCoro6::Core qcoro/)
