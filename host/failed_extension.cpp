/*
 * Answers each request with the one stored error, on the caller's thread and before the method
 * returns. A caller must therefore be ready for its completion to run before it holds the
 * Progress; awaitRequest is, as its mailbox exists before the start and is checked before any
 * wait. The stored pointer is const, so every request gets the same error.
 */
#include "host/failed_extension.h"

namespace vantrel::host {
namespace {

// The completion has already run when the caller receives this, so cancelling it changes no
// outcome.
std::shared_ptr<fp::Progress> answered() { return std::make_shared<fp::Progress>(0); }

}  // namespace

std::shared_ptr<fp::Progress> FailedExtension::item(const fp::ItemIdentifier&, const fp::Request&,
                                                    ItemCompletion completion) {
  completion(nullptr, error_);
  return answered();
}

std::shared_ptr<fp::Progress> FailedExtension::fetchContents(const fp::ItemIdentifier&,
                                                             const std::optional<fp::ItemVersion>&,
                                                             const fp::Request&, FetchCompletion completion) {
  // Neither contents nor an item come with the error.
  completion(std::nullopt, nullptr, error_);
  return answered();
}

std::shared_ptr<fp::Progress> FailedExtension::createItem(std::shared_ptr<const fp::Item>, fp::ItemFields,
                                                          std::optional<std::filesystem::path>,
                                                          fp::CreateItemOptions, const fp::Request&,
                                                          WriteCompletion completion) {
  completion(nullptr, {}, false, error_);
  return answered();
}

std::shared_ptr<fp::Progress> FailedExtension::modifyItem(std::shared_ptr<const fp::Item>, const fp::ItemVersion&,
                                                          fp::ItemFields, std::optional<std::filesystem::path>,
                                                          fp::ModifyItemOptions, const fp::Request&,
                                                          WriteCompletion completion) {
  completion(nullptr, {}, false, error_);
  return answered();
}

std::shared_ptr<fp::Progress> FailedExtension::deleteItem(const fp::ItemIdentifier&, const fp::ItemVersion&,
                                                          fp::DeleteItemOptions, const fp::Request&,
                                                          DeleteCompletion completion) {
  completion(error_);
  return answered();
}

std::shared_ptr<fp::Enumerator> FailedExtension::enumerator(const fp::ItemIdentifier&, const fp::Request&) {
  // There is no completion to carry the error, so it is thrown with its original type.
  // rethrow_exception requires a pointer that is not null.
  std::rethrow_exception(error_);
}

}  // namespace vantrel::host
