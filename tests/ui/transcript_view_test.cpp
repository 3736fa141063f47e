// The transcript view in the main window over the real model: search jumps, rows following
// playback, editing with the model's debounce, export, copy and share, the two confirmations,
// the job banners and the summary section.
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include <QColor>
#include <QElapsedTimer>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "common/staged_player_backend.h"
#include "app/export_document.h"
#include "app/ui/desktop_opener.h"
#include "app/ui/summarizer_status.h"
#include "app/ui/transcript_actions.h"
#include "core/error.h"
#include "core/exporter.h"
#include "engine/summarizer.h"
#include "core/library_store.h"
#include "platform/language_model_probe.h"
#include "platform/player_backend.h"
#include "ui/support/property_log.h"
#include "ui/support/window_fixture.h"

namespace quillora::test {
namespace {

using std::chrono::milliseconds;

// Stands in for the file dialog. open() records what the dialog was asked for, and choose() later
// plays the user picking a path, so a test can act while the dialog would be open.
class FakeSaver : public ui::ExportSaver {
public:
    struct Call {
        QString name, mimeType, suffix;
        QWindow* parent;
    };
    void open(const QString& name, const QString& mimeType, const QString& suffix, QWindow* parent) override {
        calls.push_back({name, mimeType, suffix, parent});
    }
    // Tests read the written file as soon as this returns, so whatever handles the signal has to
    // run within the call, not from the event loop.
    void choose(const QString& path) { emit chosen(path); }
    std::vector<Call> calls;
};

// Keeps each shared text instead of handing it on; the same index in both lists belongs to one
// share.
class FakeSharer : public ui::TextSharer {
public:
    void share(const QString& fileName, const QString& text) override {
        names << fileName;
        texts << text;
    }
    QStringList names, texts;
};

// Drives the transcript page with clicks and keys and reads the result back from its items by
// object name. A test stores transcripts, calls open(), then show(). Playback comes from the
// stage, whose position the test moves, and saving waits on the harness's scheduler, which the
// test advances by hand. The tint of a jump and the "Copied" label run on real time, so their
// tests log the moments of change.
class TranscriptViewTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        // Runs inside open(), not here, so a test can still set extra between SetUp and open().
        // Because extra is applied last, it can replace the player back end as well.
        adjust = [this](AppServices& s) {
            s.playerBackend = [st = stage] { return std::make_unique<StagedPlayerBackend>(st); };
            if (extra) extra(s);
        };
        ui::TranscriptActions::setSaver(&saver);
        ui::TranscriptActions::setSharer(&sharer);
        ui::SummarizerStatus::setProbe(&probe);
    }
    void TearDown() override {
        // The window goes first, while the fakes are still set. The setters hold plain pointers to
        // members of this fixture, so they are cleared before those members are destroyed.
        WindowTest::TearDown();
        ui::TranscriptActions::setSaver(nullptr);
        ui::TranscriptActions::setSharer(nullptr);
        ui::SummarizerStatus::setProbe(nullptr);
    }
    // The language model's state as its probe finds it; returns once the view shows it.
    void setModelStatus(LanguageModelStatus status) {
        // Stored before the refresh, because the probe's function reads this value. A page has to
        // be shown already: the wait below looks at its summary section and runs out without one.
        modelStatus = status;
        probe.refresh();
        const auto reason = Summarizer::reasonFor(status);
        // A status that has no reason against summaries is expected as the empty string.
        const QString expected = reason ? QString::fromStdString(*reason) : QString();
        ASSERT_TRUE(waitUntil([&] {
            QQuickItem* section = sceneItem("summarySection");
            return section && section->property("unavailableReason").toString() == expected;
        }, std::chrono::seconds(5)));
    }
    // Every segment row the list has made, visible or not.
    QSet<QQuickItem*> rowItems() const {
        QSet<QQuickItem*> rows;
        // Walks the tree of visual children, since the list's rows are children of items and need
        // not be found by object ownership. The hyphen in the prefix matters: "segment-3" is a
        // row, "segmentTint" and "segmentText" are parts of one.
        std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
            if (item->objectName().startsWith(QLatin1String("segment-"))) rows.insert(item);
            for (QQuickItem* child : item->childItems()) walk(child);
        };
        walk(window()->contentItem());
        return rows;
    }

    // A transcript on disk before the model is made.
    Transcript store(const std::string& title, std::vector<Segment> segments, bool withAudio = true,
                     SourceKind source = SourceKind::recording) {
        // Writes straight to the library folder, past the model, which is why it belongs before
        // open(). The audio file is a single byte: the staged back end stands in for decoding, and
        // the page merely needs a file to be there.
        Transcript t;
        t.title = title;
        t.created = Date{1'700'000'000};
        t.duration = 300;
        t.source = source;
        t.segments = std::move(segments);
        if (withAudio) {
            std::filesystem::create_directories(harness->folder(t.id));
            std::ofstream(harness->folder(t.id) / "audio.m4a").put('x');
            t.audioFile = "audio.m4a";
        }
        LibraryStore(harness->root()).save(t);
        return t;
    }
    // numbered(3) gives "Sentence number 0." to "Sentence number 2.". The segments start 5 s
    // apart, which the playback tests build on: segment 3 starts at 15 s.
    static std::vector<Segment> numbered(int n, std::optional<Speaker> speaker = std::nullopt) {
        std::vector<std::string> texts;
        for (int i = 0; i < n; ++i) texts.push_back("Sentence number " + std::to_string(i) + ".");
        return segmentsOf(texts, speaker);
    }
    // Selects the transcript and returns once its page shows it with its rows made.
    void show(const Transcript& t) {
        // A transcript without segments has no row 0 to wait for, so its page alone is enough. The
        // wait's outcome is not checked here; a page that did not come shows up in the checks that
        // follow.
        model->setSelection(t.id);
        const QString id = QString::fromStdString(t.id.text());
        eventually([&] {
            return view() && view()->property("transcriptId").toString() == id && (t.segments.empty() || row(0));
        });
        roundTrip();
    }
    QQuickItem* view() const { return sceneItem("transcriptView"); }
    QQuickItem* list() const { return sceneItem("segmentList"); }
    QQuickItem* row(int i) const {
        // More than one item can carry the name, for instance while an old page is going away, so
        // the visible one counts. The result is null for a row the list has not made, as a list
        // view makes rows just around the part in view.
        for (QQuickItem* r : sceneItems("segment-" + QString::number(i)))
            if (r->isVisible()) return r;
        return nullptr;
    }
    double tint(int i) const {
        QQuickItem* r = row(i);
        // -1 lies outside the range of an alpha value, so a missing row cannot pass for an
        // untinted one. Tests expect 0.24 on a found row, 0.16 on the current one and 0 elsewhere.
        if (!r) return -1;
        return r->findChild<QQuickItem*>("segmentTint")->property("color").value<QColor>().alphaF();
    }
    // How far the row's middle lies from the middle of the page.
    double offCentre(int i) const {
        QQuickItem* r = row(i);
        // The huge value makes every "within 2 px" check fail for a row that does not exist.
        // Otherwise the sign tells the side: in a list 600 px high, a row whose middle is at 310
        // gives 10, one at 280 gives -20.
        if (!r) return 1e9;
        const QPointF mid = r->mapToItem(list(), QPointF(0, r->height() / 2));
        return mid.y() - list()->height() / 2;
    }
    double contentY() const { return list()->property("contentY").toDouble(); }
    QString highlighted() const { return view()->property("highlighted").toString(); }
    // The timer of a jump waiting for the page's layout.
    QObject* pendingJump() const { return view()->findChild<QObject*>("pendingJump"); }
    // The menu a toolbar button opens.
    QObject* menuOf(const QString& button) const {
        QQuickItem* b = sceneItem(button);
        if (!b) return nullptr;
        // A menu is a popup and not a visual item, so it is looked for among the button's object
        // children rather than with sceneItem().
        for (QObject* c : b->findChildren<QObject*>())
            if (c->inherits("QQuickMenu")) return c;
        return nullptr;
    }
    // Clicks a toolbar menu's button; returns once the menu is open.
    void openMenu(const QString& menu) {
        QObject* popup = menuOf(menu);
        ASSERT_TRUE(popup) << menu.toStdString();
        click(sceneItem(menu));
        // Waits for the opening animation as well, since an entry that is still moving could be
        // missed by the click that follows.
        ASSERT_TRUE(eventually([&] { return popup->property("opened").toBool() && popupsAtRest(window()); }))
            << menu.toStdString() << " did not open";
    }
    // Opens a toolbar menu and picks an entry; returns once the menu (and what the entry
    // opened) came to rest.
    void pick(const QString& menu, const QString& entry) {
        // An ASSERT inside openMenu() leaves just that function, so the entry is looked up and
        // asserted again here.
        openMenu(menu);
        QQuickItem* item = nullptr;
        for (QQuickItem* c : sceneItems(entry))
            if (c->isVisible()) item = c;
        ASSERT_TRUE(item) << entry.toStdString();
        click(item);
        // Waits on "visible" rather than "opened", because a menu stays visible while it fades out
        // and could still take the next click.
        QObject* popup = menuOf(menu);
        eventually([&] { return !popup->property("visible").toBool() && popupsAtRest(window()); });
        roundTrip();
    }
    // Leaves the menu open, so the caller can look at the entry's state; closeMenus() has to
    // follow before the page is used again.
    QQuickItem* entry(const QString& menu, const QString& name) {
        openMenu(menu);
        return sceneItem(name);
    }
    void closeMenus() {
        QTest::keyClick(window(), Qt::Key_Escape);
        // Which menu was open is not known here, so all three are checked. A menu that the page
        // does not have counts as closed.
        eventually([&] {
            for (const char* m : {"exportMenu", "moreMenu", "languageMenu"})
                if (QObject* popup = menuOf(QString::fromLatin1(m)); popup && popup->property("visible").toBool())
                    return false;
            return popupsAtRest(window());
        });
    }
    // Turns edit mode on or off with the toolbar's button; returns once the rows show it.
    void toggleEditing() {
        // Read before the click, as the wait below needs the state to arrive at, not the one left
        // behind.
        const bool on = !view()->property("editing").toBool();
        click(sceneItem("editButton"));
        eventually([&] {
            QQuickItem* r = row(0);
            QQuickItem* field = r ? r->findChild<QQuickItem*>("segmentField") : nullptr;
            // Without a row or field the page's own flag decides, so a transcript without segments
            // does not hold up the wait.
            return view()->property("editing").toBool() == on && (!field || field->isVisible() == on);
        });
    }
    // Returns once the player's clock has read the back end's position.
    void tickTo(double position) {
        stage->position = position;
        // The comparison is exact, so it needs the player to pass on the back end's value without
        // rounding.
        eventually([&] { return model->player()->time() == position; });
    }
    void type(const QString& text) {
        // Characters are sent as Latin-1 keys; one outside that range would arrive as a zero, so
        // tests type plain ASCII here.
        for (QChar ch : text) QTest::keyClick(window(), ch.toLatin1());
    }

    // Made together with the fixture, so SetUp can hand a copy of the pointer to the back end.
    // Test and back end then share one stage: the test moves its position and reads the seeks it
    // recorded. Its 600 s exceed every position the tests play or seek to.
    std::shared_ptr<PlayerStage> stage = [] {
        auto s = std::make_shared<PlayerStage>();
        s->duration = 600;
        return s;
    }();
    // A test's own change to the services, empty unless set; it has to be set before open().
    std::function<void(AppServices&)> extra;
    FakeSaver saver;
    FakeSharer sharer;
    // Atomic, so the probe's function may read it from another thread while a test changes it.
    // Declared before probe and so destroyed after it, as that function reads it through the
    // fixture.
    std::atomic<LanguageModelStatus> modelStatus{LanguageModelStatus::available};
    LanguageModelProbe probe{[this](std::stop_token) { return modelStatus.load(); }, std::chrono::hours(1)};
};

