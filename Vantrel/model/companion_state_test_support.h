// Direct writes to the model's fields for tests of the views, which need
// states that no short scenario reaches (a waiting link without an account,
// say). Each write notifies as the model's own setters do.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "Vantrel/model/companion.h"

namespace vantrel {

struct CompanionStateForTests {
  static void status(Companion& c, std::string value) { c.setStatus(std::move(value)); }
  static void mode(Companion& c, std::optional<Settings::Mode> value) {
    c.assign(c.mode_, value, &Companion::modeChanged);
  }
  static void mounted(Companion& c, bool value) { c.setMounted(value); }
  static void busy(Companion& c, bool value) { c.setBusy(value); }
  static void accountMount(Companion& c, std::optional<AccountMount> value) { c.setAccountMount(std::move(value)); }
  static void workspaceSelection(Companion& c, std::optional<FinderWorkspaceSelection> value) {
    c.setWorkspaceSelection(std::move(value));
  }
  static void canSignOut(Companion& c, bool value) { c.setCanSignOut(value); }
  static void preservedFiles(Companion& c, std::optional<std::filesystem::path> value) {
    c.assign(c.preservedFiles_, std::move(value), &Companion::preservedFilesChanged);
  }
  static void revealToConnect(Companion& c, std::optional<FinderRevealLink> value) {
    c.setRevealToConnect(std::move(value));
  }
};

}  // namespace vantrel
