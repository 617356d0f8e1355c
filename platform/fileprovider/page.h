// Page and SyncAnchor: the opaque markers of an enumeration.
//
// An enumerator hands the system a page marker with every page of a listing
// that has more to come, and a sync anchor for the state a change
// enumeration reached; the system passes them back unread to continue. Both
// are byte strings whose meaning only the enumerator knows.
//
// A listing starts at one of the two initial pages. Their bytes are fixed
// texts that can be mistaken neither for a 32-byte token nor for JSON (they
// are longer than 32 bytes and do not begin with "{"), so an enumerator can
// tell them from every marker it issues itself.
#pragma once

#include "platform/base/bytes.h"

namespace vantrel::fp {

using Page = Bytes;
using SyncAnchor = Bytes;

// "NSFileProviderInitialPageSortedByName": the start of a listing by name.
const Page& initialPageSortedByName();
// "NSFileProviderInitialPageSortedByDate": the start of a listing by date.
const Page& initialPageSortedByDate();

// True for either initial page.
bool isInitialPage(const Page& page);

}  // namespace vantrel::fp
