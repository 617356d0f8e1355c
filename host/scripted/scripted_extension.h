// ScriptedExtension: the extension of one domain over a ScriptedService, for
// the host's tests. Every request runs on a thread of its own task set,
// joined when the extension goes.
#pragma once

#include <memory>

#include "host/scripted/scripted_service.h"
#include "platform/base/task_set.h"
#include "platform/fileprovider/extension_factory.h"

namespace vantrel::host::scripted {

class ScriptedExtension final : public fp::ReplicatedExtension, public fp::CustomActionExtension {
 public:
  ScriptedExtension(ScriptedService& service, std::shared_ptr<fp::Manager> manager)
      : service_(service), manager_(std::move(manager)) {}
  ~ScriptedExtension() override;

  void invalidate() override {}
  std::shared_ptr<fp::Progress> item(const fp::ItemIdentifier& identifier, const fp::Request&,
                                     ItemCompletion completion) override;
  std::shared_ptr<fp::Progress> fetchContents(const fp::ItemIdentifier& identifier, const std::optional<fp::ItemVersion>&,
                                              const fp::Request&, FetchCompletion completion) override;
  std::shared_ptr<fp::Progress> createItem(std::shared_ptr<const fp::Item> itemTemplate, fp::ItemFields,
                                           std::optional<std::filesystem::path> contents, fp::CreateItemOptions,
                                           const fp::Request&, WriteCompletion completion) override;
  std::shared_ptr<fp::Progress> modifyItem(std::shared_ptr<const fp::Item> item, const fp::ItemVersion& baseVersion,
                                           fp::ItemFields changedFields, std::optional<std::filesystem::path> contents,
                                           fp::ModifyItemOptions, const fp::Request&, WriteCompletion completion) override;
  std::shared_ptr<fp::Progress> deleteItem(const fp::ItemIdentifier& identifier, const fp::ItemVersion& baseVersion,
                                           fp::DeleteItemOptions, const fp::Request&, DeleteCompletion completion) override;
  std::shared_ptr<fp::Enumerator> enumerator(const fp::ItemIdentifier& container, const fp::Request&) override;
  std::shared_ptr<fp::Progress> performAction(const std::string& actionIdentifier, std::vector<fp::ItemIdentifier> items,
                                              ActionCompletion completion) override;

 private:
  // Runs `work` on a thread of the task set with the request's progress.
  std::shared_ptr<fp::Progress> run(std::int64_t units,
                                    std::function<void(fp::Progress&, std::stop_token)> work);

  ScriptedService& service_;
  std::shared_ptr<fp::Manager> manager_;
  TaskSet tasks_;
};

// The item a service entry stands for.
std::shared_ptr<const fp::Item> itemOfEntry(const std::string& identifier, const ScriptedService::Entry& entry);

}  // namespace vantrel::host::scripted
