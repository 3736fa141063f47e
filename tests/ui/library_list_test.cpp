// The sidebar: library rows and their states, the empty library, search results with their
// header and no-results text, jumps from hits, and deletion after a question.
#include <QTest>

#include "core/library_store.h"
#include "ui/support/window_fixture.h"

namespace quillora::test {
namespace {

// The tests put transcripts on disk with store(), then call open(), then act through the keyboard
// and mouse and read the result from both the scene and the model. Stored transcripts have to be
// saved before open(), because store() writes to the library folder and tells the running model
// nothing.
class LibraryListTest : public WindowTest {
protected:
    // Writes through a LibraryStore of its own on the harness's root. The returned copy carries
    // the ids of the saved transcript and its segments, which tests compare with the model's
    // selection and jump request. A larger created value means a newer transcript, and so a higher
    // row in the list.
    Transcript store(const std::string& title, double created, const std::vector<std::string>& texts,
                     bool needsTranscription = false) {
        Transcript t;
        t.title = title;
        t.created = Date{created};
        // 65 seconds is what the row's "1 min 5 s" is checked against.
        t.duration = 65;
        t.segments = segmentsOf(texts);
        t.needsTranscription = needsTranscription;
        LibraryStore(harness->root()).save(t);
        return t;
    }
    // Replaces the field's whole text by key presses, so the window sees the same edits as from a
    // user. The query has to be Latin-1, since toLatin1() turns any other character into 0. A
    // failed ASSERT here leaves only this helper, not the test that called it, and the wait's
    // result is dropped, so callers check the outcome themselves.
    void search(const QString& q) {
        QQuickItem* field = sceneItem("searchField");
        ASSERT_TRUE(field);
        field->forceActiveFocus();
        // With everything selected, the first typed character replaces the old query, and a single
        // Backspace empties the field whatever its length.
        QMetaObject::invokeMethod(field, "selectAll");
        if (q.isEmpty()) {
            QTest::keyClick(window(), Qt::Key_Backspace);
        } else {
            for (QChar ch : q) QTest::keyClick(window(), ch.toLatin1());
        }
        // The comparison is exact, spaces included: "  alpha  " has to arrive with all four of its
        // spaces.
        eventually([&] { return text("searchField") == q; });
        roundTrip();
    }
    // Leaves out items that exist in the scene but are not visible, so the size can be compared
    // with the number of rows expected. The pointers belong to the scene; after the list has
    // changed, call this again rather than keep an old result.
    QList<QQuickItem*> visibleRows(const QString& name) {
        QList<QQuickItem*> rows;
        for (QQuickItem* r : sceneItems(name))
            if (r->isVisible()) rows << r;
        return rows;
    }
};

TEST_F(LibraryListTest, EmptyLibrary) {
    open();
    // The wait's result is not used here: the expectations below test the same conditions again
    // and so name the one that failed. Other tests in this class wait in the same way, and use
    // ASSERT_TRUE around the wait where going on would make no sense.
    eventually([&] { return shown("emptyLibraryTitle") && shown("emptyDetail"); });
    // Rows would have been made by the list's first layout, before its first frame.
    stillFrame(window());
    EXPECT_TRUE(shown("emptyLibraryTitle"));
    EXPECT_EQ(text("emptyLibraryText"),
              "Record, or import an audio or video file. Everything is transcribed on this device; nothing is uploaded.");
    EXPECT_TRUE(visibleRows("libraryRow").isEmpty());
    EXPECT_TRUE(shown("emptyDetail"));
}

TEST_F(LibraryListTest, RowsShowTheirState) {
    store("Old notes", 1000, {"The first thing said."});
    // Saved second but created later, 2000 against 1000, so it has to come out as row 0. It has no
    // segments and is marked as needing transcription, which is what the "not transcribed" label
    // is checked on.
    store("Pending", 2000, {}, true);
    open();
    eventually([&] { return visibleRows("libraryRow").size() == 2; });
    const auto rows = visibleRows("libraryRow");
    ASSERT_EQ(rows.size(), 2);
    EXPECT_FALSE(shown("emptyLibraryTitle"));
    // Newest first.
    EXPECT_EQ(rows[0]->findChild<QQuickItem*>("rowTitle")->property("text").toString(), "Pending");
    EXPECT_TRUE(rows[0]->findChild<QQuickItem*>("rowNotTranscribed")->isVisible());
    EXPECT_EQ(rows[1]->findChild<QQuickItem*>("rowFirstSegment")->property("text").toString(), "The first thing said.");
    // Only the end of the line is compared, the part that comes from the duration: 65 s gives 1
    // min and 5 s. What stands before it is left open.
    const QString meta = rows[1]->findChild<QQuickItem*>("rowMeta")->property("text").toString();
    EXPECT_TRUE(meta.endsWith(QString::fromUtf8(" · 1 min 5 s"))) << meta.toStdString();

    click(rows[1]);
    // Rows and model->transcripts() share one order, so index 1 means the same transcript in both.
    EXPECT_EQ(model->selection(), model->transcripts()[1].id);
    eventually([&] { return shown("transcriptView"); });
    EXPECT_TRUE(shown("transcriptView"));
}

TEST_F(LibraryListTest, SearchHeaderCountsAndNoResults) {
    std::vector<std::string> twelve;
    // One "alpha" in each of twelve segments of a single transcript: the expected count of 12
    // shows that matching segments are counted, not transcripts.
    for (int i = 0; i < 12; ++i) twelve.push_back("The alpha budget, line " + std::to_string(i) + ".");
    store("Planning", 1000, twelve);
    store("Standup", 2000, {"Nothing about money.", "An omega point."});
    open();

    struct Case {
        QString query;
        QString header;
        int rows;
    };
    // "omega" stands in one segment and needs the singular "1 match". The spaces around "alpha"
    // must not take part in the search, or its 12 matches would be lost. "zebra" is in no segment,
    // so the header gives way to the no-results text and the model holds 0 hits.
    const Case cases[] = {
        {"omega", "1 match", 1},
        {"  alpha  ", "12 matches", 12},
        {"zebra", QString::fromUtf8("No transcript contains “zebra”."), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query.toStdString());
        // Emptying the field first makes each case start from no search, so the header of the case
        // before cannot stand in for the new one.
        search({});
        search(c.query);
        eventually([&] { return text("resultsHeader") == c.header && shown("resultsView") && !shown("libraryView"); });
        EXPECT_TRUE(shown("resultsView"));
        EXPECT_FALSE(shown("libraryView"));
        EXPECT_EQ(text("resultsHeader"), c.header);
        EXPECT_EQ(model->searchResults()->count(), c.rows);
    }
    // A whole word at once (pasted) from an empty field searches too.
    search({});
    QQuickItem* field = sceneItem("searchField");
    // Setting the property sends no key events, and Qt emits textEdited for user edits only, so
    // the signal is invoked by hand afterwards. The whole word then arrives in one edit, without
    // the shorter queries that typing would produce.
    field->setProperty("text", "omega");
    QMetaObject::invokeMethod(field, "textEdited");
    eventually([&] { return text("resultsHeader") == "1 match"; });
    EXPECT_EQ(text("resultsHeader"), "1 match");

    // Spaces only: the library, not the no-results text.
    search({});
    // The field is not empty here, it holds three spaces, yet the window has to treat that like no
    // query at all.
    search("   ");
    eventually([&] { return shown("libraryView") && !shown("resultsView"); });
    EXPECT_TRUE(shown("libraryView"));
    EXPECT_FALSE(shown("resultsView"));
}

TEST_F(LibraryListTest, ChoosingAHitJumpsEachTime) {
    const Transcript t = store("Standup", 2000, {"Nothing about money.", "An omega point."});
    open();
    search("omega");
    eventually([&] { return visibleRows("hitRow").size() == 1; });
    auto hits = visibleRows("hitRow");
    // A second hit or none would make hits[0] the wrong row or an invalid index, so the test stops
    // here.
    ASSERT_EQ(hits.size(), 1);
    click(hits[0]);
    EXPECT_EQ(model->selection(), t.id);
    ASSERT_TRUE(model->jumpRequest());
    // "omega" is in the second of the two segments, index 1. The request names the segment as well
    // as the transcript being selected.
    EXPECT_EQ(model->jumpRequest()->segment, t.segments[1].id);
    // A second click on the same hit asks for the same transcript and segment. The nonce is the
    // part that differs, and so tells a repeated request from one already made.
    const Uuid firstNonce = model->jumpRequest()->nonce;
    click(hits[0]);
    EXPECT_NE(model->jumpRequest()->nonce, firstNonce);
}

TEST_F(LibraryListTest, DeleteAsksFirst) {
    store("Keep me", 1000, {"a"});
    open();
    // Selected through the model, so that the transcript is on show when it is deleted and the
    // detail column and title have something to give up.
    model->setSelection(model->transcripts()[0].id);
    eventually([&] { return visibleRows("libraryRow").size() == 1 && shown("transcriptView"); });
    auto rows = visibleRows("libraryRow");
    ASSERT_EQ(rows.size(), 1);
    // A point just inside the row's top left corner, in scene coordinates. It is used again for
    // the second right click, which works because the cancelled deletion leaves the row where it
    // was.
    const QPointF p = rows[0]->mapToScene(QPointF(20, 10));
    QTest::mouseClick(window(), Qt::RightButton, Qt::NoModifier, p.toPoint());
    ASSERT_TRUE(eventually([&] { return shownAtRest("deleteItem"); }));
    click(sceneItem("deleteItem"));
    ASSERT_TRUE(eventually([&] { return shownAtRest("deleteQuestion"); }));
    click(sceneItem("cancelDelete"));
    // The question gone is what a deletion would have come before.
    eventually([&] { return goneAtRest("deleteQuestion"); });
    roundTrip();
    EXPECT_EQ(model->transcripts().size(), 1u);

    // The same path once more, this time confirmed: menu, question, deletion. Each popup has to be
    // at rest before the next click.
    QTest::mouseClick(window(), Qt::RightButton, Qt::NoModifier, p.toPoint());
    ASSERT_TRUE(eventually([&] { return shownAtRest("deleteItem"); }));
    click(sceneItem("deleteItem"));
    ASSERT_TRUE(eventually([&] { return shownAtRest("confirmDelete"); }));
    click(sceneItem("confirmDelete"));
    // The model, the detail column and the title are awaited together, as the window may follow
    // the model a little later.
    eventually([&] { return model->transcripts().empty() && shown("emptyDetail") && window()->title() == "Quillora"; });
    EXPECT_TRUE(model->transcripts().empty());
    EXPECT_TRUE(shown("emptyDetail"));
    EXPECT_EQ(window()->title(), "Quillora") << "the deleted transcript's title stayed";
}

TEST_F(LibraryListTest, TheKeyboardMovesTheSelectionAndDeleteAsks) {
    const char* titles[] = {"Fifth", "Fourth", "Third", "Second", "First"};
    // Creation times run from 5000 down to 1000, so the list reads Fifth, Fourth, Third, Second,
    // First from top to bottom. "Fifth" is the top row and "First" the last one.
    for (int i = 0; i < 5; ++i) store(titles[i], 5000 - i * 1000, {"words"});
    open();
    eventually([&] { return visibleRows("libraryRow").size() == 5; });
    auto rows = visibleRows("libraryRow");
    ASSERT_EQ(rows.size(), 5);
    // Row 1 is "Fourth", the starting point for the steps below.
    click(rows[1]);
    QQuickItem* list = sceneItem("libraryView");
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->hasActiveFocus()) << "a click gives the list the keyboard";
    // Gives an empty string when the selection leads to no transcript, so a lost selection shows
    // up as a wrong title instead of a null access.
    auto selectedTitle = [&] {
        const Transcript* t = model->transcript(model->selection());
        return t ? QString::fromStdString(t->title) : QString();
    };
    struct Step {
        Qt::Key key;
        const char* title;
    };
    // Each step starts where the one before ended. From "Fourth", Down gives "Third", Up returns
    // to "Fourth" and End goes to "First". Down at the last row and Up at the top row must stay
    // put, without wrapping round. An empty title means any row but "Fifth": how far Page Down
    // goes depends on how many rows fit, which the test leaves open.
    const Step steps[] = {
        {Qt::Key_Down, "Third"},  {Qt::Key_Up, "Fourth"},     {Qt::Key_End, "First"},
        {Qt::Key_Down, "First"},  {Qt::Key_Home, "Fifth"},    {Qt::Key_Up, "Fifth"},
        {Qt::Key_PageDown, ""},   {Qt::Key_PageUp, "Fifth"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.key);
        QTest::keyClick(window(), step.key);
        // A key that must not move the selection is checked once the key has been handled.
        roundTrip();
        eventually([&] {
            return std::string(step.title).empty()
                       ? selectedTitle() != "Fifth"
                       : selectedTitle() == step.title && window()->title() == step.title &&
                             text("transcriptTitle") == step.title;
        });
        if (std::string(step.title).empty()) {
            EXPECT_NE(selectedTitle(), "Fifth") << "Page Down moved nothing";
        } else {
            EXPECT_EQ(selectedTitle(), step.title);
            // The detail column and the title follow.
            EXPECT_EQ(window()->title(), step.title);
            EXPECT_EQ(text("transcriptTitle"), step.title);
        }
    }

