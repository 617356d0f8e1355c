// ReplicatedExtension: the interface through which the File Provider system
// (our host) drives the extension of one domain; CustomActionExtension: the
// actions the extension offers on items.
//
// The host keeps a replica of the domain and asks the extension for what it
// lacks: the items of a container (through an Enumerator), one item, the
// contents of a file; and it hands the extension the user's changes: new
// items, modified items, deleted items.
//
// Requests: every request method returns its Progress at once, without
// waiting for network, disk or lock work, and calls its completion exactly
// once, later, from any thread (a few answers come before the method
// returns, on the calling thread). Cancelling the Progress asks the request
// to stop; it still completes, typically with the Cocoa error
// userCancelled. Errors reach the completion as platform errors (a
// vantrel::Error in a non-null std::exception_ptr; null means success): the
// File Provider domain's errors, whose codes tell the host what to do, and
// Cocoa errors. Requests may run concurrently, in any interleaving.
//
// Files: the contents the host passes to createItem and modifyItem belong to
// the host and stay in place until the completion is called; the file that
// fetchContents answers with belongs to the host from then on, in a folder
// on the replica's file system (the Manager's temporaryDirectory), so the
// host can move it into the replica.
//
// Lifetime: the host calls invalidate() when it stops using the extension
// (the domain is removed, or the host shuts down), then releases it. Once
// released, no thread runs the extension's code any more: an extension owns
// the work it starts and stops and joins it when it goes. Requests still
// running at invalidate() are not cancelled by it; their Progress is.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fileprovider/enumerator.h"
#include "platform/fileprovider/item.h"
#include "platform/fileprovider/item_fields.h"
#include "platform/fileprovider/item_identifier.h"
#include "platform/fileprovider/progress.h"
#include "platform/fileprovider/request.h"

namespace vantrel::fp {

class ReplicatedExtension {
 public:
  // The item, or null with the error.
  using ItemCompletion = std::function<void(std::shared_ptr<const Item> item, std::exception_ptr error)>;
  // A file holding the contents and the item they belong to, or none and
  // null with the error.
  using FetchCompletion = std::function<void(std::optional<std::filesystem::path> contents,
                                             std::shared_ptr<const Item> item, std::exception_ptr error)>;
  // The item as the service now has it, the fields the host must send again
  // later (still pending), and whether the host should fetch the contents
  // again (the service's copy differs from what the host holds); or null,
  // no fields, false and the error.
  using WriteCompletion = std::function<void(std::shared_ptr<const Item> item, ItemFields stillPending,
                                             bool shouldFetchContent, std::exception_ptr error)>;
  // Null on success.
  using DeleteCompletion = std::function<void(std::exception_ptr error)>;

  virtual ~ReplicatedExtension() = default;

  // The system stops using the extension. Stops what the extension runs on
  // its own (timers, monitors, refreshes); does not cancel running requests.
  virtual void invalidate() = 0;

  // The item named `identifier`, container identifiers included.
  virtual std::shared_ptr<Progress> item(const ItemIdentifier& identifier, const Request& request,
                                         ItemCompletion completion) = 0;

  // The contents of a file: the current ones, or exactly `version` (the
  // version's content part) when given; an older version that is gone fails
  // with versionNoLongerAvailable. The Progress may grow its total to the
  // file's size as the download starts.
  virtual std::shared_ptr<Progress> fetchContents(const ItemIdentifier& identifier,
                                                  const std::optional<ItemVersion>& version,
                                                  const Request& request, FetchCompletion completion) = 0;

  // Creates an item like `itemTemplate`: a folder when the template's
  // content type is the folder type, else a file with `contents`. The
  // template carries a temporary identifier of the host's choosing, which a
  // repeated request carries again; the answered item carries the final
  // identifier. `fields` names the template's properties the host set.
  virtual std::shared_ptr<Progress> createItem(std::shared_ptr<const Item> itemTemplate, ItemFields fields,
                                               std::optional<std::filesystem::path> contents,
                                               CreateItemOptions options, const Request& request,
                                               WriteCompletion completion) = 0;

  // Applies the user's change of `item`: its `changedFields` (a new name, a
  // new parent, new `contents`, ...), made on the state `baseVersion`.
  virtual std::shared_ptr<Progress> modifyItem(std::shared_ptr<const Item> item, const ItemVersion& baseVersion,
                                               ItemFields changedFields,
                                               std::optional<std::filesystem::path> contents,
                                               ModifyItemOptions options, const Request& request,
                                               WriteCompletion completion) = 0;

  // Deletes the item for good (moving it to the trash is a modification),
  // as it was at `baseVersion`.
  virtual std::shared_ptr<Progress> deleteItem(const ItemIdentifier& identifier, const ItemVersion& baseVersion,
                                               DeleteItemOptions options, const Request& request,
                                               DeleteCompletion completion) = 0;

  // An enumerator of `container` (a folder, or the root, working-set or
  // trash container). Synchronous: it may read the disk on the calling
  // thread. Throws the error that keeps it from serving the container (as
  // is: the host receives it unmapped).
  virtual std::shared_ptr<Enumerator> enumerator(const ItemIdentifier& container, const Request& request) = 0;

 protected:
  ReplicatedExtension() = default;
};

// The actions an extension offers in the file manager's menu of an item,
// named by identifiers the extension declares.
class CustomActionExtension {
 public:
  using ActionCompletion = std::function<void(std::exception_ptr error)>;

  virtual ~CustomActionExtension() = default;

  // Performs the action `actionIdentifier` on `items`. Returns its Progress
  // at once and calls `completion` exactly once, later, with null on
  // success or with an error whose description is written for the user.
  virtual std::shared_ptr<Progress> performAction(const std::string& actionIdentifier,
                                                  std::vector<ItemIdentifier> items,
                                                  ActionCompletion completion) = 0;

 protected:
  CustomActionExtension() = default;
};

}  // namespace vantrel::fp
