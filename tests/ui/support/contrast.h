#pragma once
// Readability as a person sees it: contrast ratios and brightness measured on rendered pictures.
#include <QColor>
#include <QImage>
#include <QQuickItem>

namespace quillora::test {

// The contrast ratio of two opaque colours (1 to 21), by their relative luminance.
double contrast(const QColor& a, const QColor& b);
// The mean relative luminance of a picture, 0 (black) to 1 (white).
double meanLuminance(const QImage& image);
// The colour covering most of an item's area in a picture of its window: the background the
// item's text is read against.
QColor backgroundUnder(const QImage& window, const QQuickItem* item);

// A symbol's name or a text, the colour it is drawn in, what it is drawn on and their contrast.
struct DrawnContrast {
    QString what;
    QColor colour, background;
    double ratio;
};

// Every visible symbol (the views' Symbol items) under `root`, whatever its colour (the accent's
// included), as drawn (faded by its own and its parents' opacity onto what is around it), with
// the contrast it reaches. Symbols under an open popup are not seen and not counted.
QList<DrawnContrast> symbolContrasts(const QImage& window, QQuickItem* root);
// Expects each of them to reach 3:1 against what it is drawn on.
void expectSymbolsVisible(const QImage& window, QQuickItem* root);

// Every visible text under `root`, whatever its colour (the accent's included), as drawn (its
// colour faded by its own and its parents' opacity onto what is under it), with the contrast it
// reaches. Texts under an open popup are not seen and not counted.
QList<DrawnContrast> textContrasts(const QImage& window, QQuickItem* root);
// Expects at least one text, each reaching 4.5:1 against what it is drawn on.
void expectTextsReadable(const QImage& window, QQuickItem* root);

}  // namespace quillora::test
