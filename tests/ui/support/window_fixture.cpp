/*
 * Builds the main window over a model made by the harness. SetUp makes just the harness, so a test
 * can change it or set adjust before open() makes model, shell and window in that order. TearDown
 * runs the base teardown before freeing the shell and the harness.
 */
#include "ui/support/window_fixture.h"

namespace quillora::test {

void WindowTest::SetUp() {
    UiTest::SetUp();
    harness = std::make_unique<Harness>();
}

void WindowTest::open() {
    AppServices s = harness->services();
    s.makeRecorder = [] { return std::make_unique<SheetRecorder>(); };
    // Runs after the recorder default, so it can replace that too; recorder() still casts to
    // SheetRecorder.
    if (adjust) adjust(s);
    model = &harness->make(s);
    QuitController::Operations ops{[this] { return model->flushSaves(); }, [] { return false; }, [] {},
                                   [](std::function<void()> done) { done(); }, [this] { ++quits; }};
    shell = std::make_unique<ui::Shell>(std::move(ops), &chooser);
    create("MainWindow.qml", {{"model", QVariant::fromValue(model)}, {"shell", QVariant::fromValue(shell.get())}});
}

void WindowTest::loadLanguages() {
    if (!model->languagesLoaded()) {
        model->loadLanguages();
        ASSERT_TRUE(waitUntil([this] { return model->languagesLoaded(); }, std::chrono::seconds(5)));
    }
    roundTrip();
}

void WindowTest::TearDown() {
    UiTest::TearDown();
    shell.reset();
    harness.reset();
}

}  // namespace quillora::test
