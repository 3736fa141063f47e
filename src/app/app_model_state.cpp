// AppModel: Published state, the reads the views make, and jumps.
#include "app/app_model.h"

#include "app/app_model_internal.h"
#include "core/date_text.h"

namespace quillora {

// The pointer leads into transcripts_, so it must not be kept across an insertion or deletion. An
// empty id gives null, which lets callers pass the result of parseId straight in.
const Transcript* AppModel::transcript(const std::optional<Uuid>& id) const {
    if (!id) return nullptr;
    const int i = indexOf(*id);
    return i < 0 ? nullptr : &transcripts_[static_cast<std::size_t>(i)];
}

// A linear search. The -1 for an unknown id must be checked before the cast to size_t, which would
// turn it into a huge index.
int AppModel::indexOf(const Uuid& id) const {
    for (std::size_t i = 0; i < transcripts_.size(); ++i)
        if (transcripts_[i].id == id) return static_cast<int>(i);
    return -1;
}

// The writable counterpart of transcript(), with the same limits on the pointer. Whoever writes
// through it must announce and save the change, as setTranscriptLanguage does with changed and
// persist.
Transcript* AppModel::find(const Uuid& id) {
    const int i = indexOf(id);
    return i < 0 ? nullptr : &transcripts_[static_cast<std::size_t>(i)];
}

// Does not check that the transcript exists, and signals even when the selection stays the same.
void AppModel::setSelection(const std::optional<Uuid>& id) {
    selection_ = id;
    emit selectionChanged();
}

// There is one alert at a time: a new text replaces the one before it, and nullopt clears it.
void AppModel::setAlert(std::optional<std::string> text) {
    alert_ = std::move(text);
    emit alertChanged();
}

void AppModel::setShowRecorder(bool on) {
    showRecorder_ = on;
    emit showRecorderChanged();
}
void AppModel::setRecordMeeting(bool on) {
    recordMeeting_ = on;
    emit recordMeetingChanged();
}
void AppModel::setShowSettings(bool on) {
    showSettings_ = on;
    emit showSettingsChanged();
}
void AppModel::setShowImporter(bool on) {
    showImporter_ = on;
    emit showImporterChanged();
}

QString AppModel::selectionText() const { return selection_ ? qs(selection_->text()) : QString(); }
void AppModel::setSelectionText(const QString& id) { setSelection(parseId(id)); }

// Views have no nullopt to pass, so an empty text clears the alert.
void AppModel::setAlertText(const QString& text) {
    setAlert(text.isEmpty() ? std::nullopt : std::optional<std::string>(text.toStdString()));
}

// An empty map means no jump was requested yet. A jump to a transcript as a whole has an empty
// "segment".
QVariantMap AppModel::jumpMap() const {
    if (!jump_) return {};
    return {{"transcript", qs(jump_->transcript.text())},
            {"segment", jump_->segment ? qs(jump_->segment->text()) : QString()},
            {"nonce", qs(jump_->nonce.text())},
            {"handled", jump_->handled}};
}

QString AppModel::libraryRootText() const { return QString::fromStdString(store_.root().string()); }

// Empty and malformed text both end as nullopt, so the callers need a single check.
std::optional<Uuid> AppModel::parseId(const QString& id) {
    if (id.isEmpty()) return std::nullopt;
    return Uuid::parse(id.toStdString());
}

bool AppModel::hasTranscript(const QString& id) const { return transcript(parseId(id)) != nullptr; }

// An unknown id gives an empty map. Without a summary its keys are still present, with empty text
// and lists; "hasSummary" tells that apart from a summary that is itself empty.
QVariantMap AppModel::transcriptInfo(const QString& id) const {
    const Transcript* t = transcript(parseId(id));
    if (!t) return {};
    return {{"id", qs(t->id.text())},
            {"title", qs(t->title)},
            {"meta", qs(DateText::meta(*t))},
            {"source", qs(storedWord(t->source))},
            {"localeID", qs(t->localeID)},
            {"languageName", qs(Locales::displayNameOrID(t->localeID))},
            {"duration", t->duration},
            {"wordCount", static_cast<qulonglong>(t->wordCount())},
            {"segmentCount", static_cast<int>(t->segments.size())},
            {"needsTranscription", t->needsTranscription},
            {"hasAudioFile", t->audioFile.has_value()},
            {"hasSummary", t->summary.has_value()},
            {"summaryOverview", t->summary ? qs(t->summary->overview) : QString()},
            {"summaryKeyPoints", [&] {
                 QStringList l;
                 if (t->summary)
                     for (const auto& k : t->summary->keyPoints) l << qs(k);
                 return l;
             }()},
            {"summaryActionItems", [&] {
                 QStringList l;
                 if (t->summary)
                     for (const auto& k : t->summary->actionItems) l << qs(k);
                 return l;
             }()}};
}

QString AppModel::segmentText(const QString& id, const QString& segmentId) const {
    const Transcript* t = transcript(parseId(id));
    auto s = parseId(segmentId);
    if (!t || !s) return {};
    for (const auto& seg : t->segments)
        if (seg.id == *s) return qs(seg.text);
    return {};
}

SegmentListModel* AppModel::segmentModel(const QString& id) {
    auto u = parseId(id);
    return u ? segmentModel(*u) : nullptr;
}

// Made on first request, then the same object is returned until deleteTranscript drops it. Its
// entry in segmentModels_ is also what makes update keep the old segments for comparison.
SegmentListModel* AppModel::segmentModel(const Uuid& id) {
    if (!transcript(id)) return nullptr;
    auto it = segmentModels_.find(id);
    if (it != segmentModels_.end()) return it->second;
    // Its parent keeps it from the views' garbage collector, which owns what an invokable
    // returns unless it has a parent.
    auto* model = new SegmentListModel(*this, id, this);
    segmentModels_[id] = model;
    return model;
}

// The selection is set first, so its signal comes before the jump's. An unreadable segment id
// still jumps to the transcript.
void AppModel::requestJump(const QString& transcriptId, const QString& segmentId) {
    auto t = parseId(transcriptId);
    if (!t) return;
    setSelection(t);
    // The new nonce makes a repeated jump to the same segment differ from the last one.
    jump_ = Jump{*t, parseId(segmentId), Uuid::generate()};
    emit jumpChanged();
}

// Hands a jump out once, and only to the transcript it names. An invalid QVariant means there is
// nothing to take, while an empty string is a jump without a segment. The jump stays in jump_,
// marked handled, and no signal is sent.
QVariant AppModel::takeJump(const QString& transcriptId) {
    auto t = parseId(transcriptId);
    if (!jump_ || jump_->handled || !t || jump_->transcript != *t) return {};
    jump_->handled = true;
    return jump_->segment ? qs(jump_->segment->text()) : QString();
}

}  // namespace quillora
