// Secondary text stays readable: at least 4.5:1 against the window on light
// and dark palettes, fainter than the main text where the palette allows,
// and following a change of the desktop's palette.
#include "Vantrel/shell/secondary_text.h"

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QStyle>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "Vantrel/shell/shell_test_support.h"

namespace vantrel::testing {
namespace {

QPalette paletteOf(const char* window, const char* text) {
  QPalette palette = QApplication::style()->standardPalette();
  // secondaryTextColour() reads the active group, while a label may be drawn with either, so both
  // get the colours.
  for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
    palette.setColor(group, QPalette::Window, QColor(window));
    palette.setColor(group, QPalette::WindowText, QColor(text));
  }
  return palette;
}

TEST(SecondaryText, IsReadableAndFainterWherePossible) {
  widgetsApplication();
  EXPECT_NEAR(contrastRatio(Qt::black, Qt::white), 21.0, 1e-9);
  // This grey falls just short of 4.5:1, which pins the ratio down near the limit that matters.
  EXPECT_NEAR(contrastRatio(QColor("#777777"), Qt::white), 4.48, 0.01);
  // #8a8a8a on white has about 3.45:1, already below the limit, so it must come back unmixed;
  // white on #242424 starts near 15.5:1 and has room to fade.
  const struct {
    const char* what;
    QPalette palette;
    bool fainter;
  } rows[] = {
      {"the style's own", QApplication::style()->standardPalette(), true},
      {"light", paletteOf("#f6f5f4", "#2e3436"), true},
      {"dark", paletteOf("#242424", "#ffffff"), true},
      {"text already faint", paletteOf("#ffffff", "#8a8a8a"), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const QColor window = row.palette.color(QPalette::Window);
    const QColor text = row.palette.color(QPalette::WindowText);
    const QColor secondary = secondaryTextColour(row.palette);
    if (row.fainter) {
      EXPECT_GE(contrastRatio(secondary, window), 4.5);
      // A whole step lower, so that a result fainter by mere rounding does not pass.
      EXPECT_LT(contrastRatio(secondary, window), contrastRatio(text, window) - 1);
    } else {
      EXPECT_EQ(secondary, text) << "never fainter than the text itself";
    }
  }
}

TEST(SecondaryText, FollowsTheDesktopsPalette) {
  widgetsApplication();
  const QPalette before = QApplication::palette();
  QGroupBox box;
  auto* label = new QLabel("Workspaces mounted in your file manager.");
  useSecondaryText(*label);
  (new QVBoxLayout(&box))->addWidget(label);
  box.show();
  const QPalette dark = paletteOf("#242424", "#ffffff");
  QApplication::setPalette(dark);
  // The palette change reaches the label as an event, and its filter then sets the new tone.
  // Without that the label would keep the colour mixed for the old palette.
  QCoreApplication::processEvents();
  EXPECT_EQ(label->palette().color(QPalette::WindowText), secondaryTextColour(dark));
  // Restores the application-wide palette for the tests that follow.
  QApplication::setPalette(before);
}

}  // namespace
}  // namespace vantrel::testing