// ---- Search jumps ----

// The tint of a jump lasts 2.5 s; the timer behind it may fire up to 5 % early.
constexpr qint64 kTintAtLeastMs = 2375;
// Failure guard only: how long something the test waits for may take on a busy machine.
constexpr milliseconds kGuard{30'000};

// Covers four cases in one page's life: a jump that has to make the page, the same hit again while
// it is shown, a title hit, and a new selection that must not repeat the jump. Each part waits for
// the tint before it to end, otherwise a leftover highlight would pass for a new one.
TEST_F(TranscriptViewTest, JumpScrollsAndTintsOnceThenNotAgainOnReselection) {
    const Transcript t = store("Long talk", numbered(60));
    const Transcript other = store("Other", numbered(2));
    open();
    const QString seg = QString::fromStdString(t.segments[40].id.text());
    const QString id = QString::fromStdString(t.id.text());
    const auto centred = [&] { return std::abs(offCentre(40)) <= 2; };

    // A jump to a transcript not shown yet: the page is made at once and waits 0.3 s for its layout.
    QElapsedTimer clock;
    // Started before the request, so a logged time can come out longer than the page's own wait
    // but not shorter.
    clock.start();
    model->requestJump(id, seg);
    // No waiting comes between the request and the log below: the highlight has to be seen turning
    // on, and the log belongs to this very page.
    ASSERT_TRUE(view());
    ASSERT_EQ(view()->property("transcriptId").toString(), id);
    PropertyLog lit(view(), "highlighted", clock);
    EXPECT_EQ(highlighted(), "") << "a jump at showing waits for the page to be laid out";
    EXPECT_TRUE(pendingJump()->property("running").toBool());

    ASSERT_TRUE(waitUntil([&] { return highlighted() == seg; }, kGuard));
    EXPECT_GE(lit.firstAt(seg), 300);
    ASSERT_TRUE(waitUntil(centred, kGuard)) << "row 40 is " << offCentre(40) << " px off the middle";
    ASSERT_TRUE(waitUntil([&] { return highlighted().isEmpty(); }, kGuard));
    // Both moments come from the log, so a slow machine that notices the end late does not stretch
    // the measured time.
    EXPECT_GE(lit.firstAt(QString()) - lit.firstAt(seg), kTintAtLeastMs);
    EXPECT_NEAR(tint(40), 0, 0.001);

    // The same hit chosen again while the page is shown tints at once: the row is in view.
    model->requestJump(id, seg);
    // Checked without a wait, which is what shows that the highlight is set within the call. The
    // neighbours are checked too, as a tint on the wrong row would be off by one.
    EXPECT_EQ(highlighted(), seg);
    EXPECT_NEAR(tint(40), 0.24, 0.01);
    EXPECT_NEAR(tint(39), 0, 0.001);
    EXPECT_NEAR(tint(41), 0, 0.001);

    // Once that tint is over: a title hit neither scrolls nor tints; back at the top of the
    // page, the same hit scrolls at once.
    ASSERT_TRUE(waitUntil([&] { return highlighted().isEmpty(); }, kGuard));
    // Moves the page away from row 40, so the jump further down has a distance to scroll; the
    // position is kept to show that the title hit leaves it alone.
    QMetaObject::invokeMethod(list(), "positionViewAtBeginning");
    const double top = contentY();
    // An empty segment id is how a hit in the title is asked for: there is no row to go to.
    model->requestJump(id, "");
    EXPECT_EQ(highlighted(), "");
    EXPECT_DOUBLE_EQ(contentY(), top);
    EXPECT_FALSE(pendingJump()->property("running").toBool());
    model->requestJump(id, seg);
    EXPECT_EQ(highlighted(), seg);
    EXPECT_FALSE(pendingJump()->property("running").toBool()) << "a jump while shown does not wait";
    ASSERT_TRUE(waitUntil(centred, kGuard)) << "row 40 is " << offCentre(40) << " px off the middle";

    // Selecting the transcript anew does not carry the jump out again: the new page stays at
    // its top with nothing waiting.
    ASSERT_TRUE(waitUntil([&] { return highlighted().isEmpty(); }, kGuard));
    // Both selections follow each other without a turn of the event loop, and the page must still
    // be a new one for the first transcript. A stored jump would show here as a running timer or a
    // highlight.
    model->setSelection(other.id);
    model->setSelection(t.id);
    ASSERT_TRUE(view());
    ASSERT_EQ(view()->property("transcriptId").toString(), id);
    EXPECT_FALSE(pendingJump()->property("running").toBool());
    EXPECT_EQ(highlighted(), "");
    EXPECT_TRUE(list()->property("pinnedToTop").toBool());
}

// With the second jump at 1000 ms, its tint must last until 3375 ms at least. If the first jump's
// timer ran on, it would clear the highlight at about 2500 ms, just 1500 ms into the second tint.
TEST_F(TranscriptViewTest, ASecondJumpKeepsItsTintForItsFullTime) {
    const Transcript t = store("Talk", numbered(30));
    open();
    show(t);
    const QString id = QString::fromStdString(t.id.text());
    const QString first = QString::fromStdString(t.segments[3].id.text());
    const QString second = QString::fromStdString(t.segments[5].id.text());
    QElapsedTimer clock;
    clock.start();
    PropertyLog lit(view(), "highlighted", clock);
    model->requestJump(id, first);
    ASSERT_EQ(highlighted(), first);
    // The second jump comes while the first one's tint is still on.
    ASSERT_TRUE(waitUntil([&] { return clock.elapsed() >= 1000; }, kGuard));
    // Guards the test itself: had the first tint already ended, the second jump would prove
    // nothing about a timer that still runs.
    ASSERT_EQ(highlighted(), first) << "the first tint ended before the second jump";
    const qint64 secondAt = clock.elapsed();
    model->requestJump(id, second);
    ASSERT_TRUE(waitUntil([&] { return highlighted().isEmpty(); }, kGuard));
    EXPECT_GE(lit.firstAt(QString()) - secondAt, kTintAtLeastMs) << "the first jump's timer cut the second tint short";
    // Three changes mean that the highlight went straight from one segment to the other, with no
    // empty value in between.
    EXPECT_EQ(lit.changes().size(), 3) << "first, second, then off";
}

// ---- Playback ----

TEST_F(TranscriptViewTest, CurrentRowFollowsThePlayer) {
    // Segments start at 0, 5, 10, 15, …
    const Transcript t = store("Talk", numbered(20));
    open();
    show(t);
    Player* player = model->player();
    ASSERT_FALSE(player->loadedUrl().isEmpty());
    // One position of the player and the row expected as current, -1 for none. The cases run in
    // order on the same player, so each starts from the state the one before left.
    struct Case {
        bool playing;
        double time;
        int current;
    };
    // With 5 s per segment, 12.3 falls into 10 to 15, which is row 2, and 7.5 into row 1. 14.96
    // plus the lead of 0.05 is 15.01, past the start of row 3. Time 0 occurs twice with different
    // results: unmarked when freshly loaded, row 0 once playing.
    const Case cases[] = {
        {false, 0, -1},     // freshly loaded: nothing marked
        {false, 12.3, 2},   // a paused position keeps its row
        {false, 14.96, 3},  // 0.05 s lead: the next segment is already current
        {true, 0, 0},
        {true, 7.5, 1},
    };
    bool first = true;
    for (const Case& c : cases) {
        // The first case looks at the player as loading left it; a pause and seek to 0 would
        // already be a chosen position.
        if (!first) {
            if (c.playing) {
                player->play(c.time);
            } else {
                // Paused first, as the case before may have left the player running and its time
                // would move on from the sought one.
                player->pause();
                player->seek(c.time);
            }
        }
        first = false;
        // The tint glides to its new shade.
        eventually([&] {
            // Waits until the row and the tints of rows 0 to 4 have settled together. The checks
            // after it repeat the same conditions, so that a wait that ran out reports which value
            // was wrong.
            if (view()->property("currentRow").toInt() != c.current) return false;
            for (int i = 0; i < 5; ++i)
                if (std::abs(tint(i) - (i == c.current ? 0.16 : 0)) > 0.01) return false;
            return true;
        });
        SCOPED_TRACE(c.time);
        EXPECT_EQ(view()->property("currentRow").toInt(), c.current);
        for (int i = 0; i < 5; ++i) EXPECT_NEAR(tint(i), i == c.current ? 0.16 : 0, 0.01) << i;
    }
    player->pause();
}

// Follows clicks through the seeks the stage records: row 3 starts at 15 s and row 2 at 10 s. The
// same clicks are then made in edit mode and on a transcript without audio.
TEST_F(TranscriptViewTest, ClicksPlayFromTheSegmentButNotWhileEditing) {
    const Transcript t = store("Talk", numbered(6));
    const Transcript silent = store("No audio", numbered(3), false);
    open();
    show(t);
    click(row(3)->findChild<QQuickItem*>("segmentTime"));
    ASSERT_FALSE(stage->seeks.empty());
    EXPECT_DOUBLE_EQ(stage->seeks.back(), 15);
    EXPECT_TRUE(model->player()->isPlaying());

    click(row(2)->findChild<QQuickItem*>("segmentText"));
    EXPECT_DOUBLE_EQ(stage->seeks.back(), 10);

    toggleEditing();
    // Taken after edit mode is on, so the count covers just the clicks that follow.
    const auto seeks = stage->seeks.size();
    QQuickItem* box = row(1)->findChild<QQuickItem*>("segmentTint");
    // Aims 3 px inside the right edge, halfway down, to hit the row itself and not its time
    // button.
    const QPointF edge = box->mapToScene(QPointF(box->width() - 3, box->height() / 2));
    QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, edge.toPoint());
    roundTrip();
    EXPECT_EQ(stage->seeks.size(), seeks) << "a row click while editing does not play";
    click(row(1)->findChild<QQuickItem*>("segmentTime"));
    EXPECT_EQ(stage->seeks.size(), seeks + 1) << "the time button still does";
    toggleEditing();

    // Without audio there is no bar, no current row and clicks do nothing.
    show(silent);
    EXPECT_TRUE(model->player()->loadedUrl().isEmpty());
    EXPECT_FALSE(shown("playerBar"));
    const auto before = stage->seeks.size();
    click(row(1)->findChild<QQuickItem*>("segmentTime"));
    click(row(1)->findChild<QQuickItem*>("segmentText"));
    EXPECT_EQ(stage->seeks.size(), before);
    EXPECT_EQ(view()->property("currentRow").toInt(), -1);
}

