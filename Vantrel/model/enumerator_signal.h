// Signalling a domain's enumerator from a worker: the Manager's signal
// returns at once and reports later; the model's steps wait for that report.
#pragma once

#include <stop_token>

#include "platform/fileprovider/item_identifier.h"
#include "platform/fileprovider/manager.h"

namespace vantrel {

// Asks `manager`'s domain to enumerate `container` again and waits until the
// system took the signal. Throws the system's error, or CancellationError
// when `stop` is requested first (the signal may still be delivered).
// Blocking.
void signalEnumeratorAndWait(fp::Manager& manager, const fp::ItemIdentifier& container, std::stop_token stop);

}  // namespace vantrel
