#pragma once
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace quillora::bench {

// Milliseconds since the kernel started this process (10 ms resolution): start-up costs include
// what runs before main.
inline double msSinceProcessStart() {
    std::ifstream stat("/proc/self/stat");
    std::string line;
    std::getline(stat, line);
    // Field 22, counted after the command name in parentheses.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i) rest >> field;
    const double startSeconds = std::stod(field) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return (now.tv_sec + now.tv_nsec / 1e9 - startSeconds) * 1000.0;
}

}  // namespace quillora::bench