TEST_F(TranscriptViewTest, TicksRebuildNoRowAndAFocusedFieldKeepsFocus) {
    const Transcript t = store("Talk", numbered(12));
    open();
    show(t);
    // A QPointer turns null when its item is destroyed, so a row that was replaced is noticed even
    // if the number of rows stays the same.
    QList<QPointer<QQuickItem>> made;
    for (QQuickItem* r : rowItems()) made << r;
    ASSERT_FALSE(made.isEmpty());
    auto same = [&] {
        for (const auto& r : made)
            if (!r) return false;
        // The count catches the opposite case: old rows all alive, but further ones made beside
        // them.
        return rowItems().size() == made.size();
    };

    model->player()->play(0.0);
    // Ticks at 0, 2.5 and so on up to 27.5 s. The last one lies in the segment that starts at 25
    // s, hence row 5.
    for (int step = 0; step < 12; ++step) tickTo(step * 2.5);
    eventually([&] { return view()->property("currentRow").toInt() == 5; });
    EXPECT_EQ(view()->property("currentRow").toInt(), 5);
    EXPECT_TRUE(same()) << "a tick rebuilt rows";

    toggleEditing();
    EXPECT_TRUE(same()) << "edit mode swaps the text, not the rows";
    QPointer<QQuickItem> field = row(1)->findChild<QQuickItem*>("segmentField");
    ASSERT_TRUE(field);
    field->forceActiveFocus();
    // Moves on from 30 to 35 s, so the current row changes from 6 to 7 while the cursor is in row
    // 1. Neither the ticks nor that change may take the focus away.
    for (int step = 0; step < 6; ++step) tickTo(30 + step);
    roundTrip();
    ASSERT_TRUE(field);
    EXPECT_TRUE(field->hasActiveFocus());
    EXPECT_TRUE(same());
    model->player()->pause();
}

