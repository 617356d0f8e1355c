/*
 * Answers keychain calls from a map guarded by one mutex. Read, write and remove take the lock and
 * go through `begin` before they touch the items, so a cancelled or failing call leaves them
 * unchanged. The functions that set up or inspect a test take the same lock but bypass `begin`, so
 * they are neither counted nor made to fail.
 */
#include "platform/keychain/memory_keychain.h"

#include "platform/base/clock.h"
#include "platform/keychain/keychain_error.h"

namespace vantrel::keychain {

// The caller holds `mutex_`. Counting comes first so that throwing calls are included, and a
// requested stop wins over an injected failure.
void MemoryKeychain::begin(Operation operation, const std::stop_token& stop) {
  ++calls_[operation];
  throwIfCancelled(stop);
  if (const auto failure = failures_.find(operation); failure != failures_.end()) {
    throw KeychainError(failure->second);
  }
}

// The caller holds `mutex_`; locking it again here would be undefined, as std::mutex is not
// recursive.
ReadResult MemoryKeychain::peekLocked(const ItemAddress& item) const {
  const auto found = items_.find(item);
  if (found == items_.end()) return ReadResult::notFound();
  if (!found->second) return ReadResult::notData();
  return ReadResult::found(*found->second);
}

ReadResult MemoryKeychain::read(const ItemAddress& item, std::stop_token stop) {
  const std::lock_guard lock(mutex_);
  begin(Operation::read, stop);
  return peekLocked(item);
}

void MemoryKeychain::write(const ItemAddress& item, const Bytes& data, std::stop_token stop) {
  const std::lock_guard lock(mutex_);
  begin(Operation::write, stop);
  items_[item] = data;
}

RemoveResult MemoryKeychain::remove(const ItemAddress& item, std::stop_token stop) {
  const std::lock_guard lock(mutex_);
  begin(Operation::remove, stop);
  return items_.erase(item) > 0 ? RemoveResult::removed : RemoveResult::notFound;
}

void MemoryKeychain::failWith(Operation operation, std::int32_t status) {
  const std::lock_guard lock(mutex_);
  failures_[operation] = status;
}

void MemoryKeychain::clearFailures() {
  const std::lock_guard lock(mutex_);
  failures_.clear();
}

void MemoryKeychain::storeNotData(const ItemAddress& item) {
  const std::lock_guard lock(mutex_);
  items_[item] = std::nullopt;
}

ReadResult MemoryKeychain::peek(const ItemAddress& item) const {
  const std::lock_guard lock(mutex_);
  return peekLocked(item);
}

std::size_t MemoryKeychain::calls(Operation operation) const {
  const std::lock_guard lock(mutex_);
  const auto found = calls_.find(operation);
  // Uses find because operator[] would insert and is unavailable on a const map.
  return found == calls_.end() ? 0 : found->second;
}

}  // namespace vantrel::keychain
