// FFmpeg reached through its libraries opened on first use.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/ffmpeg.h"
#include "platform/media_error.h"

namespace quillora::audio {
namespace {

TEST(Ffmpeg, FunctionsAreCalledThroughTheOpenedLibraryAndAMissingOneIsAMediaError) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    // AVERROR turns the errno value into FFmpeg's negative form, and a result of 0 means that a
    // description was found.
    ASSERT_EQ(ffmpeg::av_strerror(AVERROR(EINVAL), text, sizeof text), 0);
    EXPECT_STREQ(text, std::strerror(EINVAL)) << "FFmpeg's own description of a system error";
    EXPECT_NE(ffmpeg::avfilter_get_by_name("atempo"), nullptr) << "a function of another library";

    try {
        // The library object is asked directly, as no wrapper exists for this name. The error must
        // carry the name, so that a failure tells which function was missing.
        ffmpeg::avformatLibrary.resolve("no_such_function");
        FAIL() << "a missing function resolved";
    } catch (const MediaError& e) {
        EXPECT_NE(std::string(e.what()).find("no_such_function"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace quillora::audio
