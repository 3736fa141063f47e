#include "app/launch_arguments.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include <QByteArray>
#include <QString>
#include <QUrl>

namespace fs = std::filesystem;

namespace quillora {

namespace {

// Qt's own command-line options that take a value: their value is no file.
bool takesValue(std::string_view option) {
    static constexpr std::string_view options[] = {
        "platform",   "platformpluginpath", "platformtheme", "plugin",  "qwindowgeometry",
        "qwindowicon", "qwindowtitle",      "display",       "geometry", "title",
        "name",        "style",             "stylesheet",    "session",
    };
    while (!option.empty() && option.front() == '-') option.remove_prefix(1);
    return std::find(std::begin(options), std::end(options), option) != std::end(options);
}

// "scheme:" at the start, as URLs begin (ASCII only).
bool hasUrlScheme(std::string_view arg) {
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (arg.empty() || !alpha(arg[0])) return false;
    for (std::size_t i = 1; i < arg.size(); ++i) {
        const char c = arg[i];
        if (c == ':') return true;
        if (!alpha(c) && !digit(c) && c != '+' && c != '.' && c != '-') return false;
    }
    return false;
}

bool isFileScheme(std::string_view arg) {
    if (arg.size() < 5 || arg[4] != ':') return false;
    std::string scheme(arg.substr(0, 4));
    for (char& c : scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return scheme == "file";
}

// "a/../b/" as "b", without asking the disk (a symbolic link is not resolved).
fs::path clean(const fs::path& p) {
    fs::path out = p.lexically_normal();
    if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
    return out;
}

// The local path of a file URL as bytes: "%FF" stays the byte it encodes. None for another
// computer's file.
std::optional<fs::path> localPath(const std::string& arg) {
    QUrl url(QString::fromUtf8(arg.data(), qsizetype(arg.size())));
    if (!url.isValid() || !url.isLocalFile()) return std::nullopt;
    // file://host/… names another computer's file; localhost is this one.
    if (url.host().compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) url.setHost(QString());
    if (!url.host().isEmpty()) return std::nullopt;
    const QByteArray bytes = QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
    if (!bytes.startsWith('/') || bytes.contains('\0')) return std::nullopt;
    return clean(fs::path(bytes.toStdString()));
}

}  // namespace

std::vector<fs::path> LaunchArguments::openedFiles(const std::vector<std::string>& arguments, const fs::path& workingFolder) {
    std::vector<fs::path> files;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        if (arg.empty()) continue;
        if (arg.front() == '-') {
            if (arg.find('=') == std::string::npos && takesValue(arg)) ++i;
            continue;
        }
        const fs::path path = clean(workingFolder / arg);
        if (isFileScheme(arg)) {
            if (auto local = localPath(arg)) {
                files.push_back(*local);
                continue;
            }
        }
        // Other URLs (http:, mailto:) are not for us, unless a file of that name is there
        // ("notes:draft.wav" is a valid file name).
        if (hasUrlScheme(arg)) {
            std::error_code ec;
            if (fs::exists(path, ec)) files.push_back(path);
            continue;
        }
        files.push_back(path);
    }
    return files;
}

}  // namespace quillora
