#pragma once
#include <memory>

#include "app/support/model_harness.h"
#include "app/ui/shell.h"
#include "ui/support/fake_chooser.h"
#include "ui/support/ui_harness.h"

namespace quillora::test {

// A recorder whose published state the test sets directly.
class SheetRecorder : public FakeRecorder {
public:
    using RecorderControl::setElapsed;
    using RecorderControl::setError;
    using RecorderControl::setLevel;
    using RecorderControl::setLiveNote;
    using RecorderControl::setPhase;
    using RecorderControl::setStatus;
    using RecorderControl::setVolatileText;
};

// The main window over the real model with fakes behind its seams.
class WindowTest : public UiTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // Makes the model (after the test changed the harness) and the window.
    void open();
    SheetRecorder& recorder() { return static_cast<SheetRecorder&>(*model->recorder()); }
    void loadLanguages();

    std::unique_ptr<Harness> harness;
    // Changes the model's services before open() makes it.
    std::function<void(AppServices&)> adjust;
    AppModel* model = nullptr;
    FakeChooser chooser;
    std::unique_ptr<ui::Shell> shell;
    int quits = 0;
};

}  // namespace quillora::test
