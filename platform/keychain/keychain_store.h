// The keychain as the account layer sees it: generic-password items, each
// found by its access group, service and account, holding opaque bytes.
#pragma once

#include <compare>
#include <stop_token>
#include <string>
#include <utility>

#include "platform/base/bytes.h"

namespace vantrel::keychain {

// The attributes that identify one item. None of them is secret: they are
// stored and shown in the clear.
struct ItemAddress {
  std::string accessGroup;
  std::string service;
  std::string account;

  friend auto operator<=>(const ItemAddress&, const ItemAddress&) = default;
};

// What a read found. Not found is an outcome, not an error.
struct ReadResult {
  enum class Kind {
    found,     // `data` holds the item's data
    notFound,  // no item has the address
    notData,   // an item exists but its content is not a byte string
  };
  Kind kind = Kind::notFound;
  Bytes data;  // empty unless found

  static ReadResult found(Bytes data) { return {Kind::found, std::move(data)}; }
  static ReadResult notFound() { return {Kind::notFound, {}}; }
  static ReadResult notData() { return {Kind::notData, {}}; }

  friend bool operator==(const ReadResult&, const ReadResult&) = default;
};

enum class RemoveResult { removed, notFound };

// Every call blocks until the keychain answered and throws KeychainError for any
// failure other than not found, CancellationError when `stop` is requested
// (also when it already is on entry). Implementations are thread-safe.
class KeychainStore {
 public:
  virtual ~KeychainStore() = default;

  virtual ReadResult read(const ItemAddress& item, std::stop_token stop) = 0;

  // Makes `data` the item's data, adding the item when there is none: "update,
  // else add" in one step. After success exactly one item has the address. A
  // failed or cancelled write may have kept the earlier data or stored the new.
  virtual void write(const ItemAddress& item, const Bytes& data, std::stop_token stop) = 0;

  // Deletes the item; notFound when there was none.
  virtual RemoveResult remove(const ItemAddress& item, std::stop_token stop) = 0;
};

}  // namespace vantrel::keychain