TEST_F(TranscriptViewTest, SpacePlaysAndPausesButNotWhileEditing) {
    const Transcript t = store("Talk", numbered(6));
    open();
    show(t);
    Player* player = model->player();
    // The click starts playback and gives the page the focus; the key presses after it go to
    // whatever has the focus, so that is checked first.
    click(row(2)->findChild<QQuickItem*>("segmentText"));
    ASSERT_TRUE(player->isPlaying());
    EXPECT_TRUE(view()->hasActiveFocus()) << "a row click leaves the keyboard with the page";
    QTest::keyClick(window(), Qt::Key_Space);
    EXPECT_FALSE(player->isPlaying());
    QTest::keyClick(window(), Qt::Key_Space);
    EXPECT_TRUE(player->isPlaying());
    QTest::keyClick(window(), Qt::Key_Space);
    EXPECT_FALSE(player->isPlaying());

    toggleEditing();
    // Focus is put on the page itself, so the key meets the page's own handling and not a text
    // field that would take the space anyway.
    view()->forceActiveFocus();
    QTest::keyClick(window(), Qt::Key_Space);
    EXPECT_FALSE(player->isPlaying()) << "edit mode";
    QQuickItem* field = row(0)->findChild<QQuickItem*>("segmentField");
    field->forceActiveFocus();
    // Puts the cursor behind the text, so the space ends up at a known place: after the full stop.
    QTest::keyClick(window(), Qt::Key_End);
    QTest::keyClick(window(), Qt::Key_Space);
    EXPECT_FALSE(player->isPlaying());
    EXPECT_EQ(field->property("text").toString(), "Sentence number 0. ") << "the space is typed";
}

// Walks the focus from the title through rows 0, 1 and 2 and back. The fourth Tab finds no further
// field and must stay on row 2; the last Backtab leads from row 0 to the title.
TEST_F(TranscriptViewTest, TabMovesBetweenTheFieldsAndIsNeverTyped) {
    const Transcript t = store("Talk", numbered(3));
    open();
    show(t);
    toggleEditing();
    auto field = [&](int i) { return row(i)->findChild<QQuickItem*>("segmentField"); };
    QQuickItem* title = sceneItem("titleField");
    ASSERT_TRUE(title && field(0) && field(2));
    title->forceActiveFocus();
    struct Step {
        Qt::Key key;
        Qt::KeyboardModifiers mods;
        int focused;  // -1: the title
    };
    const Step steps[] = {
        {Qt::Key_Tab, Qt::NoModifier, 0},      {Qt::Key_Tab, Qt::NoModifier, 1},
        {Qt::Key_Tab, Qt::NoModifier, 2},      {Qt::Key_Tab, Qt::NoModifier, 2},
        {Qt::Key_Backtab, Qt::ShiftModifier, 1}, {Qt::Key_Backtab, Qt::ShiftModifier, 0},
        {Qt::Key_Backtab, Qt::ShiftModifier, -1},
    };
    for (const Step& step : steps) {
        QTest::keyClick(window(), step.key, step.mods);
        SCOPED_TRACE(step.focused);
        // Looked up anew at each step, with -1 standing for the title, which is no row of the
        // list.
        QQuickItem* expected = step.focused < 0 ? title : field(step.focused);
        // A Tab at the last field must leave the focus there: checked once the key was handled.
        roundTrip();
        eventually([&] { return expected->hasActiveFocus(); });
        EXPECT_TRUE(expected->hasActiveFocus());
    }
    // Well past the 600 ms after which a changed text is written, so a tab typed into any field
    // would have caused a save by now.
    harness->scheduler->advance(milliseconds(1000));
    const Transcript* now = model->transcript(t.id);
    EXPECT_EQ(now->title, "Talk");
    for (const Segment& segment : now->segments) EXPECT_EQ(segment.text.find('\t'), std::string::npos);
    EXPECT_EQ(harness->store->savesOf(t.id), 0) << "a tab changed a text";
}

// ---- Editing ----

TEST_F(TranscriptViewTest, TypingSavesOnceAfterThePauseAndDoneSavesAtOnce) {
    // Counts saves while the scheduler's time is moved by hand: one after the typing pause, one at
    // "Done", one for the title and one for the language. The total is compared after each step,
    // so a surplus save shows up where it happens.
    const Transcript t = store("Talk", numbered(3));
    open();
    // The language entry picked at the end has to exist, which needs the languages loaded first.
    loadLanguages();
    show(t);
    // A reset of either model would make its view build its rows anew and lose the cursor, so
    // edits have to arrive as changes of single rows.
    QSignalSpy libraryResets(model->library(), &QAbstractItemModel::modelReset);
    QSignalSpy segmentResets(model->segmentModel(t.id), &QAbstractItemModel::modelReset);
    auto saves = [&] { return harness->store->savesOf(t.id); };

    toggleEditing();
    roundTrip();
    EXPECT_EQ(saves(), 0) << "entering edit mode saves nothing";
    QQuickItem* field = row(0)->findChild<QQuickItem*>("segmentField");
    ASSERT_TRUE(field);
    field->forceActiveFocus();
    QTest::keyClick(window(), Qt::Key_End);
    type("xyz");
    eventually([&] { return field->property("text").toString() == "Sentence number 0.xyz"; });
    roundTrip();
    EXPECT_EQ(saves(), 0);
    // 599 ms is the last moment without a save; one more completes the pause of 600 ms.
    harness->scheduler->advance(milliseconds(599));
    EXPECT_EQ(saves(), 0);
    harness->scheduler->advance(milliseconds(1));
    ASSERT_EQ(saves(), 1) << "three keystrokes, one write";
    EXPECT_EQ(harness->store->lastSaved(t.id)->segments[0].text, "Sentence number 0.xyz");
    // The sidebar row follows the edit without a reset.
    const QModelIndex first = model->library()->index(0);
    EXPECT_EQ(model->library()->data(first, LibraryListModel::FirstSegmentRole).toString(), "Sentence number 0.xyz");
    EXPECT_TRUE(field->hasActiveFocus());

    // "Done" shortly after a keystroke saves at once; no second save follows.
    type("w");
    // Leaves the save for this keystroke pending, with 400 ms to go, so the click on "Done" is
    // what has to write it.
    harness->scheduler->advance(milliseconds(200));
    click(sceneItem("editButton"));
    EXPECT_EQ(saves(), 2);
    EXPECT_EQ(harness->store->lastSaved(t.id)->segments[0].text, "Sentence number 0.xyzw");
    // Long enough for the pending save to come due, had "Done" not cancelled it.
    harness->scheduler->advance(milliseconds(1000));
    EXPECT_EQ(saves(), 2);
    EXPECT_EQ(row(0)->findChild<QQuickItem*>("segmentText")->property("text").toString(), "Sentence number 0.xyzw");

    // The title field writes through the same debounce and the list row follows.
    toggleEditing();
    QQuickItem* title = sceneItem("titleField");
    ASSERT_TRUE(title && title->isVisible());
    title->forceActiveFocus();
    QTest::keyClick(window(), Qt::Key_End);
    type("s");
    eventually([&] { return window()->title() == "Talks"; });
    // Checked before the scheduler moves on: the list shows the new title at once, while the write
    // still waits.
    EXPECT_EQ(model->library()->data(first, LibraryListModel::TitleRole).toString(), "Talks");
    EXPECT_EQ(window()->title(), "Talks");
    harness->scheduler->advance(milliseconds(600));
    EXPECT_EQ(saves(), 3);
    EXPECT_EQ(libraryResets.count(), 0);
    EXPECT_EQ(segmentResets.count(), 0);

    // The speech language is saved at once.
    pick("languageMenu", "language-de-DE");
    // No time has passed since the pick, so this save did not go through the typing pause.
    EXPECT_EQ(saves(), 4);
    EXPECT_EQ(harness->store->lastSaved(t.id)->localeID, "de-DE");
}

// ---- Header and banners ----

