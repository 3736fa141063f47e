#pragma once
#include <filesystem>

#include <QObject>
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
    // `defaultName` without its extension; the dialog adds `suffix` and asks before replacing a file.
    Q_INVOKABLE virtual void open(const QString& defaultName, const QString& mimeType, const QString& suffix) = 0;

signals:
    void chosen(const QString& path);
};

// The desktop's save dialog, shown without a nested event loop.
class DialogExportSaver : public ExportSaver {
    Q_OBJECT
    QML_ANONYMOUS
public:
    using ExportSaver::ExportSaver;
    ~DialogExportSaver() override;
    void open(const QString& defaultName, const QString& mimeType, const QString& suffix) override;

private:
    QFileDialog* dialog_ = nullptr;
};

// Hands a text to another application of the user's choice.
class TextSharer : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the application.")
public:
    using QObject::QObject;
    // `fileName` is the name the text is offered under ("Weekly sync.txt").
    Q_INVOKABLE virtual void share(const QString& fileName, const QString& text) = 0;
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
    // The desktop's fallback for a file no portal took.
    static void openWithDesktop(const QUrl& file);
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

    // The plain text with time stamps, "" when the transcript is gone.
    Q_INVOKABLE static QString shareText(quillora::AppModel* model, const QString& id);
    // The export's file name without "." and the extension ("Weekly sync").
    Q_INVOKABLE static QString exportBaseName(quillora::AppModel* model, const QString& id, const QString& format);
    // Whether the export can be made; when not, the model has said why (its alert).
    Q_INVOKABLE static bool canExport(quillora::AppModel* model, const QString& id, const QString& format);
    // The content type of a format, as a MIME type name.
    Q_INVOKABLE static QString mimeType(const QString& format);

private:
    ExportSaver* ownSaver_ = nullptr;
    TextSharer* ownSharer_ = nullptr;
};

}  // namespace quillora::ui
