#pragma once
#include <QColor>
#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace quillora::ui {

// The colours and text sizes the views share. The accent is fixed; "Me" (teal), "Others"
// (orange) and red come in a darker shade on a light window and a lighter one on a dark window,
// so that text in them stays readable on either. A C++ object rather than a QML file: it exists
// before any view binds to it, so no view's creation has to load it.
class Theme : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QColor accent READ accent CONSTANT)
    Q_PROPERTY(bool dark READ dark NOTIFY coloursChanged)
    Q_PROPERTY(QColor teal READ teal NOTIFY coloursChanged)
    Q_PROPERTY(QColor me READ teal NOTIFY coloursChanged)
    Q_PROPERTY(QColor orange READ orange NOTIFY coloursChanged)
    Q_PROPERTY(QColor others READ orange NOTIFY coloursChanged)
    Q_PROPERTY(QColor red READ red NOTIFY coloursChanged)
    Q_PROPERTY(QColor redFill READ redFill CONSTANT)
    Q_PROPERTY(qreal body READ body NOTIFY sizesChanged)
    Q_PROPERTY(qreal callout READ callout NOTIFY sizesChanged)
    Q_PROPERTY(qreal caption READ caption NOTIFY sizesChanged)
    Q_PROPERTY(qreal caption2 READ caption2 NOTIFY sizesChanged)
    Q_PROPERTY(qreal title3 READ title3 NOTIFY sizesChanged)
    Q_PROPERTY(qreal title2 READ title2 NOTIFY sizesChanged)
    Q_PROPERTY(qreal titleSize READ titleSize NOTIFY sizesChanged)
public:
    explicit Theme(QObject* parent = nullptr);
    ~Theme() override;

    static QColor accent() { return QColor(0x5B, 0x3D, 0xF5); }
    bool dark() const { return dark_; }
    QColor teal() const;
    QColor orange() const;
    QColor red() const;
    // Red behind white text (the record and stop buttons): the same in both schemes.
    static QColor redFill() { return QColor(0xC8, 0x10, 0x2E); }

    qreal body() const { return body_; }
    qreal callout() const { return body_ * 0.95; }
    qreal caption() const { return body_ * 0.85; }
    qreal caption2() const { return body_ * 0.8; }
    qreal title3() const { return body_ * 1.2; }
    qreal title2() const { return body_ * 1.4; }
    qreal titleSize() const { return body_ * 1.8; }

    // A colour at another opacity: the tints of rows, banners and outlines.
    Q_INVOKABLE QColor tint(const QColor& colour, qreal alpha) const;
    // The colour itself when text in it reaches 4.5:1 on `background`, else the nearest shade of
    // it that does (darker on a light background, lighter on a dark one): the desktop's own
    // colours (its highlight, its placeholder grey) are not always readable as text.
    Q_INVOKABLE QColor readable(const QColor& colour, const QColor& background) const;

signals:
    void coloursChanged();
    void sizesChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void readPalette();
    void readFont();

    bool dark_ = false;
    qreal body_ = 10;
};

}  // namespace quillora::ui
