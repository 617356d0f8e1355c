// A keychain held in memory, for tests of the layers above: the same contract
// as the Secret Service, plus failures to inject and counts to inspect. Items
// live only as long as the object and are not shared with other processes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "platform/keychain/keychain_store.h"

namespace vantrel::keychain {

class MemoryKeychain final : public KeychainStore {
 public:
  enum class Operation { read, write, remove };

  ReadResult read(const ItemAddress& item, std::stop_token stop) override;
  void write(const ItemAddress& item, const Bytes& data, std::stop_token stop) override;
  RemoveResult remove(const ItemAddress& item, std::stop_token stop) override;

  // From now on every call of `operation` throws KeychainError(status) and
  // changes nothing, until clearFailures().
  void failWith(Operation operation, std::int32_t status);
  void clearFailures();

  // Makes `item` exist with content that is not a byte string: read reports
  // notData, write replaces it, remove deletes it.
  void storeNotData(const ItemAddress& item);

  // What a read would give now, without counting as a call and ignoring
  // injected failures.
  ReadResult peek(const ItemAddress& item) const;

  // The calls of `operation` so far, failed and cancelled ones included.
  std::size_t calls(Operation operation) const;

 private:
  // Counts the call, then throws for a requested stop or an injected failure.
  void begin(Operation operation, const std::stop_token& stop);
  ReadResult peekLocked(const ItemAddress& item) const;

  mutable std::mutex mutex_;
  std::map<ItemAddress, std::optional<Bytes>> items_;  // nullopt: not data
  std::map<Operation, std::int32_t> failures_;
  std::map<Operation, std::size_t> calls_;
};

}  // namespace vantrel::keychain