    // Delete asks; Escape keeps the transcript, Enter deletes it.
    QTest::keyClick(window(), Qt::Key_Delete);
    // The steps ended on "Fifth", so that is the transcript the question is about.
    ASSERT_TRUE(eventually([&] { return shownAtRest("deleteQuestion"); }));
    QTest::keyClick(window(), Qt::Key_Escape);
    eventually([&] { return goneAtRest("deleteQuestion"); });
    roundTrip();
    EXPECT_FALSE(shown("deleteQuestion"));
    EXPECT_EQ(model->transcripts().size(), 5u);
    // The list is given the keyboard explicitly, so the second Delete does not depend on where the
    // closed question left the focus.
    list->forceActiveFocus();
    QTest::keyClick(window(), Qt::Key_Delete);
    ASSERT_TRUE(eventually([&] { return shownAtRest("deleteQuestion"); }));
    QTest::keyClick(window(), Qt::Key_Return);
    eventually([&] { return model->transcripts().size() == 4u && window()->title() == "Quillora"; });
    EXPECT_EQ(model->transcripts().size(), 4u);
    // No neighbour takes over the selection after a deletion. That is why the title falls back to
    // the application's name.
    EXPECT_FALSE(model->transcript(model->selection()));
    EXPECT_EQ(window()->title(), "Quillora");
}

// Space never chooses a row: wherever the keyboard is outside a text field it plays or pauses
// the shown transcript, and the selection stays.
TEST_F(LibraryListTest, SpacePlaysTheShownTranscriptAndKeepsTheSelection) {
    // Made by the harness instead of store(), since this test needs transcripts whose audio the
    // player can load. The wait for the player bar below checks that it did.
    const Transcript newest = harness->addStored("Newest", 3000);
    const Transcript middle = harness->addStored("Middle", 2000);
    harness->addStored("Oldest", 1000);
    open();
    eventually([&] { return visibleRows("libraryRow").size() == 3; });
    auto rows = visibleRows("libraryRow");
    ASSERT_EQ(rows.size(), 3);
    click(rows[1]);
    // The middle row is chosen so that a wrong move would show in either direction, up to "Newest"
    // or down to "Oldest".
    ASSERT_EQ(model->selection(), middle.id);
    ASSERT_TRUE(eventually([&] { return shown("playerBar"); })) << "the audio was not loaded";
    Player* player = model->player();
    ASSERT_FALSE(player->isPlaying());

    // Below the transcript's few rows: nothing there takes a click or the keyboard.
    const auto emptyDetail = [&] {
        QQuickItem* view = sceneItem("transcriptView");
        const QPointF p = view->mapToScene(QPointF(view->width() / 2, view->height() * 0.6));
        QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, p.toPoint());
    };
    // The rows are looked up again at every call, not taken from the list fetched above.
    const auto inTheList = [&] { click(visibleRows("libraryRow")[1]); };
    // A button clicked with the mouse does not keep the keyboard: Space would press it again.
    const auto clicked = [&](const char* name) { return [this, name] { click(sceneItem(name)); }; };
    // The same button turns editing on and then off. The loop below checks that Space does not
    // turn it on again.
    const auto editAndDone = [&] {
        click(sceneItem("editButton"));
        click(sceneItem("editButton"));
    };
    // put() brings the keyboard to the place named by where; the same checks on Space then follow
    // for every place.
    struct Case {
        const char* where;
        std::function<void()> put;
    };
    const Case cases[] = {{"the list after a click on a row", inTheList},
                          {"empty space of the detail column", emptyDetail},
                          {"the player's forward button", clicked("skipForward")},
                          {"the player's speed menu, closed", [&] {
                               click(sceneItem("speedMenu"));
                               // The menu has to be fully open before Escape is sent, and fully
                               // closed before Space is, or the key could still go to the popup.
                               eventually([&] { return popupsAtRest(window()) && shown("speedMenuPopup"); });
                               QTest::keyClick(window(), Qt::Key_Escape);
                               eventually([&] { return popupsAtRest(window()) && !shown("speedMenuPopup"); });
                           }},
                          {"Edit, then Done", editAndDone},
                          {"the list again", inTheList}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        c.put();
        // Counted after put(), because clicking the forward button seeks by itself. Any seek
        // beyond this number would come from Space pressing that button.
        const auto seeks = harness->playerStage->seeks.size();
        // Two presses per place, one to play and one to pause, so each case leaves the player
        // paused as the next one expects it.
        for (bool playing : {true, false}) {
            QTest::keyClick(window(), Qt::Key_Space);
            roundTrip();
            ASSERT_EQ(model->selection(), middle.id) << "Space chose another transcript";
            EXPECT_EQ(text("transcriptTitle"), "Middle");
            EXPECT_EQ(player->isPlaying(), playing);
            EXPECT_FALSE(sceneItem("transcriptView")->property("editing").toBool());
        }
        EXPECT_EQ(harness->playerStage->seeks.size(), seeks) << "Space pressed a button again";
    }

