// Libraries opened on first use: their functions are called through them, and a library that
// cannot be opened makes the feature that needs it fail with its own sentence and the reason.
#include "core/lazy_library.h"

#include <gtest/gtest.h>
#include <uuid/uuid.h>

#include <cstdlib>
#include <string>

#include "core/export_error.h"
#include "core/exporter.h"

namespace quillora {
namespace {

LazyLibrary libuuid{"libuuid.so.1"};
QUILLORA_LAZY_FUNCTION(libuuid, uuid_is_null);

TEST(LazyLibrary, CallsThroughTheOpenedLibraryAndSaysWhyWhenItCannot) {
    uuid_t id{};
    EXPECT_EQ(uuid_is_null(id), 1) << "called through the library opened on first use";
    id[15] = 1;
    EXPECT_EQ(uuid_is_null(id), 0);
    EXPECT_NO_THROW(libuuid.load()) << "once open, it stays open";
    try {
        libuuid.resolve("no_such_function");
        FAIL() << "a missing function resolved";
    } catch (const LibraryUnavailable& e) {
        EXPECT_EQ(std::string(e.what()), "libuuid.so.1: no_such_function is missing");
    }

    // A library that is not there: the loader's reason, on every use (no retry succeeds later).
    LazyLibrary missing{"libquillora-no-such-library.so.7"};
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            missing.resolve("anything");
            FAIL() << "a missing library opened";
        } catch (const LibraryUnavailable& e) {
            EXPECT_NE(std::string(e.what()).find("libquillora-no-such-library.so.7"), std::string::npos) << e.what();
        }
    }
}

TEST(LazyLibrary, ARefusedLibraryFailsThePdfExportWithItsOwnSentence) {
    // As if cairo and pango were missing: the refusal is read when the library is first opened.
    ::setenv(LazyLibrary::kRefuseVariable, "libnothing.so.1:libpangocairo-1.0.so.0", 1);
    Transcript t;
    t.title = "Notes";
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            Exporter::pdf(t);
            FAIL() << "a PDF was made without its libraries";
        } catch (const ExportError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "The PDF could not be made: libpangocairo-1.0.so.0: refused by QUILLORA_REFUSE_LIBRARIES.");
        }
    }
    ::unsetenv(LazyLibrary::kRefuseVariable);
}

}  // namespace
}  // namespace quillora
