/*
 * Fixes the domain of every DesktopError, leaving callers to supply code, description and optional
 * cause.
 */
#include "platform/desktop/desktop_error.h"

#include <utility>

namespace vantrel::desktop {

DesktopError::DesktopError(Code code, std::string description, std::exception_ptr underlying)
    : Error(std::string(kDesktopErrorDomain), code, std::move(description), {}, std::move(underlying)) {}

}  // namespace vantrel::desktop
