/*
 * Throws real exceptions, stores them through capture and checks what describeError and
 * isCancellation make of them. Other checks cover user info, a wrapped error and the fixed texts
 * of CocoaError. Domains are written out as literals, so a changed constant fails here instead of
 * changing both sides of the comparison.
 */
#include "platform/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <system_error>

namespace vantrel {
namespace {

// The returned pointer keeps the exception alive after the handler ends. If nothing is thrown the
// result is null, which describeError shows as an empty domain, so a table row would fail.
std::exception_ptr capture(auto&& thrower) {
  try {
    thrower();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(DescribeError, ViewsEveryKindOfThrownValue) {
  struct Row {
    std::exception_ptr error;
    std::string domain;
    std::int64_t code;
  };
  // The rows reach each catch clause of describeError: Error types, system errors, another
  // std::exception, and an int that is no exception class at all.
  const Row rows[] = {
      {capture([] { throw CocoaError(CocoaError::fileWriteInvalidFileName, "bad name"); }),
       "NSCocoaErrorDomain", 642},
      {capture([] { throw POSIXError(ENOENT); }), "NSPOSIXErrorDomain", ENOENT},
      {capture([] { throw std::system_error(ELOOP, std::generic_category()); }),
       "NSPOSIXErrorDomain", ELOOP},
      {capture([] {
         throw std::filesystem::filesystem_error("mkdir", std::make_error_code(std::errc::not_a_directory));
       }),
       "NSPOSIXErrorDomain", ENOTDIR},
      {capture([] { throw CancellationError(); }), "Swift.CancellationError", 1},
      {capture([] { throw std::runtime_error("odd"); }), "VantrelUnknownError", 0},
      {capture([] { throw 42; }), "VantrelUnknownError", 0},
  };
  for (const auto& row : rows) {
    const ErrorView view = describeError(row.error);
    EXPECT_EQ(view.domain, row.domain);
    EXPECT_EQ(view.code, row.code);
    EXPECT_FALSE(view.description.empty());
  }
}

TEST(DescribeError, KeepsUserInfoAndTheUnderlyingChain) {
  const auto inner = capture([] { throw POSIXError(EACCES, "open"); });
  const auto outer = capture([&] {
    // The text argument selects the constructor that takes the caller's description, and inner
    // becomes the underlying error.
    throw CocoaError(CocoaError::xpcConnectionReplyInvalid, "wrapped", {{"item", "x"}}, inner);
  });
  const ErrorView view = describeError(outer);
  EXPECT_EQ(view.userInfo.at("item"), "x");
  ASSERT_NE(view.underlying, nullptr);
  EXPECT_EQ(view.underlying->domain, "NSPOSIXErrorDomain");
  EXPECT_EQ(view.underlying->code, EACCES);
  // Only the prefix is compared, because the rest comes from strerror and can depend on the
  // locale.
  EXPECT_NE(view.underlying->description.find("open: "), std::string::npos);
}

TEST(CocoaError, EveryCodeHasItsOwnFixedText) {
  // propertyListReadCorrupt is not in the list: it shares its text with coderReadCorrupt, so the
  // count of distinct texts below would come out one short.
  const CocoaError::Code codes[] = {
      CocoaError::fileNoSuchFile,        CocoaError::fileReadUnknown,
      CocoaError::fileReadNoPermission,  CocoaError::fileReadNoSuchFile,
      CocoaError::fileWriteNoPermission, CocoaError::fileWriteOutOfSpace,
      CocoaError::fileWriteInvalidFileName, CocoaError::userCancelled,
      CocoaError::featureUnsupported,    CocoaError::xpcConnectionReplyInvalid,
      CocoaError::coderReadCorrupt,      CocoaError::coderInvalidValue,
  };
  std::set<std::string> texts;
  for (const auto code : codes) {
    const CocoaError error(code);
    EXPECT_EQ(error.domain(), "NSCocoaErrorDomain");
    EXPECT_EQ(error.code(), code);
    EXPECT_EQ(error.description(), CocoaError::describe(code));
    texts.insert(error.description());
  }
  // The set drops duplicates, so equal sizes mean that no two listed codes share a text.
  EXPECT_EQ(texts.size(), std::size(codes));
  EXPECT_EQ(CocoaError::describe(CocoaError::userCancelled), "The operation was cancelled.");
  EXPECT_EQ(CocoaError::describe(9999), "The operation couldn't be completed.");
  // Shows that no listed code fell through to the default text.
  EXPECT_EQ(texts.count("The operation couldn't be completed."), 0u);
}

TEST(DescribeError, CancellationIsToldApart) {
  EXPECT_TRUE(isCancellation(capture([] { throw CancellationError(); })));
  // ECANCELED is an ordinary errno value here, so code that lets cancellation through does not
  // treat it as one.
  EXPECT_FALSE(isCancellation(capture([] { throw POSIXError(ECANCELED); })));
  EXPECT_FALSE(isCancellation(nullptr));
  EXPECT_TRUE(describeError(nullptr).domain.empty());
}

}  // namespace
}  // namespace vantrel
