#pragma once

namespace quillora::test {

// Points this process at the private sound server of the test fixture (its runtime folder in
// the build tree). Call first thing in a test that plays or records.
void useTestSoundServer();

}  // namespace quillora::test
