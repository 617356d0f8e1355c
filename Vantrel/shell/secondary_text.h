// Secondary text (the status line, the e-mail address, slugs, disk usage):
// the palette's text colour toned toward the window colour only as far as
// its contrast with the window stays at least 4.5:1, the least that small
// text needs to stay readable. Styles' placeholder colour, the usual choice
// for such text, falls below that on common palettes. GUI thread only.
#pragma once

#include <QColor>
#include <QPalette>
#include <QWidget>

namespace vantrel {

// The contrast ratio of two colours, from 1 (equal luminance) to 21 (black
// on white): (L1 + 0.05) / (L2 + 0.05) of their relative luminances.
double contrastRatio(const QColor& first, const QColor& second);

// The faintest mix of `palette`'s window text toward its window colour that
// keeps a contrast of at least 4.5:1; the window text itself when even that
// falls short.
QColor secondaryTextColour(const QPalette& palette);

// Draws `label`'s text in the secondary colour of the palette it inherits,
// and again after every change of the application's palette.
void useSecondaryText(QWidget& label);

}  // namespace vantrel
