#pragma once
#include <filesystem>
#include <functional>
#include <optional>

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QWindow>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

class QFileDialog;

namespace quillora {
class AppModel;
}

namespace quillora::ui {

// Asks where an export goes. open() returns at once; chosen() follows when the user accepted a
// path, nothing when the dialog was cancelled.
class ExportSaver : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the application.")
public:
    using QObject::QObject;
    // `defaultName` without its extension; the dialog adds `suffix` and asks before replacing a
    // file; it stays in front of `parent`.
    virtual void open(const QString& defaultName, const QString& mimeType, const QString& suffix, QWindow* parent) = 0;

signals:
    void chosen(const QString& path);
};

// The desktop's save dialog, shown without a nested event loop. It starts in the folder of the
// last export (else Documents, else home) and offers the format by its name ("PDF (*.pdf)").
class DialogExportSaver : public ExportSaver {
    Q_OBJECT
    QML_ANONYMOUS
public:
    using ExportSaver::ExportSaver;
    ~DialogExportSaver() override;
    void open(const QString& defaultName, const QString& mimeType, const QString& suffix, QWindow* parent) override;

    // The folder the next dialog starts in.
    static QString startFolder();
    // The dialog's filter for an extension: the format's name and its pattern.
    static QString nameFilter(const QString& suffix);
    // The dialog on screen, none when none (tests).
    QFileDialog* dialog() const;

private:
    QPointer<QFileDialog> dialog_;
};

// Hands a text to another application of the user's choice.
class TextSharer : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the application.")
public:
    using QObject::QObject;
    // `fileName` is the name the text is offered under ("Weekly sync.txt").
    virtual void share(const QString& fileName, const QString& text) = 0;

signals:
    // Nothing took the text; `message` says what could not be opened.
    void failed(const QString& message);
};

// Writes the text to a private folder and offers it through the desktop portal's open-with
// chooser; xdg-open when no portal answers.
class PortalTextSharer : public TextSharer {
    Q_OBJECT
    QML_ANONYMOUS
public:
    using TextSharer::TextSharer;
    void share(const QString& fileName, const QString& text) override;

    // A new folder only the user can enter (0700) under $XDG_RUNTIME_DIR (the temporary folder
    // when unset), holding the text as `fileName`; its path. Throws Error when it cannot be written.
    static std::filesystem::path writeShareFile(const QString& fileName, const QString& text);
    // The sentence for a shared file that nothing could open.
    static QString notOpenedText(const QString& fileName);

private:
    // The desktop's fallback for a file no portal took.
    void openWithDesktop(const QUrl& file, const QString& fileName);
};

// What the transcript view needs beyond the model: the save dialog, the share seam and the
// texts built from the transcript at the moment of the click.
class TranscriptActions : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(quillora::ui::ExportSaver* saver READ saver CONSTANT)
    Q_PROPERTY(quillora::ui::TextSharer* sharer READ sharer CONSTANT)
public:
    using QObject::QObject;
    ExportSaver* saver();
    TextSharer* sharer();

    // Replace the seams for every view made afterwards (tests); nullptr restores the real ones.
    static void setSaver(ExportSaver* saver);
    static void setSharer(TextSharer* sharer);

    // Makes the export's bytes now, from the transcript as it is, and asks where they go; the
    // bytes chosen at the click are the bytes written. False (and nothing asked) when no bytes
    // can be made: the model's alert says why. A failed write sets the model's alert.
    Q_INVOKABLE bool exportAs(quillora::AppModel* model, const QString& id, const QString& format, QWindow* parent);
    // Hands the plain text with time stamps, as it is now, to another application; when nothing
    // takes it, the model's alert says so.
    Q_INVOKABLE void share(quillora::AppModel* model, const QString& id);

    // The plain text with time stamps, "" when the transcript is gone.
    static QString shareText(quillora::AppModel* model, const QString& id);
    // The export's file name without "." and the extension ("Weekly sync"); a title cut to the
    // name's length limit is cut back to the end of its last whole word.
    static QString exportBaseName(quillora::AppModel* model, const QString& id, const QString& format);
    // The content type of a format, as a MIME type name.
    static QString mimeType(const QString& format);

private:
    void save(const QString& path);

    ExportSaver* ownSaver_ = nullptr;
    TextSharer* ownSharer_ = nullptr;
    // The export waiting for its place: the bytes as they were at the click.
    struct Pending {
        QPointer<quillora::AppModel> model;
        QByteArray bytes;
    };
    std::optional<Pending> pending_;
    QPointer<ExportSaver> connectedSaver_;
    QPointer<TextSharer> connectedSharer_;
    QPointer<quillora::AppModel> sharingModel_;
};

}  // namespace quillora::ui
