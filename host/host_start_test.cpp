// The host's start after a killed run or a damaged file: leftovers of
// transfers are swept, a damaged replica is set aside and rebuilt without
// keeping the other domains from serving, and the user's files in it are
// preserved.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "host/test_host.h"
#include "platform/base/uuid.h"
#include "platform/fileprovider/error.h"

namespace vantrel::host {
namespace {

using fp::ItemIdentifier;
using Request = scripted::ScriptedService::Request;

std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::filesystem::path& file, const std::string& contents) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << contents;
}

// The entries of `folder` whose names start with `prefix`.
std::vector<std::filesystem::path> entriesStartingWith(const std::filesystem::path& folder, const std::string& prefix) {
  std::vector<std::filesystem::path> found;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
  }
  return found;
}

TEST(HostStartTest, TransfersLeftoversAreSweptAndDraftsKept) {
  TestHost test;
  const std::filesystem::path temporary = test.addDomain().replica().temporaryDirectory();
  const std::string uuid = Uuid::random().wire();
  const std::vector<std::string> swept{"in-" + uuid, "fetched-" + uuid, uuid};
  const std::vector<std::string> kept{"draft-" + uuid, "draft-" + uuid + ".json", "in-" + Uuid::random().upper(),
                                      "in-notes.txt", "notes.txt"};
  for (const auto& name : swept) writeFile(temporary / name, std::string(4096, 'x'));
  for (const auto& name : kept) writeFile(temporary / name, "mine");

  test.restart();
  for (const auto& name : swept) EXPECT_FALSE(std::filesystem::exists(temporary / name)) << name;
  for (const auto& name : kept) EXPECT_EQ(readFile(temporary / name), "mine") << name;
}

TEST(HostStartTest, ADamagedReplicaIsSetAsideAndRebuiltWhileTheOtherDomainsServe) {
  TestHost test;
  test.service().put("a", {ItemIdentifier::rootContainer().rawValue(), "a.txt", false, "hello", 1});
  for (const std::string name : {"one", "two", "three"}) {
    test.addDomain(name, "Domain " + name);
    test.syncAll(ItemIdentifier::workingSet(), name);
  }
  // An unsent file in the domain about to be damaged.
  test.service().failNext(Request::create, std::make_exception_ptr(fp::Error(fp::Error::serverUnreachable)));
  test.domain("two").createFile(ItemIdentifier::rootContainer(), "unsent.txt", test.localFile("unsent"), nullptr, {});
  const std::filesystem::path damaged = test.domain("two").replica().folder();

  test.host().shutdown();
  writeFile(damaged / "replica.sqlite", std::string(8192, 'G'));
  test.restart();

  for (const std::string name : {"one", "three"}) {
    EXPECT_TRUE(test.domain(name).replica().item(ItemIdentifier("a"))) << name;
    EXPECT_EQ(readFile(test.fetch(ItemIdentifier("a"), name)), "hello") << name;
  }
  DomainHost& rebuilt = test.domain("two");
  EXPECT_FALSE(rebuilt.replica().item(ItemIdentifier("a")));
  test.syncAll(ItemIdentifier::workingSet(), "two");
  EXPECT_EQ(readFile(test.fetch(ItemIdentifier("a"), "two")), "hello");

  const auto setAside = entriesStartingWith(damaged.parent_path(), damaged.filename().string() + ".damaged-");
  ASSERT_EQ(setAside.size(), 1u);
  EXPECT_EQ(readFile(setAside[0] / "replica.sqlite"), std::string(8192, 'G'));
  const auto preserved = entriesStartingWith(test.folder() / "preserved", "Preserved Domain two ");
  ASSERT_EQ(preserved.size(), 1u);
  std::vector<std::string> contents;
  for (const auto& entry : std::filesystem::directory_iterator(preserved[0])) contents.push_back(readFile(entry.path()));
  EXPECT_EQ(contents, std::vector<std::string>{"unsent"});
}

// Not damage but a replica out of reach: nothing is set aside, and the domain
// answers with the error while the others serve.
TEST(HostStartTest, AReplicaOutOfReachLeavesItsDomainAnsweringWithTheError) {
  TestHost test;
  test.service().put("a", {ItemIdentifier::rootContainer().rawValue(), "a.txt", false, "hello", 1});
  for (const std::string name : {"one", "two"}) test.addDomain(name, "Domain " + name);
  const std::filesystem::path folder = test.domain("two").replica().folder();
  test.host().shutdown();
  std::filesystem::remove_all(folder);
  writeFile(folder, "in the way");
  test.restart();

  test.syncAll(ItemIdentifier::workingSet(), "one");
  EXPECT_EQ(readFile(test.fetch(ItemIdentifier("a"), "one")), "hello");
  std::string refusal;
  try {
    test.syncAll(ItemIdentifier::workingSet(), "two");
  } catch (const std::exception& error) {
    refusal = error.what();
  }
  EXPECT_NE(refusal.find(folder.filename().string()), std::string::npos) << refusal;
  EXPECT_EQ(readFile(folder), "in the way");
  EXPECT_TRUE(entriesStartingWith(folder.parent_path(), folder.filename().string() + ".damaged-").empty());
}

// A domain whose replica is out of reach is the one a user removes; which of
// its files are unsent cannot be read, so a removal that keeps unsent files
// keeps every one that may be, and deletes none of them.
TEST(HostStartTest, RemovingADomainWhoseReplicaIsOutOfReachKeepsTheFilesItMayHold) {
  TestHost test;
  DomainHost& domain = test.addDomain("two", "Domain two");
  test.service().failNext(Request::create, std::make_exception_ptr(fp::Error(fp::Error::notAuthenticated)));
  domain.createFile(ItemIdentifier::rootContainer(), "draft.txt", test.localFile("unsent"), nullptr, {});
  const std::filesystem::path folder = domain.replica().folder();
  test.host().shutdown();
  for (const auto& entry : entriesStartingWith(folder, "replica.sqlite")) std::filesystem::remove(entry);
  std::filesystem::create_directory(folder / "replica.sqlite");  // cannot be opened, and is no damaged database
  test.restart();
  EXPECT_ANY_THROW(test.syncAll(ItemIdentifier::workingSet(), "two"));

  const auto preserved =
      test.host().removeDomain({"two", "Domain two"}, fp::DomainRemovalMode::preserveDirtyUserData);
  ASSERT_TRUE(preserved);
  std::vector<std::string> kept;
  for (const auto& entry : std::filesystem::directory_iterator(*preserved)) kept.push_back(readFile(entry.path()));
  EXPECT_EQ(kept, std::vector<std::string>{"unsent"});
  EXPECT_TRUE(test.host().domains().empty());
}

}  // namespace
}  // namespace vantrel::host