// The page opens at its top, title whole, and stays there while its header is measured or
// grows: the title rests below the page's top margin, not scrolled into it.
TEST_F(TranscriptViewTest, ThePageOpensAtItsTopAndStaysThereWhileTheHeaderGrows) {
    const Transcript a = store("First page", numbered(60));
    const Transcript b = store("Second page", numbered(60));
    open();
    // Measured against the list and not its content, so it tells where the title is seen. A page
    // scrolled by 10 px would give a value 10 below the margin.
    auto titleTop = [&] {
        QQuickItem* title = sceneItem("transcriptTitle");
        return title ? title->mapToItem(list(), QPointF(0, 0)).y() : -1.0;
    };
    auto margin = [&] { return list()->property("topMargin").toDouble(); };
    auto atRest = [&] { return std::abs(titleTop() - margin()) < 0.5; };
    // The first page comes back at the end, so a page made for a transcript that was shown before
    // is covered too.
    for (const Transcript* t : {&a, &b, &a}) {
        SCOPED_TRACE(t->title);
        show(*t);
        nextFrame(window());
        ASSERT_TRUE(waitUntil(atRest, std::chrono::seconds(5)))
            << "title at " << titleTop() << " px, its place " << margin() << " px below the page's top";
        EXPECT_TRUE(list()->property("atYBeginning").toBool());
    }
    // Without a server the offer to summarise gives way to the reason, and then returns. That
    // changes the header's content above the rows while the page stands at its top.
    setModelStatus(LanguageModelStatus::noServer);
    setModelStatus(LanguageModelStatus::available);
    nextFrame(window());
    EXPECT_NEAR(titleTop(), margin(), 0.5);

    // A jump still scrolls the page from its top.
    const QString seg = QString::fromStdString(a.segments[45].id.text());
    model->requestJump(QString::fromStdString(a.id.text()), seg);
    ASSERT_TRUE(waitUntil([&] { return std::abs(offCentre(45)) <= 2; }, kGuard))
        << "row 45 is " << offCentre(45) << " px off the middle";
}

// The player bar is opaque: text scrolled under it does not show through. Scrolled to its end,
// the page's last row lies wholly above the bar.
TEST_F(TranscriptViewTest, ThePlayerBarHidesWhatIsUnderItAndTheLastRowClearsIt) {
    // Rows of long lines: wherever the page stands, text lies under the bar.
    std::vector<std::string> texts;
    for (int i = 0; i < 40; ++i)
        texts.push_back("Row " + std::to_string(i) +
                        " WMWMWM MWMWMW WMWMWM MWMWMW WMWMWM MWMWMW WMWMWM MWMWMW WMWMWM MWMWMW WMWMWM MWMWMW"
                        " WMWMWM MWMWMW WMWMWM MWMWMW WMWMWM MWMWMW WMWMWM MWMWMW WMWMWM MWMWMW WMWMWM.");
    const Transcript t = store("Long lines", segmentsOf(texts));
    open();
    show(t);
    ASSERT_TRUE(eventually([&] { return shown("playerBar"); }));
    QQuickItem* bar = sceneItem("playerBar");

    // The strip between the elapsed time and the first button holds nothing of the bar's own.
    QQuickItem* elapsed = sceneItem("elapsedTime");
    QQuickItem* back = sceneItem("skipBack");
    ASSERT_TRUE(elapsed && back);
    // Row 10 of 40 in the middle leaves rows on both sides, so text reaches down behind the bar.
    QMetaObject::invokeMethod(list(), "positionViewAtIndex", Q_ARG(int, 10), Q_ARG(int, 1 /* ListView.Center */));
    const QImage image = stillFrame(window());
    const QPointF from = elapsed->mapToScene(QPointF(elapsed->width() + 4, 0));
    const QPointF to = back->mapToScene(QPointF(-4, back->height()));
    // Runs from 4 px right of the elapsed time to 4 px left of the button and is as high as the
    // button. Cutting it to the image keeps the pixel reads below inside.
    const QRect strip = QRectF(QPointF(from.x(), to.y() - back->height()), to).toAlignedRect().intersected(image.rect());
    // A strip too narrow to catch a letter would come out empty whatever lies behind it.
    ASSERT_GT(strip.width(), 20);
    // Some row's text lies under the strip.
    bool textUnder = false;
    for (QQuickItem* item : sceneItems("segmentText"))
        if (item->isVisible() && item->mapRectToScene(item->boundingRect()).intersects(QRectF(strip)))
            textUnder = true;
    ASSERT_TRUE(textUnder) << "no row lies under the bar";
    // Pixels of a rectangle that differ from its top left one: ink on a plain fill.
    const auto inkIn = [&](const QRect& rect) {
        const QColor fill = image.pixelColor(rect.topLeft());
        int differing = 0;
        for (int y = rect.top(); y <= rect.bottom(); ++y)
            for (int x = rect.left(); x <= rect.right(); ++x) {
                const QColor c = image.pixelColor(x, y);
                // The differences of the three channels are added up, and a sum of up to 6 still
                // counts as the fill. Against 250, 250, 250 a pixel of 248, 248, 248 gives 6 and
                // passes, while 247, 248, 248 gives 7 and counts as ink.
                if (std::abs(c.red() - fill.red()) + std::abs(c.green() - fill.green()) + std::abs(c.blue() - fill.blue()) > 6)
                    ++differing;
            }
        return differing;
    };
    EXPECT_EQ(inkIn(strip), 0) << "text shows through the bar";
    // Nor does any show in the gap beneath the bar.
    const QRectF barRect = bar->mapRectToScene(bar->boundingRect());
    // Begins 1 px under the bar's edge and reaches the bottom of the picture.
    const QRect below = QRectF(QPointF(barRect.left(), barRect.bottom() + 1), QPointF(barRect.right(), image.height() - 1))
                            .toAlignedRect()
                            .intersected(image.rect());
    ASSERT_GT(below.height(), 2);
    EXPECT_EQ(inkIn(below), 0) << "text shows beneath the bar";

    // Scrolled as far as the page goes (where the scroll bar's handle dragged down or the wheel
    // stops): the rows' heights are known once they are made, so until the end stays put.
    const auto end = [&] {
        // The largest scroll position: with an origin of 0, content of 4000 px, a bottom margin of
        // 80 and a list 700 px high it is 3380.
        return list()->property("originY").toDouble() + list()->property("contentHeight").toDouble() +
               list()->property("bottomMargin").toDouble() - list()->height();
    };
    // Going to the end makes rows there, whose real heights replace estimates and move the end
    // again. It stops once row 39 exists and the position is within half a pixel, or after 20
    // turns.
    for (int turn = 0; turn < 20 && !(row(39) && std::abs(contentY() - end()) < 0.5); ++turn) {
        list()->setProperty("contentY", end());
        nextFrame(window());
    }
    EXPECT_TRUE(list()->property("atYEnd").toBool());
    stillFrame(window());
    ASSERT_TRUE(row(39)) << "the page did not reach its end";
    QQuickItem* last = row(39);
    // Both edges are taken in scene coordinates, since row and bar have different parents.
    const double lastBottom = last->mapToScene(QPointF(0, last->height())).y();
    const double barTop = bar->mapToScene(QPointF(0, 0)).y();
    EXPECT_LE(lastBottom, barTop) << "the last row ends " << lastBottom - barTop << " px under the bar's top";
}

// "Hello" is one word and takes the singular; "Hello there" and "and you" add up to 4. Without
// segments the count gives way to the note that there was no speech.
TEST_F(TranscriptViewTest, FactsLineCountsWordsAndNamesTheSource) {
    const Transcript one = store("One", segmentsOf({"Hello"}, Speaker::me), true, SourceKind::meeting);
    const Transcript many = store("Many", segmentsOf({"Hello there", "and you"}), true, SourceKind::imported);
    const Transcript none = store("None", {}, true, SourceKind::recording);
    open();
    struct Case {
        const Transcript* t;
        QString source, words;
        bool wordsShown, noSpeech;
    };
    const Case cases[] = {{&one, "Meeting", "· 1 word", true, false},
                          {&many, "Imported file", "· 4 words", true, false},
                          {&none, "Recording", "", false, true}};
    for (const Case& c : cases) {
        show(*c.t);
        SCOPED_TRACE(c.t->title);
        EXPECT_EQ(text("transcriptSource"), c.source);
        EXPECT_EQ(shown("wordCount"), c.wordsShown);
        if (c.wordsShown) {
            EXPECT_EQ(text("wordCount"), c.words);
        }
        EXPECT_EQ(shown("noSpeech"), c.noSpeech);
        EXPECT_FALSE(text("transcriptMeta").isEmpty());
    }
    show(one);
    EXPECT_EQ(row(0)->findChild<QQuickItem*>("segmentSpeaker")->property("text").toString(), "Me");
}

