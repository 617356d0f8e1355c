#include "platform/fileprovider/page.h"

namespace vantrel::fp {

// Never destroyed, so threads may compare against them while the process exits.
const Page& initialPageSortedByName() {
  static const auto* const page = new Page(bytesOf("NSFileProviderInitialPageSortedByName"));
  return *page;
}

const Page& initialPageSortedByDate() {
  static const auto* const page = new Page(bytesOf("NSFileProviderInitialPageSortedByDate"));
  return *page;
}

bool isInitialPage(const Page& page) {
  return page == initialPageSortedByName() || page == initialPageSortedByDate();
}

}  // namespace vantrel::fp
