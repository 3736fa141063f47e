// The row-level models the windows read: library rows, a transcript's segments, search hits.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "app/support/model_harness.h"
#include "common/fixed_locale.h"
#include "core/date_text.h"
#include "core/search.h"

namespace quillora {
namespace {

using namespace test;

// Drives the application model and checks the rows its lists give through their roles. The fixture
// stores two transcripts before the model is made, edits go in through the model's own calls, and
// signal spies tell a changed row from a reset list. Search results are held against a direct
// search over the same transcripts, so the expected hits follow whatever the library holds at that
// moment. Jump requests are covered too, since they also move the selection.
const auto* const kLocale = ::testing::AddGlobalTestEnvironment(new FixedLocale);

class ListsTest : public ::testing::Test {
public:
    Harness h;
    Transcript a, b;
    // Both transcripts must be stored before the model is made, as it loads them then. The first
    // has the later time (200 against 100) and so takes row 0.
    void SetUp() override {
        a = h.addStored("Budget review", 200, 3);
        b = h.addStored("Team sync", 100, 2);
        h.make();
    }
    AppModel& m() { return h.model(); }
    QString qid(const Uuid& id) { return QString::fromStdString(id.text()); }
};

TEST_F(ListsTest, LibraryRowsCarryWhatTheRowShows) {
    auto* list = m().library();
    const QModelIndex row = list->index(list->rowOf(qid(a.id)));
    EXPECT_EQ(row.row(), 0);
    EXPECT_EQ(list->data(row, LibraryListModel::TitleRole).toString(), "Budget review");
    EXPECT_EQ(list->data(row, LibraryListModel::MetaRole).toString().toStdString(), DateText::meta(a));
    // The stored time of 200 counts seconds from the start of 2001: 3 minutes 20 seconds, shown as
    // 12:03. The character before AM is a narrow no-break space; an ordinary one would not match.
    EXPECT_EQ(DateText::meta(a), "Jan 1, 2001, 12:03\u202FAM \u00B7 30 s");
    EXPECT_EQ(list->data(row, LibraryListModel::FirstSegmentRole).toString(), "Budget review words here");
    // Three segments of four words each make 12.
    EXPECT_EQ(list->data(row, LibraryListModel::WordCountRole).toInt(), 12);
    EXPECT_TRUE(list->data(row, LibraryListModel::HasAudioRole).toBool());
    EXPECT_FALSE(list->data(row, LibraryListModel::HasJobRole).toBool());
    EXPECT_EQ(list->roleNames().value(LibraryListModel::IdRole), "transcriptId");
}

TEST_F(ListsTest, ATextEditChangesOneRowAndANewTranscriptionResets) {
    auto* segments = m().segmentModel(qid(a.id));
    ASSERT_NE(segments, nullptr);
    EXPECT_EQ(segments, m().segmentModel(qid(a.id))) << "one model per transcript";
    ASSERT_EQ(segments->rowCount(), 3);
    // The spies are attached after the list was fetched and filled, so they count only what the
    // edits below cause.
    QSignalSpy changed(segments, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(segments, &QAbstractItemModel::modelReset);
    const QString seg1 = segments->data(segments->index(1), SegmentListModel::IdRole).toString();
    m().setSegmentText(qid(a.id), seg1, "edited text");
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.first().at(0).toModelIndex().row(), 1);
    EXPECT_EQ(reset.count(), 0) << "an edit reset the list (and the field being typed in)";
    EXPECT_EQ(segments->data(segments->index(1), SegmentListModel::TextRole).toString(), "edited text");
    EXPECT_EQ(m().segmentText(qid(a.id), seg1), "edited text");

    // A whole-transcript update with the same segments still changes only what differs.
    changed.clear();
    // Copied from the model and not from the fixture's own transcript, so it already holds the
    // first edit and differs in row 2 alone.
    Transcript t = *m().transcript(a.id);
    t.segments[2].text = "also edited";
    m().update(t, false);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.first().at(0).toModelIndex().row(), 2);
    EXPECT_EQ(reset.count(), 0);

    // Four segments in place of three: the rows no longer match one to one, so here a single reset
    // is expected.
    h.engine->segments = [](const EngineScript::Call&) { return segmentsOf({"one", "two", "three", "four"}); };
    h.engine->gate.open();
    m().transcribe(a.id);
    ASSERT_TRUE(waitUntil([&] { return !m().isBusy(a.id); }, 15s));
    EXPECT_EQ(reset.count(), 1);
    EXPECT_EQ(segments->rowCount(), 4);
    EXPECT_EQ(segments->data(segments->index(3), SegmentListModel::TextRole).toString(), "four");