// Two gates hold the job at its stages: the importer's while the audio is still missing, the
// engine's once it is there and being transcribed. Between them the same page has to pick up the
// audio and allow cancelling.
TEST_F(TranscriptViewTest, AnImportsJobCannotBeCancelledAndItsAudioIsLoadedWhenItArrives) {
    open();
    QTemporaryDir dir;
    const QString source = dir.filePath("talk.mp3");
    std::ofstream(source.toStdString()).put('x');
    model->importPaths({source});
    ASSERT_TRUE(waitUntil([&] { return !model->transcripts().empty(); }, std::chrono::seconds(5)));
    // Copied out, because the job goes on changing the transcript while the id is still needed at
    // the end.
    const Uuid id = model->transcripts().front().id;
    show(model->transcripts().front());
    ASSERT_TRUE(harness->importer->gate.waitEntered(1));
    eventually([&] { return shown("jobBanner") && !shown("missingAudioBanner"); });
    EXPECT_TRUE(shown("jobBanner"));
    EXPECT_FALSE(shown("missingAudioBanner")) << "the job banner wins";
    EXPECT_FALSE(sceneItem("cancelJob")->isEnabled()) << "an import cannot be cancelled";
    EXPECT_TRUE(model->player()->loadedUrl().isEmpty());

    harness->importer->gate.open();
    // The import passes straight on to the transcription. This gate is not opened by the test, so
    // the job ends through the cancel button.
    ASSERT_TRUE(harness->engine->gate.waitEntered(1));
    eventually([&] {
        return !model->player()->loadedUrl().isEmpty() && shown("playerBar") && sceneItem("cancelJob")->isEnabled();
    });
    EXPECT_FALSE(model->player()->loadedUrl().isEmpty()) << "the new audio is loaded without selecting anew";
    EXPECT_TRUE(shown("playerBar"));
    EXPECT_TRUE(sceneItem("cancelJob")->isEnabled()) << "a transcription can be cancelled";
    click(sceneItem("cancelJob"));
    ASSERT_TRUE(waitUntil([&] { return !model->isBusy(id); }, std::chrono::seconds(5)));
    eventually([&] { return !shown("jobBanner") && shown("transcribeBanner"); });
    EXPECT_FALSE(shown("jobBanner"));
    EXPECT_TRUE(shown("transcribeBanner")) << "cancelled: it still needs transcribing";
}

TEST_F(TranscriptViewTest, MissingAudioBannerHasNoButton) {
    // Put together by hand, as store() does not set needsTranscription. With that flag and no
    // audio file there is nothing a button could start, so the page just says so.
    Transcript t;
    t.title = "Broken import";
    t.needsTranscription = true;
    LibraryStore(harness->root()).save(t);
    open();
    show(t);
    EXPECT_TRUE(shown("missingAudioBanner"));
    EXPECT_FALSE(shown("transcribeNow"));
    EXPECT_FALSE(shown("noSpeech"));
}

// ---- Export, copy, share ----

TEST_F(TranscriptViewTest, ExportOffersEachFormatAndWritesThroughTheModel) {
    const Transcript t = store("Weekly sync", numbered(3));
    open();
    show(t);
    QTemporaryDir dir;
    const ExportFormat formats[] = {ExportFormat::txt, ExportFormat::md,  ExportFormat::srt,
                                    ExportFormat::vtt, ExportFormat::rtf, ExportFormat::pdf};
    // Each round goes the whole way: menu entry, recorded dialog request, chosen path, written
    // file. The dialog must be offered the title as its name, without the suffix, which is passed
    // on its own.
    for (ExportFormat f : formats) {
        const QString ext = QString::fromUtf8(rawValue(f).data(), static_cast<qsizetype>(rawValue(f).size()));
        SCOPED_TRACE(ext.toStdString());
        const auto before = saver.calls.size();
        pick("exportMenu", "export-" + ext);
        ASSERT_EQ(saver.calls.size(), before + 1);
        EXPECT_EQ(saver.calls.back().name, "Weekly sync");
        EXPECT_EQ(saver.calls.back().mimeType, utType(f).name());
        EXPECT_EQ(saver.calls.back().suffix, ext);
        const QString path = dir.filePath("out." + ext);
        saver.choose(path);
        const QByteArray written = ExportDocument::read(path).data;
        if (f == ExportFormat::pdf) {
            EXPECT_TRUE(written.startsWith("%PDF-"));  // its creation time differs from a second run
        } else {
            // The other formats come out the same on each run, so a fresh export is a fair
            // comparison.
            EXPECT_EQ(written, model->exportData(QString::fromStdString(t.id.text()), ext));
        }
        EXPECT_TRUE(model->alert().value_or("").empty());
    }
    // A second choice from the same dialog is not written again.
    saver.choose(dir.filePath("again.txt"));
    EXPECT_FALSE(QFile::exists(dir.filePath("again.txt")));
}

TEST_F(TranscriptViewTest, FailedExportsAlertAndWriteNothing) {
    // Fails for PDF alone, so the text export later in the test gets past this point and fails at
    // writing instead.
    extra = [](AppServices& s) {
        s.exportData = [](const Transcript& t, ExportFormat f) -> std::string {
            if (f == ExportFormat::pdf) throw Error("The PDF has too many pages.");
            return Exporter::data(t, f);
        };
    };
    const Transcript t = store("Weekly sync", numbered(3));
    open();
    show(t);
    pick("exportMenu", "export-pdf");
    // The export is made before the dialog is asked for, so an error there means that the user is
    // not asked for a place.
    EXPECT_TRUE(saver.calls.empty()) << "no dialog for a PDF that cannot be made";
    EXPECT_EQ(model->alert().value_or(""), "The file could not be saved: The PDF has too many pages.");
    eventually([&] { return shownAtRest("alertDialog"); });
    EXPECT_TRUE(shown("alertDialog"));
    model->setAlert(std::nullopt);
    // The dialog has to be gone before the next menu is opened, as it would take the clicks.
    ASSERT_TRUE(eventually([&] { return goneAtRest("alertDialog"); }));

    QTemporaryDir dir;
    pick("exportMenu", "export-txt");
    ASSERT_EQ(saver.calls.size(), 1u);
    // The parent folder does not exist, which makes the write fail after the export itself
    // succeeded.
    const QString path = dir.filePath("missing-folder/Weekly sync.txt");
    saver.choose(path);
    const std::string alert = model->alert().value_or("");
    const std::string prefix = "The file could not be saved: ";
    // The alert has to start with the prefix, contain it once and go on after it with a reason.
    // The second search begins at 1 to skip the one at the start.
    EXPECT_EQ(alert.rfind(prefix, 0), 0u) << alert;
    EXPECT_EQ(alert.find(prefix, 1), std::string::npos) << "said twice: " << alert;
    EXPECT_GT(alert.size(), prefix.size()) << "no reason given";
    EXPECT_FALSE(QFile::exists(path));
}

