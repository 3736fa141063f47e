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
    std::vector<std::string> trackFiles;  // "Me" then "Others" when both hold a usable take, or empty
    double duration = 0;                  // seconds of audioFile
};

// A usable take (and a track worth naming on its own) is longer than this.
inline constexpr double kShortestTake = 0.3;

// The track of `base` ("me", "others", "recording") to use: the ".caf" when it holds sound (a
// stale ".m4a" beside it is then deleted), else the ".m4a"; none when neither is a regular file
// (a link or a pipe at a track's name is never read through).
std::optional<std::filesystem::path> source(const std::filesystem::path& folder, const std::string& base,
                                            const Tools& tools);

// What the folder's audio becomes; none when it holds no track to recover. Leaves alone a folder
// that is a symbolic link or whose tracks a live recorder still writes. Removes the partial files
// of writers that died, and the whole folder when it holds nothing but tracks without a frame
// (a take killed while it was being prepared). Throws Cancelled.
std::optional<Outcome> recoverFolder(const std::filesystem::path& folder, const Tools& tools, std::stop_token stop = {});

// Removes from `folder` the partial files (".<name>.<pid>-<n>.part") whose writing process is
// gone; those of live processes, this one included, stay. Returns how many went.
int removeDeadPartials(const std::filesystem::path& folder);
// The same in every transcript folder of the library at `root` (a linked folder is not entered).
int removeDeadPartialsUnder(const std::filesystem::path& root, std::stop_token stop = {});

}  // namespace quillora::Recovery
