#pragma once
#include <QString>
#include <QStringList>

namespace quillora {

// The files a launch was asked to open (`Exec=quillora %F`, or a terminal).
class LaunchArguments {
public:
    // `arguments` without the program's name. Paths are made absolute against `workingFolder`
    // here, in the launching process: a running instance has a folder of its own. file:// URLs
    // become paths; options, the values of Qt's own options and other URLs are left out. Whether
    // a path is a readable file is not checked: the import reports bad files itself.
    static QStringList openedFiles(const QStringList& arguments, const QString& workingFolder);
};

}  // namespace quillora
