// AppModel: The player's side of the model.
#include "app/app_model.h"

namespace quillora {

QUrl AppModel::audioUrl(const QString& id) const {
    const Transcript* t = transcript(parseId(id));
    if (!t) return {};
    auto audio = store_.audioURL(*t);
    return audio ? QUrl::fromLocalFile(QString::fromStdString(audio->string())) : QUrl();
}

void AppModel::pausePlayerForRecording() { player_->pause(); }

}  // namespace quillora
