// The scene of the write requests' tests: the extension of a signed-in
// account (workspace A editor, B reader) at the fake service, with uploads
// routed to the fake's storage; templates and items as the host describes
// them; and the answers of create, modify and delete as the system gets them.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "VantrelFileProvider/extension_test_support.h"
#include "VantrelFileProvider/provider_extension.h"
#include "platform/fileprovider/basic_item.h"
#include "platform/fileprovider/error.h"
#include "sync/engine/storage_transport.h"

namespace vantrel::testing {

// What one create, modify or delete answered, and how many working-set
// signals the system had received when it answered.
struct WriteAnswer {
  std::mutex mutex;
  std::condition_variable done;
  int calls = 0;
  std::shared_ptr<const fp::Item> item;
  fp::ItemFields pending;
  bool shouldFetch = false;
  std::exception_ptr error;
  std::size_t signalsAtAnswer = 0;

  bool await() {
    std::unique_lock lock(mutex);
    return done.wait_for(lock, std::chrono::seconds(30), [&] { return calls > 0; });
  }
  void take(std::shared_ptr<const fp::Item> answered, fp::ItemFields fields, bool fetch, std::exception_ptr failure,
            std::size_t signals) {
    std::lock_guard lock(mutex);
    ++calls;
    item = std::move(answered);
    pending = fields;
    shouldFetch = fetch;
    error = std::move(failure);
    signalsAtAnswer = signals;
    done.notify_all();
  }
  std::int64_t code() const { return viewOf(error).code; }
  // The item a collision or rejected-deletion error carries; null otherwise.
  std::shared_ptr<const fp::Item> carriedItem() const {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const fp::Error& carrying) {
      return carrying.item();
    } catch (...) {
    }
    return nullptr;
  }
  std::string failure() const { return viewOf(error).description; }
};

class WritesTest : public ExtensionTest {
 protected:
  void SetUp() override {
    ExtensionTest::SetUp();
    StorageTransport::setShared(std::make_shared<const StorageTransport>(StorageTransport::Options{
        .extraCertificateAuthorities = fake.certificateAuthorityFile(),
        .loopbackRoutes = {{std::string(fake::hostName(fake::FakeHost::storage)), fake.port()}}}));
    std::filesystem::create_directories(root_ / "local");
  }

  void TearDown() override {
    extension.reset();
    ExtensionTest::TearDown();
  }

  void startAccount() {
    account.emplace(mountAccount());
    extension = std::make_unique<ProviderExtension>(environment());
  }

  fp::ItemIdentifier inA(const std::string& id) const { return identifierIn(0, id); }
  fp::ItemIdentifier inB(const std::string& id) const { return identifierIn(1, id); }

  // A local file with `text`, as the host hands contents over.
  std::filesystem::path localFile(const std::string& name, const std::string& text) const {
    const auto file = root_ / "local" / name;
    writeText(file, text);
    return file;
  }

  // The template of a new item: a folder, a file (content type of its name)
  // or, with `answersType` false, one that does not answer its content type.
  static std::shared_ptr<const fp::Item> newItem(const std::string& temporaryID, fp::ItemIdentifier parent,
                                                 const std::string& name, bool folder,
                                                 bool answersType = true,
                                                 std::optional<fp::ItemVersion> version = std::nullopt) {
    std::optional<fp::ContentType> type;
    if (answersType) type = folder ? fp::ContentType::folder() : fp::ContentType::forFilename(name);
    return std::make_shared<fp::BasicItem>(fp::BasicItem::Properties{.identifier = fp::ItemIdentifier(temporaryID),
                                                                     .parent = std::move(parent),
                                                                     .filename = name,
                                                                     .contentType = type,
                                                                     .version = std::move(version)});
  }

  // An item as the user left it: `identifier` in `parent` named `name`.
  static std::shared_ptr<const fp::Item> itemAs(fp::ItemIdentifier identifier, fp::ItemIdentifier parent,
                                                const std::string& name) {
    return std::make_shared<fp::BasicItem>(
        fp::BasicItem::Properties{.identifier = std::move(identifier), .parent = std::move(parent), .filename = name});
  }

  // The version the extension published for `record`.
  static fp::ItemVersion versionOf(const Components::Schemas::Item& record) {
    const std::string content = record.contentVersionId.value_or("");
    const std::string metadata = std::to_string(record.metadataVersion);
    return {Bytes(content.begin(), content.end()), Bytes(metadata.begin(), metadata.end())};
  }

  std::shared_ptr<fp::Progress> create(std::shared_ptr<const fp::Item> itemTemplate, WriteAnswer& answer,
                                       std::optional<std::filesystem::path> contents = std::nullopt,
                                       fp::CreateItemOptions options = {}) {
    return extension->createItem(std::move(itemTemplate), fp::ItemFields(), std::move(contents), options, {},
                                 answerInto(answer));
  }
  std::shared_ptr<fp::Progress> modify(std::shared_ptr<const fp::Item> item, const fp::ItemVersion& base,
                                       fp::ItemFields changed, WriteAnswer& answer,
                                       std::optional<std::filesystem::path> contents = std::nullopt,
                                       fp::ModifyItemOptions options = {}) {
    return extension->modifyItem(std::move(item), base, changed, std::move(contents), options, {},
                                 answerInto(answer));
  }
  std::shared_ptr<fp::Progress> remove(const fp::ItemIdentifier& identifier, const fp::ItemVersion& base,
                                       WriteAnswer& answer) {
    return extension->deleteItem(identifier, base, {}, {}, [this, &answer](std::exception_ptr error) {
      answer.take(nullptr, fp::ItemFields(), false, std::move(error), workingSetSignals());
    });
  }

  std::size_t workingSetSignals() const {
    std::size_t count = 0;
    for (const auto& container : signals()) count += container == fp::ItemIdentifier::workingSet() ? 1 : 0;
    return count;
  }
  // The service's record of `id` in workspace A now.
  Components::Schemas::Item recordInA(const std::string& id) { return fake.state()->item(kWorkspaceA, id); }
  // Requests to the API with `method` on paths matching `pattern`.
  std::size_t apiRequests(std::string_view method, const std::string& pattern) const {
    return requestsTo(fake::FakeHost::api, method, pattern);
  }

  std::optional<AccountMount> account;
  std::unique_ptr<ProviderExtension> extension;

 private:

  fp::ItemIdentifier identifierIn(std::size_t workspace, const std::string& id) const {
    return account->identifier(account->catalog().workspaces[workspace].workspace, id);
  }
  fp::ReplicatedExtension::WriteCompletion answerInto(WriteAnswer& answer) {
    return [this, &answer](std::shared_ptr<const fp::Item> item, fp::ItemFields pending, bool fetch,
                           std::exception_ptr error) {
      answer.take(std::move(item), pending, fetch, std::move(error), workingSetSignals());
    };
  }
};

}  // namespace vantrel::testing
