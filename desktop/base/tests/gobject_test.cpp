/*
 * Tests the GObject and GError owners: a weak reference reports when the stream dies, and a failed
 * file open supplies the error.
 */
#include "base/gobject.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

namespace {

TEST(GObjectPtr, DropsTheReferenceItTookAndFillsErrorsThroughOut) {
  bool finalized = false;
  {
    // The pointer adopts the reference that the constructor returns. Taking another would keep the
    // stream alive past the block, and finalized would stay false.
    base::GObjectPtr<GObject> object(G_OBJECT(g_memory_input_stream_new()));
    g_object_weak_ref(
        object.get(), [](gpointer flag, GObject*) { *static_cast<bool*>(flag) = true; },
        &finalized);
    base::GObjectPtr<GObject> moved = std::move(object);
    EXPECT_FALSE(finalized);
  }
  EXPECT_TRUE(finalized);

  base::GErrorPtr error;
  // An empty error yields the fallback text.
  EXPECT_EQ(base::message_of(error, "none"), "none");
  base::GObjectPtr<GFile> missing(g_file_new_for_path("/nonexistent/pellix-gobject-test"));
  base::GObjectPtr<GFileInputStream> stream(g_file_read(missing.get(), nullptr, error.out()));
  EXPECT_FALSE(stream);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, G_IO_ERROR_NOT_FOUND);
  EXPECT_FALSE(base::message_of(error).empty());
  // A second call through out() drops the first error before GLib fills the slot again.
  EXPECT_FALSE(g_file_read(missing.get(), nullptr, error.out()));
  EXPECT_TRUE(error);
}

}  // namespace
