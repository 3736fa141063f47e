#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace quillora {

// The files a launch was asked to open (`Exec=quillora %F`, or a terminal).
class LaunchArguments {
public:
    // `arguments` without the program's name, as the system's bytes: a file name need not be
    // valid text, and it is opened by those bytes. Paths are made absolute against
    // `workingFolder` here, in the launching process: a running instance has a folder of its
    // own. file:// URLs become paths; options, the values of Qt's own options and other URLs
    // are left out. Whether a path is a readable file is not checked: the import reports bad
    // files itself.
    static std::vector<std::filesystem::path> openedFiles(const std::vector<std::string>& arguments,
                                                          const std::filesystem::path& workingFolder);
};

}  // namespace quillora
