# The environment a build is configured for: the information keys that the
# bundles of both programs carry (Vantrel.app and its VantrelFileProvider.appex),
# one set of cache variables for both. Settings refuses a bundle whose keys
# are missing or inconsistent, so an unconfigured build fails clearly at start.
set(VANTREL_SHORT_VERSION "0.1" CACHE STRING "CFBundleShortVersionString")
set(VANTREL_BUILD_NUMBER "1" CACHE STRING "CFBundleVersion")
set(VANTREL_MODE "staging" CACHE STRING "VantrelMode")
set(VANTREL_API_URL "" CACHE STRING "VantrelAPIURL: the service API, https, path /v1")
set(VANTREL_APP_GROUP "group.com.vantrel.sync" CACHE STRING "VantrelAppGroup")
set(VANTREL_KEYCHAIN_GROUP "TEAM.com.vantrel.shared" CACHE STRING "VantrelKeychainGroup")
set(VANTREL_WORKOS_CLIENT_ID "" CACHE STRING "VantrelWorkOSClientID")
set(VANTREL_CALLBACK_URI "com.vantrel.app://callback" CACHE STRING "VantrelCallbackURI")
set(VANTREL_FINDER_PUSH_MODE "off" CACHE STRING "VantrelFinderPushMode: off, probe or enabled")
set(VANTREL_FINDER_PUSH_TOPIC "" CACHE STRING "VantrelFinderPushTopic")
set(VANTREL_WEB_ORIGIN "" CACHE STRING "VantrelWebOrigin: the website's https origin")
set(VANTREL_CRASH_REPORT_URL "" CACHE STRING "VantrelCrashReportURL (empty: no crash reporting)")

# Where `cmake --install` puts the application bundle, relative to the prefix
# (so that `cmake --install --prefix` may choose any prefix, one in the
# user's home included). The daemon lies in the bundle beside the program and
# finds the bundle from its own location.
include(GNUInstallDirs)
set(VANTREL_INSTALL_BUNDLE "${CMAKE_INSTALL_LIBDIR}/vantrel/Vantrel.app")
