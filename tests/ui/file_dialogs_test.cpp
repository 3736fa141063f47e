// The file dialogs: where they start, what they offer and select, that they stay in front of
// the main window and are large enough to read; and the export's default name.
#include <QAbstractItemView>
#include <QCompleter>
#include <functional>
#include <utility>

#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QLineEdit>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>
#include <QWindow>

#include "app/file_chooser.h"
#include "app/support/model_harness.h"
#include "app/ui/transcript_actions.h"
#include "core/library_store.h"
#include "ui/support/ui_harness.h"

namespace quillora::test {
namespace {

// Gives each test an empty home folder and cleared settings, so a folder such as Music or
// Documents exists only when the test makes it and no last folder is remembered.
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
    // An ASSERT in here ends only this helper, not the test that called it.
    void expectReadableAndInFront(QFileDialog* dialog) {
        ASSERT_TRUE(dialog);
        // A widget has a window handle only once its native window exists, so this also requires
        // that the dialog was really opened.
        ASSERT_TRUE(dialog->windowHandle());
        EXPECT_EQ(dialog->windowHandle()->transientParent(), parentWindow.get());
        const QSize screen = parentWindow->screen()->availableGeometry().size();
        // At least 900 by 560, or on a small screen nine tenths of it less one pixel for rounding:
        // 1280 wide gives min(900, 1151) = 900, 800 wide gives min(900, 719) = 719.
        EXPECT_GE(dialog->width(), std::min(900, static_cast<int>(screen.width() * 0.9) - 1));
        EXPECT_GE(dialog->height(), std::min(560, static_cast<int>(screen.height() * 0.9) - 1));
        EXPECT_LE(dialog->width(), screen.width());
    }
    QString fileNameText(QFileDialog* dialog) {
        // This is the object name in Qt's own dialog; a platform's native one has no such child,
        // and the text returned then matches no expected name.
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
    // An open dialog accepts only files that exist; an empty one is enough.
    QFile(file).open(QIODevice::WriteOnly);
    QSignalSpy chosen(&chooser, &FileChooser::chosen);
    chooser.open({"Audio and video (*.mp3)"}, parentWindow.get());
    QFileDialog* dialog = chooser.dialog();
    expectReadableAndInFront(dialog);
    EXPECT_EQ(QDir(dialog->directory()).absolutePath(), home.filePath("Music"));
    EXPECT_EQ(dialog->nameFilters(), QStringList{"Audio and video (*.mp3)"});
    // Selecting by full path also moves the dialog from Music to Recordings, the folder that must
    // be remembered.
    dialog->selectFile(file);
    // QFileDialog declares accept() protected, so it is reached through the meta-object; the call
    // is direct, and the signal has been counted when it returns.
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
    // Only the folder has to exist, since a save dialog takes a name that is not there yet.
    dialog->selectFile(home.filePath("Out/Weekly sync.pdf"));
    QMetaObject::invokeMethod(dialog, "accept");  // the user presses Open or Save
    ASSERT_EQ(chosen.count(), 1);
    EXPECT_EQ(chosen[0][0].toString(), home.filePath("Out/Weekly sync.pdf"));
    // Documents exists too, so this shows that the last export folder comes before it.
    EXPECT_EQ(ui::DialogExportSaver::startFolder(), home.filePath("Out"));
}

TEST_F(FileDialogsTest, ALongTitlesNameEndsAtAWholeWord) {
    Harness h;
    // These are 83 characters, and the 80th is the d of roadmap. The cut goes back to the last
    // space, leaving 75 characters that end in "about the".
    const std::string words = "Quarterly planning with the product, design and engineering teams about the roadmap";
    const std::string longWord(100, 'x');
    struct Case {
        std::string title;
        std::string expected;
    };
    // Characters unfit for a file name become spaces one for one: the colon and the space after it
    // give two, the slash one.
    const Case cases[] = {
        {"Weekly sync", "Weekly sync"},
        {"Notes: plan/budget", "Notes  plan budget"},
        // 80 characters would end inside "roadmap".
        {words + " for next year", words.substr(0, words.rfind(' '))},
        {longWord, longWord.substr(0, 80)},  // one word: nothing to go back to
    };
    // Stored before make() builds the model, and kept in the order of the cases, so ids[i] belongs
    // to cases[i].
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

// In both dialogs the list's size, type and date columns show their texts whole beside a wide
// name column, and the name field's completion list goes away with the dialog when Enter in the
// field accepts it.
TEST_F(FileDialogsTest, TheColumnsShowTheirTextsWholeAndTheCompletionListGoesWithTheDialog) {
    const QString folder = home.filePath("Music");
    QDir().mkpath(folder);
    // Sizes in KiB, types of two words and more.
    const std::pair<const char*, int> files[] = {{"talk about the quarterly budget with the team.wav", 338'000},
                                                 {"tally.mp3", 1'200},
                                                 {"weekly notes.txt", 338'000}};
    // The name filters divide the files: import lists the .wav and the .mp3, export the .txt. Each
    // dialog thus has one of 338,000 bytes, about 330 KiB, to fill its size column.
    for (const auto& [name, size] : files) {
        QFile f(QDir(folder).filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(size, '\0'));
    }
    DialogFileChooser chooser;
    ui::DialogExportSaver saver;
    struct Case {
        const char* name;
        std::function<QFileDialog*()> open;
        const char* typed;  // a name the completion list offers, accepted as it is
    };
    // tally.mp3 is a file that exists, as an open dialog demands; weekly only begins the name of
    // one, so the list offers weekly notes.txt while the save takes a new name.
    const Case cases[] = {
        {"import",
         [&] {
             chooser.open({"Audio and video (*.wav *.mp3)"}, parentWindow.get());
             return chooser.dialog();
         },
         "tally.mp3"},
        {"export",
         [&] {
             saver.open("Weekly sync", "text/plain", "txt", parentWindow.get());
             return saver.dialog();
         },
         "weekly"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFileDialog* dialog = c.open();
        ASSERT_TRUE(dialog);
        dialog->setDirectory(folder);
        auto* list = dialog->findChild<QTreeView*>("treeView");
        ASSERT_TRUE(list && list->isVisible());
        QHeaderView* header = list->header();
        // The width the column's texts and its title take, as the list draws them.
        auto needed = [&](int column) {
            // sizeHintForColumn is protected in QTreeView but public in its base; being virtual,
            // it still measures as the tree does.
            return std::max(static_cast<QAbstractItemView*>(list)->sizeHintForColumn(column), header->sectionSizeHint(column));
        };
        auto whole = [&](int column) { return header->sectionSize(column) >= needed(column); };
        // The folder is listed in the background, so the rows and the column widths may come late.
        // The result is not checked here, because the assertions below name the column that is too
        // narrow.
        eventually([&] {
            return list->model()->rowCount(list->rootIndex()) > 0 && whole(1) && whole(2) && whole(3);
        });
        ASSERT_GT(list->model()->rowCount(list->rootIndex()), 0) << "the folder's files were not listed";
        for (int column = 1; column <= 3; ++column)
            EXPECT_TRUE(whole(column)) << list->model()->headerData(column, Qt::Horizontal).toString().toStdString() << ": "
                                       << header->sectionSize(column) << " px for " << needed(column);
        EXPECT_GE(header->sectionSize(0), list->viewport()->width() / 3) << "the name column";
        EXPECT_LE(header->length(), list->viewport()->width()) << "the columns run past the list";

        auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_TRUE(name && name->completer());
        // The popup is a window of its own, so hiding the dialog does not by itself prove it gone.
        QAbstractItemView* popup = name->completer()->popup();
        name->setFocus();
        name->clear();
        // Completion starts from typed keys, not from text set by code, so the name goes in as key
        // events after the field is focused and the suggested name cleared.
        QTest::keyClicks(name, c.typed);
        // The list must have been open before Enter, or the last check would pass without having
        // tested anything.
        ASSERT_TRUE(eventually([&] { return popup->isVisible(); })) << "no completion list for " << c.typed;
        QTest::keyClick(name, Qt::Key_Return);
        EXPECT_TRUE(eventually([&] { return !dialog->isVisible(); })) << "Enter did not accept the dialog";
        EXPECT_TRUE(eventually([&] { return !popup->isVisible(); })) << "the completion list stayed on the screen";
    }
}

}  // namespace
}  // namespace quillora::test
