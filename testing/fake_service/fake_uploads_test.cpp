/*
 * Drives the upload routes of the fake over HTTP, from initiate through the signed part URLs to
 * finalize, resume and abort, and checks both the replies and the state behind them. Tests also
 * reach into that state directly, to set switches, to make changes that compete with an upload,
 * and to look at items, stored contents and the change log. Time moves by advancing the test's
 * clock. Each new request needs an idempotency key of its own within a test, and uploadParts
 * derives its initiate key from the digest of the contents, so two different requests with the
 * same contents cannot both go through it.
 */
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "platform/base/sha256.h"
#include "platform/base/uuid.h"
#include "testing/fake_service/fake_transfer_test_support.h"

namespace vantrel::fake {
namespace {

using testing::Sent;
using testing::TransferTest;
using Code = ErrorCode;
using State = Schemas::Upload::statePayload;
using namespace std::chrono_literals;

// Runs with parts of 4 bytes, so that a short string already makes an upload of several parts.
class UploadTest : public TransferTest {
 protected:
  // Applies to uploads initiated from here on; a test that needs another size sets it before its
  // own initiate.
  UploadTest() { setPartSize(4); }

  // The file "old.txt" holding "old contents" in the root.
  Schemas::Item existingFile() { return service_.state()->addFile("w1", "root-w1", "old.txt", "old contents"); }

  // The item must be a file, since its content version id is dereferenced. Size and digest come
  // from `contents`, so a test that wants a mismatch sends other bytes than it announced here.
  static Schemas::UploadRequest replacement(const Schemas::Item& item, const std::string& contents,
                                            std::optional<std::int64_t> baseMetadataVersion = std::nullopt) {
    return {.target = Schemas::Replacement{.itemId = item.id,
                                           .baseContentVersionId = *item.contentVersionId,
                                           .baseMetadataVersion = baseMetadataVersion},
            .size = static_cast<std::int64_t>(contents.size()),
            .sha256 = Sha256::hexOf(contents)};
  }

