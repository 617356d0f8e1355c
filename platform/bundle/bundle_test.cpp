/*
 * Checks Bundle::load and the lookups on a loaded Bundle against real files. Each test gets its
 * own temporary "Vantrel.app", writes Info.json and Entitlements.json into its Contents folder,
 * then loads the folder and checks either the values or the exception. A missing Info.json is
 * expected as POSIXError, and a file that is not an acceptable JSON object as CocoaError. Files
 * written earlier in a test stay until they are overwritten, so the looping tests write both files
 * on every pass.
 */
#include "platform/bundle/bundle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/base/error.h"

namespace vantrel::bundle {
namespace {

namespace fs = std::filesystem;

class BundleOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable string and
    // holds the real folder name only after the call.
    std::string pattern = ::testing::TempDir() + "bundle-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    app_ = root_ / "Vantrel.app";
    fs::create_directories(app_ / "Contents");
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the next load. Opening truncates, so a second write replaces the first.
    std::ofstream(app_ / "Contents" / name) << text;
  }

  fs::path root_;
  fs::path app_;
};

TEST_F(BundleOnDisk, ReadsInformationKeysWithTheirTypes) {
  write("Info.json", R"({"VantrelMode": "staging", "Count": 3, "Flag": true, "Empty": ""})");
  write("Entitlements.json", R"({"com.apple.developer.aps-environment": "production", "n": 1})");
  const Bundle bundle = Bundle::load(app_);

  EXPECT_EQ(bundle.path(), app_);
  EXPECT_EQ(bundle.string("VantrelMode"), "staging");
  // A present non-string value is visible as such, yet reads as "" as text.
  ASSERT_NE(bundle.object("Count"), nullptr);
  EXPECT_EQ(*bundle.object("Count"), 3);
  EXPECT_EQ(bundle.string("Count"), "");
  EXPECT_EQ(bundle.string("Flag"), "");
  // string() gives "" for both "Count" and "Missing"; only object() tells them apart, with a value
  // for the one and null for the other.
  EXPECT_EQ(bundle.object("Missing"), nullptr);
  EXPECT_EQ(bundle.string("Missing"), "");
  ASSERT_NE(bundle.object("Empty"), nullptr);
  // Keys are exact.
  EXPECT_EQ(bundle.object("vantrelmode"), nullptr);

  EXPECT_EQ(bundle.entitlement("com.apple.developer.aps-environment"), "production");
  // Unlike string(), entitlement() gives none rather than "" for a value that is not text.
  EXPECT_EQ(bundle.entitlement("n"), std::nullopt);
  EXPECT_EQ(bundle.entitlement("missing"), std::nullopt);
}

TEST_F(BundleOnDisk, WithoutEntitlementsFileHasNoEntitlements) {
  write("Info.json", "{}");
  EXPECT_TRUE(Bundle::load(app_).entitlements().empty());
}

TEST_F(BundleOnDisk, MissingInfoIsAPosixError) {
  try {
    Bundle::load(app_);
    FAIL() << "loaded a bundle without Info.json";
  } catch (const POSIXError& error) {
    EXPECT_EQ(error.errnoValue(), ENOENT);
  }
}

TEST_F(BundleOnDisk, FilesThatAreNotJsonObjectsAreCorrupt) {
  // Each row spoils one file and keeps the other a valid "{}", so the error can only come from the
  // file named. The second and third rows are well-formed JSON whose top level is not an object.
  for (const auto& [file, info, entitlements] : {
           std::tuple{"Info.json", "{not json", "{}"},
           std::tuple{"Info.json", R"(["VantrelMode"])", "{}"},
           std::tuple{"Entitlements.json", "{}", "\"production\""},
       }) {
    write("Info.json", info);
    write("Entitlements.json", entitlements);
    try {
      Bundle::load(app_);
      // ADD_FAILURE lets the remaining rows run, where FAIL would leave the test.
      ADD_FAILURE() << "loaded a malformed " << file;
    } catch (const CocoaError& error) {
      EXPECT_EQ(error.code(), CocoaError::coderReadCorrupt) << file;
    }
  }
}

// Arrays `levels` deep as the value of "a", inside the file's object.
std::string nested(std::size_t levels) {
  // nested(2) is {"a":[[]]}, which is three levels deep once the enclosing object is counted.
  return "{\"a\":" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

TEST_F(BundleOnDisk, AFileNestedBeyondTheLimitIsCorruptNotACrash) {
  // One array fewer than the limit plus the enclosing object comes to exactly kDeepestNesting
  // levels, the deepest file that must still load. The rows below add one more array and must
  // fail.
  write("Info.json", nested(kDeepestNesting - 1));
  write("Entitlements.json", nested(kDeepestNesting - 1));
  const Bundle deepest = Bundle::load(app_);
  EXPECT_TRUE(deepest.object("a")->is_array());
  EXPECT_EQ(deepest.entitlements().size(), 1u);

  // The million-level row stands for input where recursing once per level could exhaust the stack;
  // it has to end in the same error as a file just one level too deep.
  for (const auto& [info, entitlements] : {std::pair{nested(kDeepestNesting), std::string("{}")},
                                           std::pair{std::string("{}"), nested(kDeepestNesting)},
                                           std::pair{nested(1'000'000), std::string("{}")}}) {
    write("Info.json", info);
    write("Entitlements.json", entitlements);
    try {
      Bundle::load(app_);
      ADD_FAILURE() << "loaded a file nested too deeply";
    } catch (const CocoaError& error) {
      EXPECT_EQ(error.code(), CocoaError::coderReadCorrupt);
    }
  }
}

}  // namespace
}  // namespace vantrel::bundle
