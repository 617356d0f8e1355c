// The sync anchors and page markers the system hands back to both
// enumerators. A workspace enumerator's are JSON (an Anchor, a PagePosition);
// the account enumerator's are 32-byte tokens of the per-account store
// (FinderAnchors), or 0x01 and a token, naming a FinderPosition or a
// Continuation, or a legacy JSON Anchor.
//
// The input's first byte picks the reader (modulo the number below, in
// order); the rest is the anchor or marker. Every JSON form keeps the round
// trip of record_round_trip.h, and a decoded position or continuation stored
// in the store reads back equal under its token. Any bytes read as a token
// give the stored value or expiredAnchor, never another error.
#include <array>
#include <filesystem>

#include "VantrelFileProvider/account_enumerator.h"
#include "fuzz/record_round_trip.h"
#include "sync/foundation/sync_error.h"
#include "sync/index/finder_anchors.h"
#include "sync/index/finder_position.h"
#include "sync/index/index_anchor.h"
#include "sync/index/index_scope.h"

namespace {

using vantrel::AccountEnumerator;
using vantrel::Bytes;
using vantrel::FinderAnchors;
using vantrel::FinderPosition;
using vantrel::fuzz::require;

// The store of a private account folder, removed at exit.
struct Store {
  vantrel::fuzz::TemporaryFolder folder;
  FinderAnchors anchors{folder.path()};
};

FinderAnchors& store() {
  static Store shared;
  return shared.anchors;
}

template <class T>
void check(std::string_view text) {
  vantrel::fuzz::checkRoundTrip<T>(text);
}

// A value the account enumerator stores: its round trip, then through the store.
template <class T>
void checkStored(std::string_view text) {
  const std::optional<T> value = vantrel::fuzz::checkRoundTrip<T>(text);
  if (!value) return;
  const Bytes token = store().save(*value);
  require(token.size() == FinderAnchors::kTokenSize, "a token is 32 bytes");
  require(store().read<T>(token) == *value, "a stored value reads back equal under its token");
  require(store().save(*value) == token, "saving a value again gives the same token");
}

// Bytes from the system read as a token of the store.
void checkToken(std::string_view text) {
  const Bytes token(text.begin(), text.end());
  try {
    store().read<FinderPosition>(token);
  } catch (const vantrel::SyncError& error) {
    require(error.kind() == vantrel::SyncError::Case::expiredAnchor, "an unknown token is an expired anchor");
  } catch (const vantrel::DecodingError&) {
    // A stored continuation read as a position: the token is known.
  }
}

constexpr std::array<vantrel::fuzz::RecordCheck, 5> kReaders{
    check<vantrel::Anchor>,                      // 0: a workspace's sync anchor, a legacy account anchor
    check<vantrel::PagePosition>,                // 1: a workspace's page marker
    checkStored<FinderPosition>,                 // 2: an account container's position
    checkStored<AccountEnumerator::Continuation>,  // 3: an unfinished enumeration
    checkToken,                                  // 4: a token from the system
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return vantrel::fuzz::checkChosenRecord(kReaders, data, size);
}
