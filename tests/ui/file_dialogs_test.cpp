// The file dialogs: where they start, what they offer and select, that they stay in front of
// the main window and are large enough to read; and the export's default name.
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

#include "app/file_chooser.h"
#include "app/support/model_harness.h"
#include "app/ui/transcript_actions.h"
#include "core/library_store.h"
#include "ui/support/ui_harness.h"

namespace quillora::test {
namespace {

class FileDialogsTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        savedHome = qgetenv("HOME");
        qputenv("HOME", home.path().toUtf8());
        qunsetenv("XDG_CONFIG_HOME");  // the user folders follow HOME
        QSettings("Quillora", "Quillora").clear();
        parentWindow = std::make_unique<QWindow>();
        parentWindow->resize(1000, 680);
        parentWindow->show();
    }
    void TearDown() override {
        parentWindow.reset();
        qputenv("HOME", savedHome);
        UiTest::TearDown();
    }
    void expectReadableAndInFront(QFileDialog* dialog) {
        ASSERT_TRUE(dialog);
        ASSERT_TRUE(dialog->windowHandle());
        EXPECT_EQ(dialog->windowHandle()->transientParent(), parentWindow.get());
        const QSize screen = parentWindow->screen()->availableGeometry().size();
        EXPECT_GE(dialog->width(), std::min(900, static_cast<int>(screen.width() * 0.9) - 1));
        EXPECT_GE(dialog->height(), std::min(560, static_cast<int>(screen.height() * 0.9) - 1));
        EXPECT_LE(dialog->width(), screen.width());
    }
    QString fileNameText(QFileDialog* dialog) {
        auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
        return edit ? edit->text() : QStringLiteral("<no field>");
    }

    QTemporaryDir home;
    QByteArray savedHome;
    std::unique_ptr<QWindow> parentWindow;  // the main window the dialogs belong to
};

TEST_F(FileDialogsTest, ImportStartsInTheLastImportFolderElseMusicElseHome) {
    DialogFileChooser chooser;
    EXPECT_EQ(DialogFileChooser::startFolder(), QDir::homePath()) << "no Music folder: home";
    QDir(home.path()).mkdir("Music");
    EXPECT_EQ(DialogFileChooser::startFolder(), home.filePath("Music"));

    QDir(home.path()).mkdir("Recordings");
    const QString file = home.filePath("Recordings/talk.mp3");
    QFile(file).open(QIODevice::WriteOnly);
    QSignalSpy chosen(&chooser, &FileChooser::chosen);
    chooser.open({"Audio and video (*.mp3)"}, parentWindow.get());
    QFileDialog* dialog = chooser.dialog();
    expectReadableAndInFront(dialog);
    EXPECT_EQ(QDir(dialog->directory()).absolutePath(), home.filePath("Music"));
    EXPECT_EQ(dialog->nameFilters(), QStringList{"Audio and video (*.mp3)"});
    dialog->selectFile(file);
    QMetaObject::invokeMethod(dialog, "accept");  // the user presses Open or Save
    ASSERT_EQ(chosen.count(), 1);
    EXPECT_EQ(chosen[0][0].value<QList<QUrl>>(), QList<QUrl>{QUrl::fromLocalFile(file)});

    // The next dialog starts where the last import was, with nothing chosen yet.
    chooser.open({"Audio and video (*.mp3)"}, parentWindow.get());
    dialog = chooser.dialog();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(QDir(dialog->directory()).absolutePath(), home.filePath("Recordings"));
    EXPECT_EQ(fileNameText(dialog), "") << "the last files are chosen again";
    dialog->reject();
    EXPECT_EQ(chosen.count(), 1) << "a cancelled dialog chooses nothing";
}

TEST_F(FileDialogsTest, ExportStartsInTheLastExportFolderElseDocumentsAndNamesItsFormat) {
    ui::DialogExportSaver saver;
    EXPECT_EQ(ui::DialogExportSaver::startFolder(), QDir::homePath());
    QDir(home.path()).mkdir("Documents");
    EXPECT_EQ(ui::DialogExportSaver::startFolder(), home.filePath("Documents"));

    struct Case {
        const char* suffix;
        const char* filter;
    };
    const Case cases[] = {{"txt", "Plain text (*.txt)"},      {"md", "Markdown (*.md)"},
                          {"srt", "Subtitles SRT (*.srt)"},   {"vtt", "Subtitles WebVTT (*.vtt)"},
                          {"rtf", "Rich text (*.rtf)"},       {"pdf", "PDF (*.pdf)"}};
    for (const Case& c : cases) EXPECT_EQ(ui::DialogExportSaver::nameFilter(c.suffix), c.filter);

    QSignalSpy chosen(&saver, &ui::ExportSaver::chosen);
    saver.open("Weekly sync", "application/pdf", "pdf", parentWindow.get());
    QFileDialog* dialog = saver.dialog();
    expectReadableAndInFront(dialog);
    EXPECT_EQ(QDir(dialog->directory()).absolutePath(), home.filePath("Documents"));
    EXPECT_EQ(dialog->nameFilters(), QStringList{"PDF (*.pdf)"});
    EXPECT_EQ(fileNameText(dialog), "Weekly sync.pdf");
    QDir(home.path()).mkdir("Out");
    dialog->selectFile(home.filePath("Out/Weekly sync.pdf"));
    QMetaObject::invokeMethod(dialog, "accept");  // the user presses Open or Save
    ASSERT_EQ(chosen.count(), 1);
    EXPECT_EQ(chosen[0][0].toString(), home.filePath("Out/Weekly sync.pdf"));
    EXPECT_EQ(ui::DialogExportSaver::startFolder(), home.filePath("Out"));
}

TEST_F(FileDialogsTest, ALongTitlesNameEndsAtAWholeWord) {
    Harness h;
    const std::string words = "Quarterly planning with the product, design and engineering teams about the roadmap";
    const std::string longWord(100, 'x');
    struct Case {
        std::string title;
        std::string expected;
    };
    const Case cases[] = {
        {"Weekly sync", "Weekly sync"},
        {"Notes: plan/budget", "Notes  plan budget"},
        // 80 characters would end inside "roadmap".
        {words + " for next year", words.substr(0, words.rfind(' '))},
        {longWord, longWord.substr(0, 80)},  // one word: nothing to go back to
    };
    std::vector<Uuid> ids;
    for (const Case& c : cases) ids.push_back(h.addStored(c.title, 100).id);
    auto& m = h.make();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(cases[i].title);
        const QString name = ui::TranscriptActions::exportBaseName(&m, QString::fromStdString(ids[i].text()), "txt");
        EXPECT_EQ(name.toStdString(), cases[i].expected);
        EXPECT_LE(name.size(), 80);
    }
}

}  // namespace
}  // namespace quillora::test
