// AppModel: search, and its index built in the background once the library is loaded.
#include "app/app_model.h"

#include <algorithm>
#include <chrono>
#include <span>

#include <QPointer>

namespace quillora {

namespace {

// Each step of the background build folds about this many segments: a few milliseconds of the
// main thread, which waits for the step's threads, so the library cannot change under them.
constexpr std::size_t kSegmentsPerStep = 20000;
constexpr std::chrono::milliseconds kStepPause{1};

}  // namespace

void AppModel::search(const QString& query) {
    const QString q = query.trimmed();
    if (q.isEmpty()) {
        searchResults_.setHits(q, {});
        return;
    }
    if (!searchIndexWhole_ || !searchChanged_.empty()) {
        // Only what the background build has not reached and what changed since is folded here.
        searchIndex_ = SearchIndex(transcripts_, searchIndex_, searchChanged_);
        searchChanged_.clear();
        searchIndexWhole_ = true;
    }
    searchResults_.setHits(q, searchIndex_.search(q.toStdString(), 300));
}

void AppModel::scheduleSearchIndexStep() {
    if (searchIndexWhole_ || searchIndexStep_) return;
    // A pause between the steps lets the window draw and take input.
    QPointer<AppModel> self(this);
    searchIndexStep_ = services_.scheduler->schedule(kStepPause, [self] {
        if (self) self->searchIndexStep();
    });
}

void AppModel::searchIndexStep() {
    searchIndexStep_.reset();
    if (searchIndexWhole_) return;
    // A step reaches past the transcripts covered so far. Entries are kept by id, so transcripts
    // inserted, removed or changed between steps only cost their own folding.
    std::size_t end = std::min(searchIndex_.transcriptCount(), transcripts_.size());
    std::size_t segments = 0;
    while (end < transcripts_.size() && segments < kSegmentsPerStep) segments += transcripts_[end++].segments.size() + 1;
    searchIndex_ = SearchIndex(std::span<const Transcript>(transcripts_.data(), end), searchIndex_, searchChanged_);
    searchChanged_.clear();
    searchIndexWhole_ = end == transcripts_.size();
    scheduleSearchIndexStep();
}

}  // namespace quillora