  // Tests compare this before and after a step to see how many changes the step published.
  std::size_t logLength() { return service_.state()->workspace("w1").log.size(); }
};

TEST_F(UploadTest, NewFileGoesThroughInitiatePartsResumeAndFinalize) {
  const std::string contents = "hello, world!";  // 13 bytes: parts of 4, 4, 4 and 1
  const Sent started = initiate(newFile("f1", "hello.txt", contents), "k-init");
  ASSERT_EQ(started.status, 200) << started.body;
  const auto upload = started.as<Schemas::Upload>();
  EXPECT_EQ(upload.state, State::pending);
  EXPECT_EQ(upload.partSize, 4);
  EXPECT_TRUE(upload.completedParts.empty());
  EXPECT_GT(upload.expiresAt, service_.state()->now());

  // Sent out of order on purpose: part 3 is "orld" (bytes 8 to 11), part 1 "hell", part 2 "o, w".
  // The resume reply must still list them as 1, 2, 3.
  for (std::int64_t n : {3, 1, 2}) {
    EXPECT_EQ(putPart(upload.uploadId, n, contents.substr(static_cast<std::size_t>(n - 1) * 4, 4)).status, 200);
  }
  auto resumed = resume(upload.uploadId, "?include=etags").as<Schemas::Upload>();
  EXPECT_EQ(resumed.completedParts, (std::vector<std::int64_t>{1, 2, 3}));
  ASSERT_TRUE(resumed.partETags);
  EXPECT_EQ(resumed.partETags->size(), 3u);
  // ETags are sent on request only; without the query the member is absent.
  EXPECT_FALSE(resume(upload.uploadId).as<Schemas::Upload>().partETags);

  // Part 4 is still missing. The refusal must publish nothing and leave the upload open, as the
  // same upload is completed below.
  EXPECT_EQ(finalize(upload.uploadId, "k-fin-early").code(), Code::upload_incomplete);
  EXPECT_FALSE(service_.state()->findItem("w1", "f1"));

  ASSERT_EQ(putPart(upload.uploadId, 4, "!").status, 200);
  // Taken after the last part, so the difference counts what finalize alone adds: one log entry
  // for the new file.
  const std::size_t logBefore = logLength();
  const Sent finalized = finalize(upload.uploadId, "k-fin");
  ASSERT_EQ(finalized.status, 200) << finalized.body;
  const auto item = finalized.as<Schemas::Item>();
  EXPECT_EQ(item.id, "f1");
  EXPECT_EQ(item.parentId, "root-w1");
  EXPECT_EQ(item.name, "hello.txt");
  EXPECT_EQ(item.kind, Schemas::Item::kindPayload::file);
  EXPECT_EQ(item.size, 13);
  ASSERT_TRUE(item.contentVersionId);
  EXPECT_TRUE(Uuid::parse(*item.contentVersionId));
  EXPECT_EQ(logLength(), logBefore + 1);
  EXPECT_EQ(service_.state()->workspace("w1").contents.at(*item.contentVersionId).bytes, contents);

  resumed = resume(upload.uploadId).as<Schemas::Upload>();
  EXPECT_EQ(resumed.state, State::committed);
  EXPECT_EQ(resumed.publishedItem, item);

  // A lost reply is replayed byte for byte; the effect happened once.
  const Sent replayed = finalize(upload.uploadId, "k-fin");
  EXPECT_EQ(replayed.body, finalized.body);
  // The repeated key counts as a replay and not as a second effect, and the log has not grown.
  EXPECT_EQ(service_.state()->effects("finalizeUpload"), (EffectCounts{.carriedOut = 1, .replayed = 1}));
  EXPECT_EQ(logLength(), logBefore + 1);
}

// The same key with the same body returns the first reply, so the client gets the same upload
// again. The same key with another body, here another name, is a mismatch. Neither repeat opens a
// second session.
TEST_F(UploadTest, InitiateIsIdempotentByKey) {
  const auto request = newFile("f1", "a.txt", "abc");
  const Sent first = initiate(request, "k1");
  const Sent again = initiate(request, "k1");
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(initiate(newFile("f1", "b.txt", "abc"), "k1").code(), Code::idempotency_mismatch);
  EXPECT_EQ(transfers(*service_.state()).uploads.size(), 1u);
}

// The item keeps its id and moves on by one metadata version, while its content version id
// changes. The old version must stay in the workspace's contents, where a download that started
// from it can still find it.
TEST_F(UploadTest, ReplacementGetsANewContentVersionAndKeepsTheOldOneDownloadable) {
  const Schemas::Item file = existingFile();
  const std::string uploadId = uploadParts(replacement(file, "new contents", file.metadataVersion), "new contents");
  const auto item = finalize(uploadId, "k-fin").as<Schemas::Item>();
  EXPECT_EQ(item.id, file.id);
  EXPECT_EQ(item.metadataVersion, file.metadataVersion + 1);
  EXPECT_EQ(item.size, 12);
  EXPECT_NE(item.contentVersionId, file.contentVersionId);
  EXPECT_EQ(service_.state()->workspace("w1").contents.count(*file.contentVersionId), 1u);
}

// Each case spoils one aspect of a request and expects the code for it. The item "old.txt" serves
// as replacement target, as a parent that is no folder, as a taken name and as a taken id.
TEST_F(UploadTest, InitiateRefusesBadTargetsAndBodies) {
  const Schemas::Item file = existingFile();
  auto staleVersion = replacement(file, "x");
  // A fresh random id is well formed but names no version of the file, so the request fails as
  // stale and not as malformed.
  std::get<Schemas::Replacement>(staleVersion.target).baseContentVersionId = Uuid::random().wire();
  auto unknownItem = replacement(file, "x");
  std::get<Schemas::Replacement>(unknownItem.target).itemId = "missing";
  auto badDigest = newFile("f2", "b.txt", "x");
  // Right length and valid hexadecimal digits, so the upper case is all that is wrong with its
  // form.
  badDigest.sha256 = std::string(64, 'A');

  const struct {
    const char* name;
    std::string body;
    Code code;
  } cases[] = {
      {"stale content version", uploadRequest(staleVersion), Code::stale_base},
      {"stale metadata version", uploadRequest(replacement(file, "x", file.metadataVersion + 1)), Code::stale_base},
      {"unknown item", uploadRequest(unknownItem), Code::not_found},
      {"unknown parent", uploadRequest(newFile("f2", "b.txt", "x", "missing")), Code::not_found},
      {"parent is a file", uploadRequest(newFile("f2", "b.txt", "x", file.id)), Code::invalid_move},
      {"name taken", uploadRequest(newFile("f2", "OLD.txt", "x")), Code::name_collision},
      {"name with a slash", uploadRequest(newFile("f2", "a/b", "x")), Code::invalid_request},
      {"existing item id", uploadRequest(newFile(file.id, "b.txt", "x")), Code::invalid_request},
      {"upper-case digest", uploadRequest(badDigest), Code::invalid_request},
      {"unknown key", R"({"target":{"mode":"create","itemId":"f2","parentId":"root-w1","name":"b"},"size":0,)"
                      R"("sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","extra":1})",
       Code::invalid_request},
      {"null base version", R"({"target":{"mode":"replace","itemId":"x","baseContentVersionId":"v",)"
                            R"("baseMetadataVersion":null},"size":0,"sha256":"00"})",
       Code::invalid_request},
  };
  // Gives every case its own key, k1, k2 and so on; with a shared one the second case would be
  // answered as a reused key instead of being judged by its body.
  int key = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Sent reply = client().post("/workspaces/w1/uploads", c.body, "k" + std::to_string(++key));
    EXPECT_EQ(reply.code(), c.code) << reply.body;
  }
  // No refused initiate may leave a session behind.
  EXPECT_TRUE(transfers(*service_.state()).uploads.empty());