    // Rows gone from the list above the selected one change nothing for Space.
    model->deleteTranscript(newest.id);
    eventually([&] { return visibleRows("libraryRow").size() == 2; });
    QTest::keyClick(window(), Qt::Key_Space);
    roundTrip();
    EXPECT_EQ(model->selection(), middle.id);
    EXPECT_TRUE(player->isPlaying());
    // Pauses again, so that the search field check below can tell a Space that was typed from one
    // that started playback.
    QTest::keyClick(window(), Qt::Key_Space);

    // In the search field Space is typed, and plays nothing.
    QQuickItem* field = sceneItem("searchField");
    ASSERT_TRUE(field);
    field->forceActiveFocus();
    QTest::keyClick(window(), Qt::Key_Space);
    roundTrip();
    EXPECT_EQ(text("searchField"), " ");
    EXPECT_FALSE(player->isPlaying());
    EXPECT_EQ(model->selection(), middle.id);

    // A search hit chosen with the mouse: Space plays, it does not choose the hit again.
    search("Middle");
    ASSERT_TRUE(eventually([&] { return !visibleRows("hitRow").isEmpty(); }));
    click(visibleRows("hitRow")[0]);
    ASSERT_EQ(model->selection(), middle.id);
    ASSERT_TRUE(model->jumpRequest());
    // A newly chosen hit gets a new nonce, as ChoosingAHitJumpsEachTime shows, so an unchanged one
    // proves that Space did not choose the hit again.
    const Uuid jump = model->jumpRequest()->nonce;
    for (bool playing : {true, false}) {
        QTest::keyClick(window(), Qt::Key_Space);
        roundTrip();
        EXPECT_EQ(player->isPlaying(), playing);
        EXPECT_EQ(model->jumpRequest()->nonce, jump) << "Space chose the hit again";
        // The query is unchanged too: after the click on the hit, the keyboard is no longer in the
        // search field, where Space would have been added to the text.
        EXPECT_EQ(text("searchField"), "Middle");
    }
}

