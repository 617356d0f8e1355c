// FailedExtension: the extension of a domain whose plug-in could not be
// loaded or whose factory failed. It answers every request at once with the
// start's error and refuses every enumerator with it, so the domain stays
// registered and reports why it does not sync.
#pragma once

#include <exception>

#include "platform/fileprovider/replicated_extension.h"

namespace vantrel::host {

class FailedExtension final : public fp::ReplicatedExtension {
 public:
  explicit FailedExtension(std::exception_ptr error) : error_(std::move(error)) {}

  void invalidate() override {}
  std::shared_ptr<fp::Progress> item(const fp::ItemIdentifier&, const fp::Request&,
                                     ItemCompletion completion) override;
  std::shared_ptr<fp::Progress> fetchContents(const fp::ItemIdentifier&, const std::optional<fp::ItemVersion>&,
                                              const fp::Request&, FetchCompletion completion) override;
  std::shared_ptr<fp::Progress> createItem(std::shared_ptr<const fp::Item>, fp::ItemFields,
                                           std::optional<std::filesystem::path>, fp::CreateItemOptions,
                                           const fp::Request&, WriteCompletion completion) override;
  std::shared_ptr<fp::Progress> modifyItem(std::shared_ptr<const fp::Item>, const fp::ItemVersion&, fp::ItemFields,
                                           std::optional<std::filesystem::path>, fp::ModifyItemOptions,
                                           const fp::Request&, WriteCompletion completion) override;
  std::shared_ptr<fp::Progress> deleteItem(const fp::ItemIdentifier&, const fp::ItemVersion&, fp::DeleteItemOptions,
                                           const fp::Request&, DeleteCompletion completion) override;
  std::shared_ptr<fp::Enumerator> enumerator(const fp::ItemIdentifier&, const fp::Request&) override;

 private:
  const std::exception_ptr error_;  // never null
};

}  // namespace vantrel::host
