// Recording observers for tests of enumerators: they keep everything an
// enumerator reports, count the finish calls (exactly one is the contract),
// answer a suggested size of the test's choice (none: not answered), and let
// the test wait for the finish, which may come from another thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/fileprovider/change_observer.h"
#include "platform/fileprovider/enumeration_observer.h"

namespace vantrel::fp::testing {

// What a page reported.
struct ListedPage {
  std::vector<std::shared_ptr<const Item>> items;  // every didEnumerate, in order
  std::optional<Page> nextPage;                    // of finishEnumerating
  std::exception_ptr error;                        // of finishEnumeratingWithError
  int finishes = 0;                                // finish calls of either kind
};

// What a batch of changes reported.
struct ChangeBatch {
  std::vector<std::shared_ptr<const Item>> updated;  // every didUpdate, in order
  std::vector<ItemIdentifier> deleted;               // every didDeleteItems, in order
  std::optional<SyncAnchor> anchor;                  // of finishEnumeratingChanges
  bool moreComing = false;
  std::exception_ptr error;                          // of finishEnumeratingWithError
  int finishes = 0;
};

// Keeps a report under a mutex and wakes the waiting test at the finish.
template <typename Report>
class Recording {
 public:
  // Blocks until the first finish call, or 30 s of real time (a bound that
  // only keeps a broken build from hanging); returns the report, none when
  // no finish came.
  std::optional<Report> waitForFinish() const {
    std::unique_lock lock(mutex_);
    if (!finished_.wait_for(lock, std::chrono::seconds(30), [&] { return report_.finishes > 0; })) {
      return std::nullopt;
    }
    return report_;
  }

 protected:
  template <typename Change>
  void record(Change change) {
    std::lock_guard lock(mutex_);
    change(report_);
    finished_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable finished_;
  Report report_;
};

class RecordingEnumerationObserver final : public EnumerationObserver, public Recording<ListedPage> {
 public:
  explicit RecordingEnumerationObserver(std::optional<int> suggestedPageSize = std::nullopt)
      : suggested_(suggestedPageSize) {}

  void didEnumerate(std::vector<std::shared_ptr<const Item>> items) override {
    record([&](ListedPage& page) { page.items.insert(page.items.end(), items.begin(), items.end()); });
  }
  void finishEnumerating(std::optional<Page> nextPage) override {
    record([&](ListedPage& page) {
      page.nextPage = std::move(nextPage);
      ++page.finishes;
    });
  }
  void finishEnumeratingWithError(std::exception_ptr error) override {
    record([&](ListedPage& page) {
      page.error = std::move(error);
      ++page.finishes;
    });
  }
  std::optional<int> suggestedPageSize() const override { return suggested_; }

 private:
  const std::optional<int> suggested_;
};

class RecordingChangeObserver final : public ChangeObserver, public Recording<ChangeBatch> {
 public:
  explicit RecordingChangeObserver(std::optional<int> suggestedBatchSize = std::nullopt)
      : suggested_(suggestedBatchSize) {}

  void didUpdate(std::vector<std::shared_ptr<const Item>> items) override {
    record([&](ChangeBatch& batch) { batch.updated.insert(batch.updated.end(), items.begin(), items.end()); });
  }
  void didDeleteItems(std::vector<ItemIdentifier> identifiers) override {
    record([&](ChangeBatch& batch) {
      batch.deleted.insert(batch.deleted.end(), identifiers.begin(), identifiers.end());
    });
  }
  void finishEnumeratingChanges(SyncAnchor anchor, bool moreComing) override {
    record([&](ChangeBatch& batch) {
      batch.anchor = std::move(anchor);
      batch.moreComing = moreComing;
      ++batch.finishes;
    });
  }
  void finishEnumeratingWithError(std::exception_ptr error) override {
    record([&](ChangeBatch& batch) {
      batch.error = std::move(error);
      ++batch.finishes;
    });
  }
  std::optional<int> suggestedBatchSize() const override { return suggested_; }

 private:
  const std::optional<int> suggested_;
};

}  // namespace vantrel::fp::testing
