#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

// Turning the folder of a recording cut off by a crash back into audio a transcript can use:
// the track chosen, compressed and (for a meeting) mixed, then measured. Blocking; run it off
// the main thread.
namespace quillora::Recovery {

// The audio tools it uses, so tests can force a failure.
struct Tools {
    std::function<void(const std::filesystem::path& a, const std::filesystem::path& b, double offsetB,
                       const std::filesystem::path& to, std::stop_token stop)>
        mix;
    std::function<std::filesystem::path(const std::filesystem::path& source, std::stop_token stop)> compress;
    std::function<double(const std::filesystem::path& file)> duration;
};

struct Outcome {
    bool meeting = false;
    std::string audioFile;                // file name in the folder
    std::vector<std::string> trackFiles;  // "Me" then "Others", or empty
    double duration = 0;                  // seconds of audioFile
};

// A usable take is longer than this.
inline constexpr double kShortestTake = 0.3;

// The track of `base` ("me", "others", "recording") to use: the ".caf" when it holds sound (a
// stale ".m4a" beside it is then deleted), else the ".m4a"; none when neither exists.
std::optional<std::filesystem::path> source(const std::filesystem::path& folder, const std::string& base,
                                            const Tools& tools);

// What the folder's audio becomes; none when it holds no track to recover. Throws Cancelled.
std::optional<Outcome> recoverFolder(const std::filesystem::path& folder, const Tools& tools, std::stop_token stop = {});

}  // namespace quillora::Recovery