TEST_F(TranscriptViewTest, AnExportIsMadeOnceAtTheClickAndWrittenAsItWasThen) {
    // Shared, since the services keep a copy of the function and the test has to read the same
    // counter.
    auto made = std::make_shared<std::atomic<int>>(0);
    extra = [made](AppServices& s) {
        s.exportData = [made](const Transcript& t, ExportFormat f) {
            ++*made;
            return Exporter::data(t, f);
        };
    };
    const Transcript t = store("Weekly sync", numbered(3));
    open();
    show(t);
    QTemporaryDir dir;
    for (const char* ext : {"txt", "pdf"}) {
        SCOPED_TRACE(ext);
        *made = 0;
        // This export for comparison goes through the counted function as well, so the counter is
        // set back again after it.
        const std::string atClick = model->exportData(t.id, *exportFormatFromText(ext)).value();
        *made = 0;
        pick("exportMenu", QStringLiteral("export-") + QLatin1String(ext));
        ASSERT_FALSE(saver.calls.empty());
        EXPECT_EQ(saver.calls.back().parent, window()) << "the dialog belongs to the main window";
        EXPECT_EQ(made->load(), 1);
        // Edited while the dialog is open: the file holds the text of the click.
        model->setTitle(QString::fromStdString(t.id.text()), QStringLiteral("Renamed while saving"));
        const QString path = dir.filePath(QStringLiteral("out.") + QLatin1String(ext));
        saver.choose(path);
        EXPECT_EQ(made->load(), 1) << "made again at save";
        const QByteArray written = ExportDocument::read(path).data;
        if (std::string(ext) == "txt") {
            EXPECT_EQ(written.toStdString(), atClick);
        } else {
            EXPECT_TRUE(written.startsWith("%PDF-"));
        }
        // Restores the title, so the second round starts from the same transcript as the first.
        model->setTitle(QString::fromStdString(t.id.text()), QStringLiteral("Weekly sync"));
    }
}

TEST_F(TranscriptViewTest, CopiedShowsForOneAndAHalfSecondsFromTheFirstCopy) {
    const Transcript t = store("Talk", numbered(2));
    open();
    show(t);
    // Looked up among the page's objects, so the label can be read while the menu is closed.
    auto label = [&] { return view()->findChild<QObject*>("copyAll"); };
    ASSERT_TRUE(label());
    QElapsedTimer clock;
    PropertyLog said(label(), "text", clock);
    // Started before the first click, so the time the menu takes to open adds to the logged
    // moments and cannot make "Copied" look shorter.
    clock.start();
    pick("exportMenu", "copyAll");
    EXPECT_EQ(*harness->clipboard, QString::fromStdString(Exporter::plainText(*model->transcript(t.id), true)));
    EXPECT_EQ(label()->property("text").toString(), "Copied");
    // The second copy comes well inside the first one's time, and its own time would end well
    // after the first one's: the moments of the changes, not a look at the clock, tell which.
    ASSERT_TRUE(waitUntil([&] { return clock.elapsed() >= 700; }, kGuard));
    // Taken before the second click, so the second copy happens later than this. With 800 here, a
    // timer of its own would end at 2225 ms at the earliest, while the first copy's ends about
    // 1500 ms after the first click.
    const qint64 secondAt = clock.elapsed();
    pick("exportMenu", "copyAll");
    ASSERT_EQ(said.firstAt("Copy all text"), -1) << "the first copy's time ended before the second copy";
    ASSERT_TRUE(waitUntil([&] { return label()->property("text").toString() == "Copy all text"; }, kGuard));
    // The timer may fire up to 5 % early.
    EXPECT_GE(said.firstAt("Copy all text"), 1425) << "\"Copied\" ended early";
    EXPECT_LT(said.firstAt("Copy all text"), secondAt + 1425) << "the first copy's timer ends it";
    EXPECT_EQ(said.changes().size(), 2) << "once on, once off";
}

TEST_F(TranscriptViewTest, ShareTakesTheTextAtTheClick) {
    const Transcript t = store("Talk", numbered(2));
    open();
    show(t);
    // Both edits go into the model, and the scheduler is not advanced, so the shared text has to
    // come from the model's current state and not from the last save. Segment 1 starts at 5 s,
    // hence the "[0:05]" in front of it.
    model->setTitle(QString::fromStdString(t.id.text()), "Renamed talk");
    model->setSegmentText(QString::fromStdString(t.id.text()), QString::fromStdString(t.segments[1].id.text()),
                          "Changed just now.");
    pick("exportMenu", "shareText");
    ASSERT_EQ(sharer.texts.size(), 1);
    EXPECT_EQ(sharer.names[0], "Renamed talk.txt");
    EXPECT_EQ(sharer.texts[0], QString::fromStdString(Exporter::plainText(*model->transcript(t.id), true)));
    EXPECT_TRUE(sharer.texts[0].contains("[0:05] Changed just now."));
}

// With no program to take the text, the user is told so, naming the file offered.
TEST_F(TranscriptViewTest, ShareSaysWhenNothingTakesTheText) {
    // Replaces the fake with the real sharer. It lives on this function's stack, so the fixture's
    // one is put back at the end.
    ui::PortalTextSharer real;
    ui::TranscriptActions::setSharer(&real);
    std::vector<QUrl> offered;
    // Plays a desktop without a fitting program: it notes the file it was given and reports
    // failure at once.
    ui::DesktopOpener::setOpener([&](const QUrl& url, ui::DesktopOpener::Done done) {
        offered.push_back(url);
        done(false);
    });
    QTemporaryDir runtime;
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    // The shared file is written below the runtime folder, so a temporary one keeps it out of the
    // user's.
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    const Transcript t = store("Talk", numbered(2));
    open();
    show(t);
    pick("exportMenu", "shareText");
    // Through the desktop portal when one answers, else straight to the desktop's opener.
    EXPECT_TRUE(waitUntil([&] { return model->alert().has_value(); }, std::chrono::seconds(10)));
    EXPECT_EQ(model->alert().value_or(""), "The text could not be shared: no program could be opened for \u201CTalk.txt\u201D.");
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_TRUE(offered[0].toLocalFile().endsWith("/Talk.txt"));
    qputenv("XDG_RUNTIME_DIR", saved);
    // The opener refers to the local list above, so it must not stay set once the test returns.
    ui::DesktopOpener::setOpener({});
    ui::TranscriptActions::setSharer(&sharer);
}

