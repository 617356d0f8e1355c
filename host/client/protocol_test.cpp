/*
 * Checks the line protocol and the JSON forms of errors and domains within one process, with no
 * daemon. The socket tests build a Pair, send at end a and read at end b; where a line may be more
 * than the socket buffers, the sending runs on a second thread so that reader and writer can
 * progress together. Those tests drop b before joining the writer, because closing the reader
 * frees a send that is still blocked. The error and domain tests use no socket: they pass a value
 * through JSON and back, or hand in damaged JSON and expect a certain exception type.
 */
#include "host/client/protocol.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "host/client/domain_json.h"
#include "platform/fileprovider/error.h"

namespace vantrel::host {
namespace {

// Both ends of a connected socket pair.
struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = std::make_unique<LineChannel>(fds[0]);
    b = std::make_unique<LineChannel>(fds[1]);
  }
  std::unique_ptr<LineChannel> a, b;
};

// Gives back the exception that throwError() raises for `json`, so that a test can look at its
// fields. An exception of a type other than E is not caught here and fails the test.
template <class E>
E rethrown(const nlohmann::json& json) {
  try {
    throwError(json);
  } catch (const E& error) {
    return error;
  }
  ADD_FAILURE() << "not thrown as expected: " << json.dump();
  throw;
}

TEST(ProtocolTest, ErrorsKeepTheirDomainCodeAndItem) {
  const auto collision = rethrown<fp::Error>(
      errorToJson(std::make_exception_ptr(fp::Error(
          fp::Error::filenameCollision, {{std::string(fp::Error::kCollidingItemKey), "other"}}))));
  EXPECT_EQ(collision.code(), fp::Error::filenameCollision);
  EXPECT_EQ(collision.userInfo().at(std::string(fp::Error::kCollidingItemKey)), "other");

  const auto cocoa = rethrown<CocoaError>(errorToJson(
      std::make_exception_ptr(CocoaError(CocoaError::coderReadCorrupt, "damaged"))));
  EXPECT_EQ(cocoa.description(), "damaged");
  rethrown<CancellationError>(errorToJson(std::make_exception_ptr(CancellationError())));
  const auto posix = rethrown<POSIXError>(errorToJson(std::make_exception_ptr(POSIXError(ENOENT, "x"))));
  EXPECT_EQ(posix.domain(), kPOSIXErrorDomain);
  EXPECT_EQ(posix.code(), ENOENT);
  // An error with no domain, and one whose description is an object instead of a text, must come
  // out as ProtocolError and not as a partly filled error.
  rethrown<ProtocolError>(nlohmann::json{{"code", 1}});
  rethrown<ProtocolError>(nlohmann::json{{"domain", "D"}, {"code", 1}, {"description", {{"k", "v"}}}});
}

TEST(ProtocolTest, LinesArriveWholeAndTooLongLinesAreRefused) {
  Pair pair;
  pair.a->writeLine("{\"method\":\"domains\"}");
  pair.a->writeLine("second");
  EXPECT_EQ(pair.b->readLine({}), "{\"method\":\"domains\"}");
  EXPECT_EQ(pair.b->readLine({}), "second");
  EXPECT_FALSE(pair.b->peerClosed());

  // The line is 10000 bytes over the limit, so the write may block until somebody drains the other
  // end; on the reading thread it could wait for ever.
  std::thread writer([&] {
    try {
      pair.a->writeLine(std::string(kMaxLineBytes + 10000, 'x'));
    } catch (const POSIXError&) {  // the reader may leave first
    }
  });
  EXPECT_THROW(pair.b->readLine({}), ProtocolError);
  // With the reader gone, a blocked write fails and join() returns. It is also what makes
  // peerClosed() true on the other end below.
  pair.b.reset();
  writer.join();
  EXPECT_TRUE(pair.a->peerClosed());
}

TEST(ProtocolTest, TheLineLimitHoldsWhereverTheReadsEnd) {
  // Sent in pieces that end the line inside the last read, which is where a
  // check made before each read let a longer line through.
  struct Case {
    std::size_t length;
    bool accepted;
  };
  // The limit counts the bytes before the line feed: exactly kMaxLineBytes passes although the
  // feed comes on top, and one byte more is refused.
  for (const Case& c : {Case{kMaxLineBytes, true}, Case{kMaxLineBytes + 1, false}, Case{kMaxLineBytes + 5000, false}}) {
    Pair pair;
    std::thread writer([&] {
      const std::string line = std::string(c.length, 'x') + "\n";
      for (std::size_t at = 0; at < line.size(); at += 1000) {
        const std::string piece = line.substr(at, 1000);
        // MSG_NOSIGNAL turns a write to a closed reader into an error return; without it SIGPIPE
        // would end the whole test program.
        if (::send(pair.a->fd(), piece.data(), piece.size(), MSG_NOSIGNAL) < 0) return;  // the reader left
      }
    });
    if (c.accepted) {
      EXPECT_EQ(pair.b->readLine({})->size(), c.length);
    } else {
      EXPECT_THROW(pair.b->readLine({}), ProtocolError) << c.length;
    }
    pair.b.reset();
    writer.join();
  }
}

TEST(ProtocolTest, AReadWithATimeOutEndsWhenNoWholeLineCame) {
  Pair pair;
  ::send(pair.a->fd(), "partial", 7, MSG_NOSIGNAL);
  try {
    // Seven bytes are waiting but no line feed, so the read must neither hand them out as a line
    // nor wait on past its 20 ms.
    pair.b->readLine({}, std::chrono::milliseconds(20));
    ADD_FAILURE() << "no time-out";
  } catch (const POSIXError& error) {
    EXPECT_EQ(error.code(), ETIMEDOUT);
  }
}

TEST(ProtocolTest, AReadStopsWhenItsTokenIsStopped) {
  Pair pair;
  std::stop_source stop;
  // The stop may come before the read begins or while it waits; both must end in
  // CancellationError.
  std::thread stopper([&] { stop.request_stop(); });
  EXPECT_THROW(pair.b->readLine(stop.get_token()), CancellationError);
  stopper.join();
}

TEST(ProtocolTest, DomainsRoundTripAndDamagedOnesAreRefused) {
  const fp::Domain domain{"vantrel-account-1", "Vantrel", true, false, true};
  EXPECT_EQ(domainFromJson(domainToJson(domain)), domain);
  nlohmann::json extra = domainToJson(domain);
  extra["more"] = 1;
  nlohmann::json wrongType = domainToJson(domain);
  wrongType["isHidden"] = "yes";
  nlohmann::json empty = domainToJson(domain);
  empty["identifier"] = "";
  // In order: an unknown key, a text where a bool belongs, an empty identifier, and an array in
  // place of the object.
  for (const nlohmann::json& json : {extra, wrongType, empty, nlohmann::json::array()}) {
    EXPECT_THROW(domainFromJson(json), CocoaError) << json.dump();
  }
}

}  // namespace
}  // namespace vantrel::host