  // Comes last because the lower role would make the requests above fail for a different reason.
  service_.state()->setMembership("u1", "w1", Role::reader);
  EXPECT_EQ(initiate(newFile("f3", "c.txt", "x"), "k-reader").code(), Code::forbidden);
}

// In each of the three parts the initiate succeeds, as uploadParts expects status 200, and the
// state changes afterwards. The refusal can therefore come from finalize alone.
TEST_F(UploadTest, FinalizeRechecksTheTargetAgainstChangesMadeMeanwhile) {
  const Schemas::Item file = existingFile();
  const std::string changed = uploadParts(replacement(file, "mine"), "mine");
  service_.state()->replaceContent("w1", file.id, "theirs");
  EXPECT_EQ(finalize(changed, "k1").code(), Code::stale_base);

  // Read again because the replacement above changed the content version; a request based on
  // `file` would already be refused at initiate as stale.
  const Schemas::Item current = *service_.state()->findItem("w1", file.id);
  // The contents differ from the first upload's "mine", as equal contents would give uploadParts
  // the same initiate key for a different request.
  const std::string vanished = uploadParts(replacement(current, "mine!"), "mine!");
  service_.state()->trash("w1", file.id);
  EXPECT_EQ(finalize(vanished, "k2").code(), Code::not_found);

  // A collision that appears after initiate is caught at finalize.
  const std::string late = uploadParts(newFile("f2", "late.txt", "late"), "late");
  // Differs from "late.txt" in case only and still takes the name.
  service_.state()->addFile("w1", "root-w1", "Late.txt", "first");
  EXPECT_EQ(finalize(late, "k3").code(), Code::name_collision);
}

// With the check left to finalize, an initiate for a name that is already taken goes through,
// parts and all, and the collision shows up only at the end.
TEST_F(UploadTest, NameCollisionCanBeLeftToFinalize) {
  existingFile();
  transfers(*service_.state()).collisionCheck = NewFileCollisionCheck::finalizeOnly;
  const std::string uploadId = uploadParts(newFile("f2", "old.txt", "mine"), "mine");
  EXPECT_EQ(finalize(uploadId, "k").code(), Code::name_collision);
}

// Covers two mismatches: bytes that do not have the announced digest, and parts that do not have
// the announced lengths.
TEST_F(UploadTest, FinalizeRefusesContentsThatDoNotMatchTheRequest) {
  auto request = newFile("f1", "a.txt", "abcdefgh");
  // The parts are "abcd" and "efgX". Count and lengths are right, so the digest is what gives the
  // change away.
  const std::string wrongBytes = uploadParts(request, "abcdefgX");
  EXPECT_EQ(finalize(wrongBytes, "k1").code(), Code::integrity_error);

  // Right bytes in all, but cut at other places than the announced parts.
  request.target = Schemas::NewFile{.itemId = "f2", .parentId = "root-w1", .name = "b.txt"};
  // Initiated by hand because uploadParts would cut the contents properly. It would also reuse the
  // first upload's initiate key, as the digest is the same while the target differs.
  const auto upload = initiate(request, "k-init-2").as<Schemas::Upload>();
  // 3 and 5 bytes join to the right 8 bytes with the right digest, so the refusal must come from
  // the part lengths, which should be 4 and 4.
  ASSERT_EQ(putPart(upload.uploadId, 1, "abc").status, 200);
  ASSERT_EQ(putPart(upload.uploadId, 2, "defgh").status, 200);
  EXPECT_EQ(finalize(upload.uploadId, "k2").code(), Code::integrity_error);
  EXPECT_FALSE(service_.state()->findItem("w1", "f2"));
}

TEST_F(UploadTest, DiscardedPartBodiesKeepTheirLengthsAndETagsAndPublishTheAnnouncedContents) {
  // Set before any part arrives, so that no part of the upload is kept with its body.
  transfers(*service_.state()).discardPartBodies = true;
  const std::string contents = "abcdefghij";  // parts of 4, 4 and 2
  const std::string uploadId = uploadParts(newFile("f1", "a.txt", contents), contents);
  {
    const FakeUpload& upload = transfers(*service_.state()).upload(uploadId);
    // The entries stay, with empty bytes, since finalize tells from them which parts have arrived.
    EXPECT_EQ(upload.parts, (std::map<std::int64_t, std::string>{{1, ""}, {2, ""}, {3, ""}}));
    EXPECT_EQ(upload.etags.at(2), "\"" + Sha256::hexOf("efgh").substr(0, 32) + "\"");
  }
  const auto item = finalize(uploadId, "k-fin").as<Schemas::Item>();
  EXPECT_EQ(item.size, 10);
  // Size and digest are those announced at initiate, as there are no bytes left to compute them
  // from.
  const ContentVersion& stored = service_.state()->workspace("w1").contents.at(*item.contentVersionId);
  EXPECT_EQ(stored.size, 10);
  EXPECT_EQ(stored.sha256, Sha256::hexOf(contents));
  EXPECT_TRUE(stored.bytes.empty());

  // Presence and lengths are still checked against the announced layout.
  const auto shortPart = initiate(newFile("f2", "b.txt", "abcdefgh"), "k-short").as<Schemas::Upload>();
  // 8 bytes need two parts and only the first is there, so finalize stops at the missing part.
  ASSERT_EQ(putPart(shortPart.uploadId, 1, "abcd").status, 200);
  EXPECT_EQ(finalize(shortPart.uploadId, "k-fin-short").code(), Code::upload_incomplete);
  // Now both parts are present, but the second has 3 bytes where 4 are due. The recorded length
  // reveals it even though the body is gone.
  ASSERT_EQ(putPart(shortPart.uploadId, 2, "efg").status, 200);
  EXPECT_EQ(finalize(shortPart.uploadId, "k-fin-short-2").code(), Code::integrity_error);
  EXPECT_FALSE(service_.state()->findItem("w1", "f2"));
}

// Size 0 gives a part count of 0, so even part 1 is out of range and finalize has nothing to wait
// for.
TEST_F(UploadTest, AnEmptyFileHasNoPartsAndFinalizesAtOnce) {
  const auto upload = initiate(newFile("f1", "empty", ""), "k").as<Schemas::Upload>();
  EXPECT_EQ(partURL(upload.uploadId, 1).code(), Code::invalid_request);
  const auto item = finalize(upload.uploadId, "k-fin").as<Schemas::Item>();
  EXPECT_EQ(item.size, 0);
}

TEST_F(UploadTest, PartURLsAreSignedStorageURLsForPartsOfTheUpload) {
  // 9 bytes in parts of 4: lengths 4, 4 and 1, so the valid numbers are 1 to 3.
  const auto upload = initiate(newFile("f1", "a.txt", "123456789"), "k").as<Schemas::Upload>();  // 3 parts
  const auto part = partURL(upload.uploadId, 3).as<Schemas::PartURL>();
  const std::regex form("https://storage\\.vantrel\\.test:" + std::to_string(service_.port()) + "/up/" +
                        upload.uploadId + "/3\\?exp=[0-9]+&sig=[0-9a-f]{64}");
  EXPECT_TRUE(std::regex_match(part.url, form)) << part.url;
  // A part URL must not outlive its upload.
  EXPECT_LE(part.expiresAt, upload.expiresAt);
  // The numbers next to both ends of the range, and a negative one.
  for (std::int64_t outside : {0, 4, -1}) {
    EXPECT_EQ(partURL(upload.uploadId, outside).code(), Code::invalid_request) << outside;
  }
  EXPECT_EQ(partURL("upload-unknown", 1).code(), Code::not_found);
}

TEST_F(UploadTest, AnUploadExpiresOnTheClockOrOnDemand) {
  const auto upload = initiate(newFile("f1", "a.txt", "12345"), "k").as<Schemas::Upload>();
  // Fetched while the upload is alive, since the route refuses to issue URLs once it has expired.
  const std::string url = partURL(upload.uploadId, 1).as<Schemas::PartURL>().url;
  // Equal to the default uploadLifetime, so this also shows that reaching the expiry is enough.
  // The part URL, with its shorter lifetime, has run out as well.
  clock_.advance(24h);
  EXPECT_EQ(resume(upload.uploadId).code(), Code::upload_expired);
  EXPECT_EQ(partURL(upload.uploadId, 1).code(), Code::upload_expired);
  EXPECT_EQ(finalize(upload.uploadId, "k-fin").code(), Code::upload_expired);
  EXPECT_EQ(fetch(http::Method::PUT, url, "1234").status, 403);

  const auto second = initiate(newFile("f2", "b.txt", "12345"), "k2").as<Schemas::Upload>();
  const std::string secondURL = partURL(second.uploadId, 1).as<Schemas::PartURL>().url;
  transfers(*service_.state()).expireUpload(second.uploadId);
  EXPECT_EQ(resume(second.uploadId).code(), Code::upload_expired);
  // This URL is still within its own lifetime, as the clock has not been advanced since. The 403
  // therefore comes from the upload having expired, not from the URL's expiry.
  EXPECT_EQ(fetch(http::Method::PUT, secondURL, "1234").status, 403);
}

// 48 hours is twice the default lifetime. A client that lost the finalize reply can still learn
// from resume that its file was published, and as which item.
TEST_F(UploadTest, ACommittedUploadStaysReadableAfterItsExpiry) {
  const std::string uploadId = uploadParts(newFile("f1", "a.txt", "abc"), "abc");
  ASSERT_EQ(finalize(uploadId, "k").status, 200);
  clock_.advance(48h);
  const auto resumed = resume(uploadId).as<Schemas::Upload>();
  EXPECT_EQ(resumed.state, State::committed);
  ASSERT_TRUE(resumed.publishedItem);
  EXPECT_EQ(resumed.publishedItem->id, "f1");
}

TEST_F(UploadTest, ResumeCanReportChosenPartsAndAnnounceAnotherPartSize) {
  setPartSize(5'242'880);
  const auto upload = initiate(newFile("f1", "a.txt", "abc"), "k").as<Schemas::Upload>();
  EXPECT_EQ(upload.partSize, 5'242'880);
  // A file of 3 bytes has one part, so neither 0 nor 4 is a part of it. The override goes into the
  // reply as it is, which lets a test confront a client with part numbers that make no sense.
  transfers(*service_.state()).upload(upload.uploadId).reportedParts = std::vector<std::int64_t>{0, 4};
  EXPECT_EQ(resume(upload.uploadId).as<Schemas::Upload>().completedParts, (std::vector<std::int64_t>{0, 4}));
}

// Aborting a pending upload removes it, so later calls, a second abort among them, find nothing.
// Aborting a committed one is no error: the receipt says `aborted` false and the upload stays
// committed.
TEST_F(UploadTest, AbortEndsAnUncommittedUploadAndLeavesACommittedOne) {
  const auto abort = [&](const std::string& uploadId) {
    return client().send(http::Method::POST, "/workspaces/w1/uploads/" + uploadId + "/abort", std::nullopt, std::nullopt, {});
  };
  // All parts have been sent, so only the missing finalize separates this upload from a published
  // file.
  const std::string pending = uploadParts(newFile("f1", "a.txt", "abcdef"), "abcdef");
  const Sent aborted = abort(pending);
  ASSERT_EQ(aborted.status, 200) << aborted.body;
  EXPECT_TRUE(aborted.as<Schemas::AbortReceipt>().aborted);
  EXPECT_EQ(resume(pending).code(), Code::not_found);
  EXPECT_EQ(finalize(pending, "k-fin").code(), Code::not_found);
  EXPECT_EQ(abort(pending).code(), Code::not_found);
  EXPECT_FALSE(service_.state()->findItem("w1", "f1"));

  const std::string committed = uploadParts(newFile("f2", "b.txt", "xyz"), "xyz");
  ASSERT_EQ(finalize(committed, "k-fin-2").status, 200);
  EXPECT_FALSE(abort(committed).as<Schemas::AbortReceipt>().aborted);
  EXPECT_EQ(resume(committed).as<Schemas::Upload>().state, State::committed);
}

TEST_F(UploadTest, UploadsAreVisibleOnlyToTheirOwnUser) {
  const auto upload = initiate(newFile("f1", "a.txt", "abc"), "k").as<Schemas::Upload>();
  std::string otherToken;
  {
    auto state = service_.state();
    state->addUser("u2");
    // The second user may edit the same workspace, so the refusal is about who owns the upload and
    // not about access to the workspace.
    state->setMembership("u2", "w1", Role::editor);
    otherToken = state->issueAccessToken("u2");
  }
  const testing::ApiClient other(service_, otherToken);
  // The code is not_found and not forbidden, so the reply does not reveal that the upload exists.
  EXPECT_EQ(other.get("/workspaces/w1/uploads/" + upload.uploadId).code(), Code::not_found);
}

}  // namespace
}  // namespace vantrel::fake
