/*
 * Checks that the scripted capture plays back its queued outcomes one per call, in order, and
 * touches the disk only for a saved one. Each call gets its own path, so a file written for the
 * wrong outcome would show.
 */
#include <gtest/gtest.h>

#include "platform/fake/scripted_screen_capture.h"
#include "testing/temp_dir.h"

namespace {

using platform::CaptureOutcome;
using platform::fake::ScriptedScreenCapture;

TEST(ScriptedScreenCapture, AnswersInScriptedOrderAndWritesOnlyWhenSaved) {
  pellix_test::TempDir dir;
  ScriptedScreenCapture capture;
  capture.script(ScriptedScreenCapture::Saved{"\x89PNG-bytes"});
  capture.script(ScriptedScreenCapture::Cancelled{});
  capture.script(ScriptedScreenCapture::Failed{"maim: no display"});

  auto saved = capture.capture_area(dir / "a.png");
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved.value(), CaptureOutcome::saved);
  EXPECT_EQ(pellix_test::read_text(dir / "a.png"), "\x89PNG-bytes");

  auto cancelled = capture.capture_area(dir / "b.png");
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(cancelled.value(), CaptureOutcome::cancelled);
  EXPECT_FALSE(std::filesystem::exists(dir / "b.png"));

  auto failed = capture.capture_area(dir / "c.png");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "maim: no display");

  EXPECT_FALSE(capture.capture_area(dir / "d.png").ok());  // script used up
  // The call past the end of the script is recorded too: three scripted and one unscripted make 4.
  EXPECT_EQ(capture.requested().size(), 4u);
}

}  // namespace
