/*
 * Judges legibility from a grabbed window picture together with the live item tree. A walk down
 * the tree yields the items that can be seen, each with its pixel rectangle and accumulated
 * opacity. The background comes from the picture by counting pixels, while the foreground is the
 * item's own colour property blended onto that background. The picture must therefore show the
 * tree in its current state, or rectangles and pixels no longer match.
 */
#include <gtest/gtest.h>

#include "ui/support/contrast.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

#include <QQuickWindow>

namespace quillora::test {
namespace {

// Undoes the sRGB transfer curve for a component in 0 to 1, since luminance weights apply to
// linear light: 0.5 becomes about 0.214.
double channel(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

// Alpha is ignored here, so a translucent colour has to go through composited() first.
double luminance(const QColor& c) {
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

}  // namespace

double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    // Lighter over darker makes the argument order irrelevant, and the 0.05 keeps black from
    // dividing by zero: white on black is 1.05 / 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

double meanLuminance(const QImage& image) {
    double sum = 0;
    long n = 0;
    // Samples every third pixel of every third row, about a ninth of the picture; a 9 by 9 image
    // gives 9 samples.
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3, ++n) sum += luminance(image.pixelColor(x, y));
    return n ? sum / double(n) : 0;
}

namespace {

QRect areaOf(const QImage& window, const QQuickItem* item) {
    // Scene coordinates are logical while the picture is in device pixels: at ratio 2 an item at
    // (10, 5) sized 20 by 10 covers (20, 10) sized 40 by 20. Clipping to the picture keeps later
    // pixel reads in range and leaves an empty rectangle for an item wholly outside.
    const qreal ratio = item->window() ? item->window()->devicePixelRatio() : 1.0;
    const QRectF scene = item->mapRectToScene(item->boundingRect());
    return QRectF(scene.topLeft() * ratio, scene.size() * ratio).toAlignedRect().intersected(window.rect());
}

// The most frequent colour among the pixels of `area` outside `hole`.
QColor commonest(const QImage& window, const QRect& area, const QRect& hole = {}) {
    std::map<QRgb, int> counts;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (!hole.contains(x, y)) ++counts[window.pixel(x, y) | 0xff000000u];
    // An empty area, or one the hole covers fully, gives an invalid colour.
    if (counts.empty()) return {};
    return QColor::fromRgb(
        std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first);
}

}  // namespace

QColor backgroundUnder(const QImage& window, const QQuickItem* item) { return commonest(window, areaOf(window, item)); }

namespace {

// What the open popups (and a modal one's dimming) cover: what is under them is not seen.
QList<QRect> popupAreas(const QImage& window, QQuickItem* root) {
    QList<QRect> areas;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
        if (item->inherits("QQuickOverlay")) {
            for (QQuickItem* popup : item->childItems())
                if (popup->isVisible() && popup->opacity() > 0) areas.push_back(areaOf(window, popup));
            // Each popup counts as one whole rectangle, so its contents need no walk.
            return;
        }
        for (QQuickItem* child : item->childItems()) walk(child);
    };
    walk(root);
    return areas;
}

bool insideOverlay(const QQuickItem* item) {
    for (; item; item = item->parentItem())
        if (item->inherits("QQuickOverlay")) return true;
    return false;
}

// `colour` at `opacity` as it comes out drawn over `background`.
QColor composited(const QColor& colour, qreal opacity, const QColor& background) {
    // White at opacity 0.5 over black comes out mid grey, with a contrast of about 5.3 instead of
    // 21.
    const qreal alpha = colour.alphaF() * opacity;
    return QColor::fromRgbF(float(alpha * colour.redF() + (1 - alpha) * background.redF()),
                            float(alpha * colour.greenF() + (1 - alpha) * background.greenF()),
                            float(alpha * colour.blueF() + (1 - alpha) * background.blueF()));
}

// Calls `visit` with every visible item under `root` that is not under an open popup, and the
// opacity it is drawn with.
void walkSeen(const QImage& window, QQuickItem* root, const std::function<void(QQuickItem*, const QRect&, qreal)>& visit) {
    const QList<QRect> covered = popupAreas(window, root);
    const auto hidden = [&](const QQuickItem* item, const QRect& area) {
        // A popup's own contents lie within its covered rectangle and would otherwise hide
        // themselves.
        if (insideOverlay(item)) return false;
        return std::any_of(covered.begin(), covered.end(), [&](const QRect& c) { return c.intersects(area); });
    };
    std::function<void(QQuickItem*, qreal)> walk = [&](QQuickItem* item, qreal opacity) {
        // Leaving here drops the whole subtree, as children of a hidden or fully faded item are
        // not drawn either.
        if (!item->isVisible() || item->opacity() <= 0) return;
        opacity *= item->opacity();
        const QRect area = areaOf(window, item);
        if (area.width() > 2 && area.height() > 2 && !hidden(item, area)) visit(item, area, opacity);
        // Children are visited even when their parent was too small or covered, because they may
        // extend beyond it.
        for (QQuickItem* child : item->childItems()) walk(child, opacity);
    };
    walk(root, 1.0);
}

}  // namespace

QList<DrawnContrast> symbolContrasts(const QImage& window, QQuickItem* root) {
    QList<DrawnContrast> found;
    walkSeen(window, root, [&](QQuickItem* item, const QRect& area, qreal opacity) {
        const QString symbol = item->property("symbol").toString();
        const QColor colour = item->property("color").value<QColor>();
        // Items without a symbol property read as an empty string and drop out here.
        if (symbol.isEmpty() || !colour.isValid()) return;
        // A symbol may fill most of its square: the background is read from a ring around it.
        const QColor background = commonest(window, area.adjusted(-3, -3, 3, 3).intersected(window.rect()), area);
        const QColor drawn = composited(colour, opacity, background);
        found.push_back({symbol, drawn, background, contrast(drawn, background)});
    });
    return found;
}

// Passes when there are no symbols at all, unlike expectTextsReadable().
void expectSymbolsVisible(const QImage& window, QQuickItem* root) {
    const auto symbols = symbolContrasts(window, root);
    for (const DrawnContrast& s : symbols)
        EXPECT_GE(s.ratio, 3.0) << s.what.toStdString() << ": " << s.colour.name().toStdString() << " on "
                                << s.background.name().toStdString() << " (" << s.ratio << ":1)";
}

QList<DrawnContrast> textContrasts(const QImage& window, QQuickItem* root) {
    QList<DrawnContrast> found;
    walkSeen(window, root, [&](QQuickItem* item, const QRect& area, qreal opacity) {
        const bool isText = item->inherits("QQuickText") || item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit");
        const QString text = item->property("text").toString().trimmed();
        const QColor colour = item->property("color").value<QColor>();
        if (!isText || text.isEmpty() || !colour.isValid()) return;
        // Relies on glyphs covering fewer pixels than what lies behind them; otherwise the text's
        // own colour would be taken as background and the ratio would fall towards 1.
        const QColor background = commonest(window, area);
        const QColor drawn = composited(colour, opacity, background);
        found.push_back({text, drawn, background, contrast(drawn, background)});
    });
    return found;
}

void expectTextsReadable(const QImage& window, QQuickItem* root) {
    const auto texts = textContrasts(window, root);
    EXPECT_FALSE(texts.isEmpty());
    for (const DrawnContrast& t : texts)
        EXPECT_GE(t.ratio, 4.5) << "\"" << t.what.left(60).toStdString() << "\": " << t.colour.name().toStdString()
                                << " on " << t.background.name().toStdString() << " (" << t.ratio << ":1)";
}

}  // namespace quillora::test
