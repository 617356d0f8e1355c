#include "platform/bundle/entitlements.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace vantrel::bundle {
namespace {

namespace fs = std::filesystem;
using Opt = std::optional<std::string>;

const fs::path kApp = "/opt/Vantrel.app";
const fs::path kExtension = "/opt/Vantrel.app/Contents/PlugIns/VantrelFileProvider.appex";

TEST(ContainingApplication, IsThreeLevelsAboveAnExtension) {
  EXPECT_EQ(containingApplication(kExtension), kApp);
  // With the trailing "/" left on, the last component would be empty and the path would not count
  // as an extension.
  EXPECT_EQ(containingApplication(kExtension.string() + "/"), kApp);
  EXPECT_EQ(containingApplication("Vantrel.app/Contents/PlugIns/X.appex"), fs::path("Vantrel.app"));
  EXPECT_EQ(containingApplication(kApp), std::nullopt);
  // Without "Contents", three levels up is "/opt". The next case has the right depth, but its
  // folder lacks the ".app" extension.
  EXPECT_EQ(containingApplication("/opt/Vantrel.app/PlugIns/X.appex"), std::nullopt);
  EXPECT_EQ(containingApplication("/opt/Other/Contents/PlugIns/X.appex"), std::nullopt);
  // A bare name runs out of parents: the path becomes empty, and an empty path has no extension.
  EXPECT_EQ(containingApplication("X.appex"), std::nullopt);
}

TEST(ApsEnvironment, DecidesFromOwnAndApplicationValues) {
  struct Case {
    fs::path bundle;
    Opt own;
    Opt application;  // what the containing application is signed with
    Opt expected;
  };
  for (const Case& c : {
           // An application uses its own valid value.
           Case{kApp, "development", std::nullopt, "development"},
           Case{kApp, "production", "development", "production"},
           Case{kApp, "other", std::nullopt, std::nullopt},
           Case{kApp, std::nullopt, "production", std::nullopt},
           // An extension takes its application's value...
           Case{kExtension, std::nullopt, "production", "production"},
           Case{kExtension, "development", "development", "development"},
           // ...unless its own value disagrees, or the value is not an environment.
           Case{kExtension, "development", "production", std::nullopt},
           Case{kExtension, "production", std::nullopt, std::nullopt},
           Case{kExtension, std::nullopt, "other", std::nullopt},
           Case{kExtension, "other", "other", std::nullopt},
           Case{kExtension, std::nullopt, std::nullopt, std::nullopt},
           // An extension outside an application gets nothing, even with its own value.
           Case{"/opt/Other/Contents/PlugIns/VantrelFileProvider.appex", "development",
                "development", std::nullopt},
           Case{"/opt/VantrelFileProvider.appex", "production", "production", std::nullopt},
       }) {
    // Records the path handed to the reader. It is declared inside the loop so that a call in one
    // row cannot be mistaken for a call in the next.
    std::optional<fs::path> asked;
    const auto result = apsEnvironment(c.bundle, c.own, [&](const fs::path& application) {
      asked = application;
      return c.application;
    });
    EXPECT_EQ(result, c.expected) << c.bundle << " own=" << c.own.value_or("-")
                                  << " app=" << c.application.value_or("-");
    // For a plain application, or an extension outside any application, the reader is not asked
    // and this stays empty. When it is asked, the path must be the application's, not the
    // extension's.
    if (asked) {
      EXPECT_EQ(*asked, kApp);
    }
  }
}

// The same decision over real bundle folders.
class InstalledBundles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "entitlements-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    app_ = root_ / "Vantrel.app";
    // Exactly two folders, "Contents" and "PlugIns", lie between the two bundles, as
    // containingApplication expects when it climbs three levels.
    extension_ = app_ / "Contents" / "PlugIns" / "VantrelFileProvider.appex";
    fs::create_directories(app_ / "Contents");
    fs::create_directories(extension_ / "Contents");
    // Bundle::load needs an Info.json, and only the extension is loaded as a Bundle. The
    // application gets none, so reading its entitlements must work without one.
    write(extension_, "Info.json", "{}");
  }
  void TearDown() override { fs::remove_all(root_); }

  static void write(const fs::path& bundle, const std::string& name, const std::string& text) {
    std::ofstream(bundle / "Contents" / name) << text;
  }

  fs::path root_;
  fs::path app_;
  fs::path extension_;
};

TEST_F(InstalledBundles, ExtensionReadsItsApplicationsEntitlements) {
  // The extension has no Entitlements.json yet, so its own value is absent and the application's
  // "production" is taken.
  write(app_, "Entitlements.json", R"({"com.apple.developer.aps-environment": "production"})");
  EXPECT_EQ(apsEnvironment(Bundle::load(extension_)), "production");

  // Now the extension's own "development" disagrees with the application's "production", which
  // gives none. The bundle is loaded again so that the new file is read.
  write(extension_, "Entitlements.json", R"({"com.apple.developer.aps-environment": "development"})");
  EXPECT_EQ(apsEnvironment(Bundle::load(extension_)), std::nullopt);
}

TEST_F(InstalledBundles, UnreadableApplicationEntitlementsGiveNone) {
  // In turn: broken syntax, a number where text is expected, and an array where an object is
  // expected. The extension has no value of its own in this test, so the result depends on the
  // application's file alone.
  for (const char* text : {"{broken", R"({"com.apple.developer.aps-environment": 1})", "[]"}) {
    write(app_, "Entitlements.json", text);
    EXPECT_EQ(apsEnvironment(Bundle::load(extension_)), std::nullopt) << text;
  }
  // With the file gone altogether the result must still be none rather than an exception.
  fs::remove(app_ / "Contents" / "Entitlements.json");
  EXPECT_EQ(apsEnvironment(Bundle::load(extension_)), std::nullopt);
}

}  // namespace
}  // namespace vantrel::bundle