TEST_F(LibraryListTest, AFullSwipeAsksToDelete) {
    store("Swiped", 1000, {"a"});
    open();
    eventually([&] { return visibleRows("libraryRow").size() == 1; });
    auto rows = visibleRows("libraryRow");
    ASSERT_EQ(rows.size(), 1);
    // Dragged from near the right edge (clear of the scroll bar) across the row, to the left.
    const QPointF from = rows[0]->mapToScene(QPointF(rows[0]->width() - 30, rows[0]->height() / 2));
    // The gesture is built from single events: a press, moves of 10 pixels each, and a release a
    // full row width to the left. For a row 300 wide, the press is at x = 270, 30 moves follow,
    // and the release is at x = -30, past the row's left edge.
    QTest::mousePress(window(), Qt::LeftButton, Qt::NoModifier, from.toPoint());
    for (int dx = 10; dx <= static_cast<int>(rows[0]->width()); dx += 10)
        QTest::mouseMove(window(), (from - QPointF(dx, 0)).toPoint());
    QTest::mouseRelease(window(), Qt::LeftButton, Qt::NoModifier, (from - QPointF(rows[0]->width(), 0)).toPoint());
    // Even a full swipe only brings up the question. The transcript goes when that is confirmed.
    ASSERT_TRUE(eventually([&] { return shownAtRest("deleteQuestion"); }));
    click(sceneItem("confirmDelete"));
    eventually([&] { return model->transcripts().empty(); });
    EXPECT_TRUE(model->transcripts().empty());
}

