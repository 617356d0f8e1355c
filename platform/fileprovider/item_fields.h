// The bit sets that come with write requests: which properties of an item a
// request changes (ItemFields), and the options of creating, modifying and
// deleting items. Bits without a name here are kept as they are (OptionSet).
#pragma once

#include "platform/fileprovider/option_set.h"

namespace vantrel::fp {

// Properties of an item. A modification names the ones the user changed; a
// write's answer names the ones still pending (to be sent again later).
struct ItemFields : OptionSet<ItemFields> {
  using OptionSet::OptionSet;

  static const ItemFields contents;
  static const ItemFields filename;
  static const ItemFields parentItemIdentifier;
  static const ItemFields contentModificationDate;
};
inline constexpr ItemFields ItemFields::contents{1};
inline constexpr ItemFields ItemFields::filename{2};
inline constexpr ItemFields ItemFields::parentItemIdentifier{4};
inline constexpr ItemFields ItemFields::contentModificationDate{128};

struct CreateItemOptions : OptionSet<CreateItemOptions> {
  using OptionSet::OptionSet;

  // The system may already have asked for this creation (a repeat after a
  // restart): the item may exist already.
  static const CreateItemOptions mayAlreadyExist;
  // The item was changed locally while it was deleted on the service: the
  // creation re-creates it from the local copy.
  static const CreateItemOptions deletionConflicted;
};
inline constexpr CreateItemOptions CreateItemOptions::mayAlreadyExist{1};
inline constexpr CreateItemOptions CreateItemOptions::deletionConflicted{2};

struct ModifyItemOptions : OptionSet<ModifyItemOptions> {
  using OptionSet::OptionSet;

  // The system may already have asked for this modification.
  static const ModifyItemOptions mayAlreadyExist;
};
inline constexpr ModifyItemOptions ModifyItemOptions::mayAlreadyExist{1};

struct DeleteItemOptions : OptionSet<DeleteItemOptions> {
  using OptionSet::OptionSet;

  // A folder is deleted with everything below it.
  static const DeleteItemOptions recursive;
};
inline constexpr DeleteItemOptions DeleteItemOptions::recursive{1};

}  // namespace vantrel::fp
