// The form in which two names of one folder are compared for a collision.
#pragma once

#include <string>
#include <string_view>

namespace vantrel {

// `name` normalised to NFC, case-folded (Unicode full case folding, the same
// in every locale) and normalised to NFC again. Letter case is ignored;
// accents and character widths still count (no mark stripping, no
// compatibility mapping). A text that is not valid UTF-8 is returned
// unchanged, so it collides only with the same bytes.
std::string foldedForCollision(std::string_view name);

}  // namespace vantrel