TEST_F(LibraryListTest, EscapeAndTheClearButtonEmptyTheSearch) {
    store("Findable", 1000, {"needle here"});
    open();
    eventually([&] { return visibleRows("libraryRow").size() == 1; });
    // Both ways have to lead back to the same state, so the second round can start from the full
    // library the first one restored.
    for (const char* way : {"Escape", "button"}) {
        SCOPED_TRACE(way);
        search("needle");
        ASSERT_TRUE(eventually([&] { return shown("resultsHeader") && shown("clearSearch"); }));
        EXPECT_TRUE(shown("clearSearch"));
        if (std::string(way) == "Escape") {
            // search() left the keyboard in the field, so Escape arrives there.
            QTest::keyClick(window(), Qt::Key_Escape);
        } else {
            click(sceneItem("clearSearch"));
        }
        // Emptying the field is not enough: the results header and the clear button have to go,
        // and the library row has to be back.
        eventually([&] {
            return text("searchField").isEmpty() && !shown("resultsHeader") && !shown("clearSearch") &&
                   visibleRows("libraryRow").size() == 1;
        });
        EXPECT_EQ(text("searchField"), "");
        EXPECT_FALSE(shown("resultsHeader"));
        EXPECT_FALSE(shown("clearSearch"));
        EXPECT_EQ(visibleRows("libraryRow").size(), 1);
    }
}

}  // namespace
}  // namespace quillora::test
