#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractListModel>
#include <QObject>
#include <QString>

#include "core/transcript.h"

namespace quillora {

// What a finished recording hands to the application model.
struct RecorderResult {
    std::string audioFile;                // file name in the folder: the mix, else the kept microphone track
    std::vector<std::string> trackFiles;  // a meeting's kept "Me" then "Others" track; else empty
    double trackOffset = 0;               // seconds "Others" started after "Me"
    double duration = 0;
    std::vector<Segment> segments;        // the final live transcript
    bool liveRan = false;                 // the microphone track had a live transcriber
    bool liveComplete = true;             // no transcriber that ran returned an incomplete result
    bool meeting = false;
};

// The live transcript while recording, one row per finished sentence of either speaker.
// Appends insert rows and a changed tail updates only the rows that differ, so the views never
// re-create the rows already shown.
class LiveLinesModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
public:
    enum Role { IdRole = Qt::UserRole + 1, StartRole, EndRole, SpeakerRole, TextRole };

    explicit LiveLinesModel(QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return static_cast<int>(lines_.size()); }
    const std::vector<Segment>& lines() const { return lines_; }
    void setLines(std::vector<Segment> lines);

signals:
    void countChanged();

private:
    std::vector<Segment> lines_;
};

// The recorder as the application model and the windows see it: published state plus the five
// operations. Main thread only. Constructing one touches no sound server. The real recorder
// and the test doubles derive from it and publish through the protected setters.
class RecorderControl : public QObject {
    Q_OBJECT
    Q_PROPERTY(Phase phase READ phase NOTIFY phaseChanged)
    Q_PROPERTY(double elapsed READ elapsed NOTIFY elapsedChanged)
    Q_PROPERTY(float level READ level NOTIFY levelChanged)
    Q_PROPERTY(QString volatileText READ volatileText NOTIFY volatileTextChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(QString liveNote READ liveNote NOTIFY liveNoteChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    Q_PROPERTY(QAbstractListModel* lines READ linesModel CONSTANT)
    Q_PROPERTY(bool canRecordMeeting READ canRecordMeeting CONSTANT)

public:
    enum class Phase { Idle, Preparing, Recording, Paused, Saving };
    Q_ENUM(Phase)

    explicit RecorderControl(QObject* parent = nullptr);
    ~RecorderControl() override;

    Phase phase() const { return phase_; }
    // The published values; a recorder that publishes them only while someone is told of
    // changes reads them afresh otherwise.
    virtual double elapsed() const { return elapsed_; }
    virtual float level() const { return level_; }
    QString volatileText() const { return volatileText_; }
    QString status() const { return status_; }
    // Empty when there is nothing to say.
    QString liveNote() const { return liveNote_; }
    virtual QString error() const { return error_; }
    LiveLinesModel* lines() { return &lines_; }
    QAbstractListModel* linesModel() { return &lines_; }
    // Whether a meeting's second track ("Others") can be recorded at all.
    virtual bool canRecordMeeting() const = 0;

    // `done(true)` once recording runs; `done(false)` when it did not start (the reason in error).
    virtual void start(const std::filesystem::path& folder, const std::string& localeID, bool meeting,
                       std::function<void(bool)> done) = 0;
    // `done(result)`, or `done(nullopt)` when nothing was recorded (the folder is gone then).
    virtual void stop(std::function<void(std::optional<RecorderResult>)> done) = 0;
    // Throws the take away.
    virtual void cancel(std::function<void()> done) = 0;
    Q_INVOKABLE virtual void pause() = 0;
    Q_INVOKABLE virtual void resume() = 0;

signals:
    void phaseChanged();
    void elapsedChanged();
    void levelChanged();
    void volatileTextChanged();
    void statusChanged();
    void liveNoteChanged();
    void errorChanged();

protected:
    void setPhase(Phase phase);
    void setElapsed(double elapsed);
    void setLevel(float level);
    void setVolatileText(const QString& text);
    void setStatus(const QString& status);
    void setLiveNote(const QString& note);
    void setError(const QString& error);

private:
    Phase phase_ = Phase::Idle;
    double elapsed_ = 0;
    float level_ = 0;
    QString volatileText_;
    QString status_;
    QString liveNote_;
    QString error_;
    LiveLinesModel lines_;
};

}  // namespace quillora
