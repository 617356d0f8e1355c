// The completion that create and modify share, and the working-set signal
// every successful write ends with.
#include <utility>

#include "VantrelFileProvider/domain_context.h"
#include "VantrelFileProvider/finder_error.h"
#include "VantrelFileProvider/finder_writes.h"
#include "VantrelFileProvider/provider_extension.h"

namespace vantrel {

ProviderExtension::Completion<FinderWriteAnswer> ProviderExtension::completeWrite(
    WriteCompletion completion) const {
  return [this, completion = std::move(completion)](std::optional<FinderWriteAnswer> answer, std::exception_ptr error) {
    if (!answer) return completion(nullptr, fp::ItemFields(), false, finderError(error));
    completion(std::move(answer->item), answer->pending, answer->shouldFetch, nullptr);
    signalWorkingSet();
  };
}

void ProviderExtension::signalWorkingSet() const {
  if (context_) context_->signal(fp::ItemIdentifier::workingSet());
}

}  // namespace vantrel
