// DesktopServices: what the model asks of the user's desktop: opening a web
// page in the default browser, showing a folder in the file manager, and
// access to a user-visible location.
//
// The program uses QtDesktopServices; tests give their own, which records
// what was opened and can refuse.
#pragma once

#include <filesystem>
#include <string>

namespace vantrel {

class DesktopServices {
 public:
  virtual ~DesktopServices() = default;

  // Opens `url` in the default browser; false when no browser could be
  // started. Returns once the desktop has taken the request, not when the
  // page has loaded. GUI thread.
  virtual bool openURL(const std::string& url) = 0;
  // Opens `folder` in the file manager; false when that failed. GUI thread.
  virtual bool openFolder(const std::filesystem::path& folder) = 0;
  // Shows `item` selected in a file-manager window ("Show in Finder"). GUI
  // thread; returns at once, the file manager answers later.
  virtual void showItem(const std::filesystem::path& item) = 0;
  // Access to a location the File Provider system hands out, held until
  // stopAccessing. Linux grants every process its user's files, so the
  // desktop's answer is always yes; the pair stays so that every user of a
  // location releases it as it would elsewhere.
  virtual bool startAccessing(const std::filesystem::path&) { return true; }
  virtual void stopAccessing(const std::filesystem::path&) {}

 protected:
  DesktopServices() = default;
};

// QDesktopServices (xdg-open behind it). Needs a QGuiApplication.
// showItem asks the session bus's org.freedesktop.FileManager1 ShowItems
// (the file managers of the common desktops implement it) for the item's
// file URI, with the offered activation token (instance/activation_token.h)
// as its startup id, without waiting; when the call fails it opens the
// parent folder.
class QtDesktopServices final : public DesktopServices {
 public:
  bool openURL(const std::string& url) override;
  bool openFolder(const std::filesystem::path& folder) override;
  void showItem(const std::filesystem::path& item) override;
};

}  // namespace vantrel
