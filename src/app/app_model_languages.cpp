// AppModel: The offered languages and the chosen one.
#include "app/app_model.h"

#include <algorithm>

#include "app/app_model_internal.h"

namespace quillora {

// Loads the languages to offer and settles which one is chosen. loadLanguages asks for the
// supported ones on a worker, then fills languages_ from the event loop before it picks, since the
// current choice is checked against that list. setLanguageID also writes the choice to the
// settings, so each pick made through it outlasts the session.
void AppModel::setLanguageID(const std::string& id) {
    languageID_ = id;
    settings().setValue(QStringLiteral("language"), qs(id));
    emit languageIDChanged();
}

QVariantList AppModel::languagesList() const {
    QVariantList out;
    for (const auto& l : languages_) out << QVariantMap{{"id", qs(l.id)}, {"name", qs(l.name)}};
    return out;
}

void AppModel::loadLanguages() {
    loadLanguages([this] { emit languagesLoadFinished(); });
}

void AppModel::loadLanguages(std::function<void()> done) {
    auto supported = services_.supportedLanguages;
    runWorker<std::vector<std::string>>(
        [supported](std::stop_token) { return supported ? supported() : std::vector<std::string>{}; },
        [this, done](std::optional<std::vector<std::string>> list, std::exception_ptr) {
            // A missing service or an exception ends up as an empty list, and loading still counts
            // as finished.
            const std::vector<std::string> available = list ? *list : std::vector<std::string>{};
            languages_ = Locales::choices(available, services_.currentLocale());
            emit languagesChanged();
            languagesLoaded_ = true;
            emit languagesLoadedChanged();
            const std::string n = Locales::normalize(languageID_);
            // The current choice wins if it is offered, compared in its normalized form; the
            // preferred languages count only after that.
            if (std::any_of(languages_.begin(), languages_.end(), [&](const auto& l) { return l.id == n; })) {
                setLanguageID(n);
            } else if (auto m = Locales::bestMatch(services_.preferredLanguages(), available)) {
                setLanguageID(*m);
            } else if (!languages_.empty()) {
                setLanguageID(languages_.front().id);
            } else {
                // Nothing offered (engines not ready): keep the user's stored choice on disk.
                languageID_ = "en-US";
                // setLanguageID would write the fallback over the stored choice, so only the
                // signal is sent.
                emit languageIDChanged();
            }
            if (done) done();
        });
}

}  // namespace quillora