// Needs neither window nor model, as the file is written by a static function. The file has to lie
// exactly one folder below the runtime folder, and that folder must be open to its owner alone.
TEST(ShareFile, IsWrittenInAPrivateFolderUnderTheRuntimeFolder) {
    QTemporaryDir runtime;
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    const auto file = ui::PortalTextSharer::writeShareFile("Weekly sync.txt", "Héllo\n");
    qputenv("XDG_RUNTIME_DIR", saved);
    EXPECT_EQ(file.filename(), "Weekly sync.txt");
    EXPECT_EQ(file.parent_path().parent_path(), std::filesystem::path(runtime.path().toStdString()));
    struct stat st {};
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::ifstream in(file, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    // Read as bytes: the accented letter has to be stored in UTF-8, where it takes the two bytes
    // C3 A9.
    EXPECT_EQ(content.str(), "H\xC3\xA9llo\n");
}

// ---- More menu and its confirmations ----

TEST_F(TranscriptViewTest, MoreMenuFollowsAudioAndJobs) {
    const Transcript silent = store("No audio", numbered(2), false);
    const Transcript t = store("Talk", numbered(2));
    open();
    show(silent);
    // The entry exists in the menu either way; without audio it is hidden rather than disabled.
    // While a job runs, further down, it is the other way round.
    EXPECT_FALSE(entry("moreMenu", "transcribeAgain")->isVisible());
    EXPECT_TRUE(sceneItem("deleteTranscript")->isVisible());
    closeMenus();

    show(t);
    model->transcribe(QString::fromStdString(t.id.text()));
    // The engine is held at its gate, so the job is sure to be still running while the menu is
    // looked at.
    ASSERT_TRUE(harness->engine->gate.waitEntered(1));
    QQuickItem* again = entry("moreMenu", "transcribeAgain");
    EXPECT_TRUE(again->isVisible());
    EXPECT_FALSE(again->isEnabled()) << "not while a job runs";
    closeMenus();
    harness->engine->gate.open();
    ASSERT_TRUE(waitUntil([&] { return !model->isBusy(t.id); }, std::chrono::seconds(5)));
}

TEST_F(TranscriptViewTest, TranscribeAgainAndDeleteAskFirst) {
    const Transcript t = store("Talk", numbered(2));
    open();
    show(t);
    // Opened in advance, so a confirmed transcription runs through by itself. After the cancelled
    // question, the engine's empty list of calls shows that none was started.
    harness->engine->gate.open();

    pick("moreMenu", "transcribeAgain");
    EXPECT_TRUE(shown("retranscribeDialog"));
    click(sceneItem("cancelRetranscribe"));
    // The dialog gone is what a transcription would have started before.
    eventually([&] { return goneAtRest("retranscribeDialog"); });
    roundTrip();
    EXPECT_FALSE(shown("retranscribeDialog"));
    EXPECT_TRUE(harness->engine->callsCopy().empty());

    pick("moreMenu", "transcribeAgain");
    click(sceneItem("confirmRetranscribe"));
    ASSERT_TRUE(waitUntil([&] { return harness->engine->callsCopy().size() == 1; }, std::chrono::seconds(5)));
    ASSERT_TRUE(waitUntil([&] { return !model->isBusy(t.id); }, std::chrono::seconds(5)));
    ASSERT_TRUE(eventually([&] { return goneAtRest("retranscribeDialog"); }));

    pick("moreMenu", "deleteTranscript");
    EXPECT_TRUE(shown("deleteQuestion"));
    click(sceneItem("cancelDelete"));
    // The question gone is what a deletion would have come before.
    eventually([&] { return goneAtRest("deleteQuestion"); });
    roundTrip();
    EXPECT_TRUE(model->transcript(t.id));
    EXPECT_TRUE(std::filesystem::exists(harness->folder(t.id)));

    pick("moreMenu", "deleteTranscript");
    click(sceneItem("confirmDelete"));
    // Deleting the shown transcript leaves nothing selected, so the page itself goes and the empty
    // one takes its place. The folder is checked as well, since dropping it from the list would
    // look the same in the window.
    eventually([&] { return !model->transcript(t.id) && shown("emptyDetail") && !view(); });
    EXPECT_FALSE(model->transcript(t.id));
    EXPECT_FALSE(std::filesystem::exists(harness->folder(t.id)));
    EXPECT_TRUE(shown("emptyDetail"));
    EXPECT_FALSE(view());
}

// ---- Summary section ----

TEST_F(TranscriptViewTest, SummarySectionStates) {
    // A stored transcript with the model's status, and which parts of the section must then be
    // visible.
    struct Case {
        const char* name;
        std::optional<Summary> summary;
        int segments;
        LanguageModelStatus status;
        bool box, keyPoints, actionItems, again, button, unavailable;
    };
    const auto on = LanguageModelStatus::available;
    const auto off = LanguageModelStatus::noServer;
    // A summary that exists stays readable without a model, and just the offer to make it again
    // goes. Without a summary there is either the button or the reason, depending on the status.
    // Without segments there is nothing to sum up, so neither shows whatever the status.
    const Case cases[] = {
        {"full", Summary{"All went well.", {"One", "Two"}, {"Call Ann"}, Date{5}}, 2, on, true, true, true, true, false, false},
        {"bare, unavailable", Summary{"Short.", {}, {}, Date{5}}, 2, off, true, false, false, false, false, false},
        {"none", std::nullopt, 2, on, false, false, false, false, true, false},
        {"none, unavailable", std::nullopt, 2, off, false, false, false, false, false, true},
        {"empty", std::nullopt, 0, on, false, false, false, false, false, false},
        {"empty, unavailable", std::nullopt, 0, off, false, false, false, false, false, false},
    };
    std::vector<Transcript> stored;
    for (const Case& c : cases) {
        Transcript t = store(c.name, numbered(c.segments));
        t.summary = c.summary;
        // store() has saved it once already; this second save adds the summary under the same id.
        // The order matches cases, as the loop below uses one index for both.
        LibraryStore(harness->root()).save(t);
        stored.push_back(t);
    }
    open();
    for (std::size_t i = 0; i < stored.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        show(stored[i]);
        // Comes after show(), because it waits for the shown page's section to take on the status.
        setModelStatus(c.status);
        EXPECT_EQ(shown("summaryBox"), c.box);
        if (c.box) {
            EXPECT_EQ(text("summaryOverview"), QString::fromStdString(c.summary->overview));
        }
        EXPECT_EQ(shown("keyPointsHeading"), c.keyPoints);
        EXPECT_EQ(shown("actionItemsHeading"), c.actionItems);
        EXPECT_EQ(shown("summarizeAgain"), c.again);
        EXPECT_EQ(shown("summaryButton"), c.button);
        EXPECT_EQ(shown("summaryUnavailable"), c.unavailable);
        if (c.unavailable) {
            EXPECT_EQ(text("summaryUnavailableText").toStdString(), Summarizer::reasonFor(c.status).value_or(""));
        }
        if (c.keyPoints) {
            // Just the first case has key points, and it has two.
            EXPECT_EQ(sceneItems("keyPoint").size(), 2);
        }
    }
}

TEST_F(TranscriptViewTest, TheSummaryOfferFollowsTheLanguageModelWhileShown) {
    Transcript withSummary = store("Summed up", numbered(2));
    withSummary.summary = Summary{"Done.", {}, {}, Date{5}};
    LibraryStore(harness->root()).save(withSummary);
    const Transcript t = store("Talk", numbered(2));
    // Set directly, as setModelStatus() would wait for a page that does not exist yet. This way
    // the page finds the model not ready from its first moment.
    modelStatus = LanguageModelStatus::notReady;
    probe.refresh();
    open();
    show(t);
    setModelStatus(LanguageModelStatus::notReady);
    EXPECT_TRUE(shown("summaryUnavailable"));
    EXPECT_FALSE(shown("summaryButton"));

    // The model loads while the same view is shown: the offer appears without selecting anew.
    setModelStatus(LanguageModelStatus::available);
    EXPECT_TRUE(shown("summaryButton"));
    EXPECT_FALSE(shown("summaryUnavailable"));
    setModelStatus(LanguageModelStatus::unavailable);
    EXPECT_FALSE(shown("summaryButton"));

    // The same change is followed on a page that has a summary, where the offer is the one to make
    // it again.
    show(withSummary);
    setModelStatus(LanguageModelStatus::unavailable);
    EXPECT_FALSE(shown("summarizeAgain"));
    setModelStatus(LanguageModelStatus::available);
    EXPECT_TRUE(shown("summarizeAgain"));
}

TEST_F(TranscriptViewTest, SummarisingShowsProgressThenTheSummaryAndCollapsingLasts) {
    const Transcript t = store("Talk", numbered(3));
    open();
    show(t);
    setModelStatus(LanguageModelStatus::available);
    click(sceneItem("summaryButton"));
    // Holds the summariser at its gate, so the label, the disabled button and the spinner can be
    // checked without racing its end.
    ASSERT_TRUE(harness->summarizer->gate.waitEntered(1));
    eventually([&] { return text("summaryButton") == "Summarising…" && shown("summarySpinner"); });
    EXPECT_EQ(text("summaryButton"), "Summarising…");
    EXPECT_FALSE(sceneItem("summaryButton")->isEnabled());
    EXPECT_TRUE(shown("summarySpinner"));

    harness->summarizer->gate.open();
    ASSERT_TRUE(waitUntil([&] { return model->transcript(t.id)->summary.has_value(); }, std::chrono::seconds(5)));
    eventually([&] { return shown("summaryBox") && text("summaryOverview") == "About Talk" && !shown("summaryButton"); });
    EXPECT_TRUE(shown("summaryBox"));
    EXPECT_EQ(text("summaryOverview"), "About Talk");
    EXPECT_FALSE(shown("summaryButton"));

    click(sceneItem("summaryDisclosure"));
    eventually([&] { return !shown("summaryContent"); });
    EXPECT_FALSE(shown("summaryContent"));
    model->player()->play(3.0);
    // Four steps of one second each, as a rebuilt section would come back in its expanded state.
    for (int i = 0; i < 4; ++i) tickTo(stage->position + 1);
    roundTrip();
    EXPECT_FALSE(shown("summaryContent")) << "playback keeps the box collapsed";
    model->player()->pause();
}

}  // namespace
}  // namespace quillora::test
