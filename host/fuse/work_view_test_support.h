// A fixture of the view's tests: the domain "Work" of a test host, mounted
// by a DomainView, whose service holds one file, log.txt ("first line\n").
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "host/fuse/domain_view.h"
#include "host/fuse/mount_test_support.h"
#include "host/test_host.h"

namespace vantrel::host::testing {

class WorkViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fuseAvailable()) GTEST_SKIP() << "/dev/fuse cannot be opened here: the view's tests need real mounts";
    test_.service().put("log", {fp::ItemIdentifier::rootContainer().rawValue(), "log.txt", false, "first line\n", 1});
    test_.addDomain("work", "Work");
    view_ = std::make_unique<DomainView>(test_.host().requireDomain("work"), mount_);
  }
  void TearDown() override { view_.reset(); }

  DomainHost& domain() { return test_.domain("work"); }
  // The contents the service holds for the file named `name`, once the view's changes are sent.
  std::string onTheService(const std::string& name) {
    domain().sendPendingChanges({});
    for (const auto& [identifier, entry] : test_.service().entries()) {
      if (entry.name == name) return entry.contents;
    }
    ADD_FAILURE() << name << " is not on the service";
    return {};
  }

  TestHost test_;
  std::filesystem::path mount_ = test_.folder() / "mnt";
  std::unique_ptr<DomainView> view_;
};

}  // namespace vantrel::host::testing