    // The list fetched at the start is read again after this, so it has to outlive its transcript
    // and end up empty.
    m().deleteTranscript(a.id);
    EXPECT_EQ(segments->rowCount(), 0) << "a deleted transcript's rows stayed";
}

TEST_F(ListsTest, SearchGivesExactlyTheLibrarySearchAndFollowsEdits) {
    auto* results = m().searchResults();
    // The padded query must act like its trimmed form, and the blank one must give what a search
    // for empty text gives.
    const QString queries[] = {"  budget ", "words", "sync", "nothing like this", "   "};
    for (const QString& q : queries) {
        SCOPED_TRACE(q.toStdString());
        m().search(q);
        const auto expected = Search::search(m().transcripts(), q.trimmed().toStdString(), 300);
        EXPECT_EQ(results->hits(), expected);
        EXPECT_EQ(results->rowCount(), static_cast<int>(expected.size()));
    }
    m().setTitle(qid(b.id), "Quarterly budget");
    m().search("budget");
    EXPECT_EQ(results->hits(), Search::search(m().transcripts(), "budget", 300)) << "the index missed an edit";
    EXPECT_EQ(results->query(), "budget");
    const int hit = 0;
    EXPECT_FALSE(results->data(results->index(hit), SearchResultsModel::TranscriptIdRole).toString().isEmpty());

    m().deleteTranscript(a.id);
    m().search("budget");
    EXPECT_EQ(results->hits(), Search::search(m().transcripts(), "budget", 300)) << "a deleted transcript was found";
}

// The index is built in steps after the load; whatever changes between the steps, a search
// gives exactly what the library holds.
TEST(ModelSearch, TheIndexBuiltAfterTheLoadFollowsChangesMadeMeanwhile) {
    Harness h;
    std::vector<Transcript> stored;
    // More than one step's worth of segments: the build takes several steps.
    for (int i = 0; i < 24; ++i) stored.push_back(h.addStored("Call " + std::to_string(i), 100 + i, 4000));
    h.make();
    AppModel& m = h.model();
    auto qid = [](const Uuid& id) { return QString::fromStdString(id.text()); };
    // Round r retitles transcript 3r and edits transcript 3r + 1, so round 7 reaches 21 and 22 of
    // the 24.
    for (std::size_t round = 0; round < 8; ++round) {
        const Transcript& titled = stored[round * 3];
        const Transcript& edited = stored[round * 3 + 1];
        m.setTitle(qid(titled.id), QStringLiteral("Quarterly budget %1").arg(round));
        m.setSegmentText(qid(edited.id), qid(edited.segments[round * 100].id), "a uniqueword here");
        // Transcript 2 is neither among the retitled (0, 3, 6) nor the edited (1, 4, 7), so no
        // round touches a deleted one.
        if (round == 5) m.deleteTranscript(stored[2].id);
        h.scheduler->advance(1ms);  // one step of the build
    }
    // Asked without waiting for the build to end. The deleted transcript was titled "Call 2", so a
    // stale entry would show up here.
    for (const char* q : {"quarterly", "uniqueword", "call 2", "call 1 words", "budget 7"}) {
        SCOPED_TRACE(q);
        m.search(QString::fromUtf8(q));
        EXPECT_EQ(m.searchResults()->hits(), Search::search(m.transcripts(), q, 300));
    }
}

TEST_F(ListsTest, EachJumpIsANewRequest) {
    QSignalSpy jumps(&m(), &AppModel::jumpChanged);
    const QString seg = QString::fromStdString(a.segments[1].id.text());
    m().requestJump(qid(a.id), seg);
    // Taken as a copy before the second request, which replaces the property's value.
    const QVariantMap first = m().property("jump").toMap();
    m().requestJump(qid(a.id), seg);
    const QVariantMap second = m().property("jump").toMap();
    EXPECT_EQ(jumps.count(), 2);
    EXPECT_EQ(first["segment"], seg);
    EXPECT_NE(first["nonce"], second["nonce"]) << "asking twice for the same segment was not a new request";
    EXPECT_EQ(m().selection(), a.id);
    // An empty segment means the transcript as a whole: the request carries no segment but still
    // selects it.
    m().requestJump(qid(b.id), "");
    EXPECT_EQ(m().jumpRequest()->segment, std::nullopt);
    EXPECT_EQ(m().selection(), b.id);
}

}  // namespace
}  // namespace quillora
