/*
 * Holds what the views see of a recording: the list of transcript rows and the single values
 * beside it. A new transcript arrives whole in setLines, which compares it with the rows held and
 * announces just the removed, changed and added ones; the views then read them back by role
 * through data. The setters store first and signal second, so a slot that reads the value back
 * gets the new one.
 */
#include "engine/qt/recorder_control.h"

#include <algorithm>

namespace quillora {

LiveLinesModel::LiveLinesModel(QObject* parent) : QAbstractListModel(parent) {}

int LiveLinesModel::rowCount(const QModelIndex& parent) const {
    // A flat list: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : static_cast<int>(lines_.size());
}

QVariant LiveLinesModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
    const Segment& s = lines_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case IdRole: return QString::fromStdString(s.id.text());
    case StartRole: return s.start;
    case EndRole: return s.end;
    case SpeakerRole: return s.speaker ? QString::fromUtf8(label(*s.speaker).data(), static_cast<int>(label(*s.speaker).size())) : QString();
    case TextRole: return QString::fromStdString(s.text);
    default: return {};
    }
}

QHash<int, QByteArray> LiveLinesModel::roleNames() const {
    return {{IdRole, "segmentId"}, {StartRole, "start"}, {EndRole, "end"}, {SpeakerRole, "speaker"}, {TextRole, "text"}};
}

void LiveLinesModel::setLines(std::vector<Segment> lines) {
    const std::size_t oldCount = lines_.size();
    const std::size_t newCount = lines.size();
    const std::size_t common = std::min(oldCount, newCount);
    // Rows both lists have: notify only the stretch that differs.
    std::size_t first = common, last = 0;
    // With A B C held and A X C D given, first and last both end at 1, so row 1 is reported
    // changed and row 3 inserted. When nothing differs, first stays at common and no change is
    // signalled.
    for (std::size_t i = 0; i < common; ++i) {
        if (!(lines_[i] == lines[i])) {
            first = std::min(first, i);
            last = i;
        }
    }
    // Surplus rows leave from the end, so the indexes of the shared rows stay valid for the change
    // signal below.
    if (newCount < oldCount) {
        beginRemoveRows({}, static_cast<int>(newCount), static_cast<int>(oldCount - 1));
        lines_.resize(newCount);
        endRemoveRows();
    }
    // Copied before dataChanged, since views may read the rows during the signal.
    for (std::size_t i = 0; i < common; ++i) lines_[i] = lines[i];
    if (first < common) emit dataChanged(index(static_cast<int>(first)), index(static_cast<int>(last)));
    if (newCount > oldCount) {
        beginInsertRows({}, static_cast<int>(oldCount), static_cast<int>(newCount - 1));
        lines_.insert(lines_.end(), std::make_move_iterator(lines.begin() + static_cast<std::ptrdiff_t>(oldCount)),
                      std::make_move_iterator(lines.end()));
        endInsertRows();
    }
    if (newCount != oldCount) emit countChanged();
}

RecorderControl::RecorderControl(QObject* parent) : QObject(parent) {}
RecorderControl::~RecorderControl() = default;

// Every assignment notifies, also of an equal value: the views rely on it.
void RecorderControl::setPhase(Phase phase) { phase_ = phase; emit phaseChanged(); }
void RecorderControl::setElapsed(double elapsed) { elapsed_ = elapsed; emit elapsedChanged(); }
void RecorderControl::setLevel(float level) { level_ = level; emit levelChanged(); }
void RecorderControl::setVolatileText(const QString& text) { volatileText_ = text; emit volatileTextChanged(); }
void RecorderControl::setStatus(const QString& status) { status_ = status; emit statusChanged(); }
void RecorderControl::setLiveNote(const QString& note) { liveNote_ = note; emit liveNoteChanged(); }
void RecorderControl::setError(const QString& error) { error_ = error; emit errorChanged(); }

}  // namespace quillora
