/*
 * Fixes the texts an AppError gives for display and for debugging, and which errors carry a cause.
 * Both texts are compared in full, so a changed prefix, quote or bracket fails here. Errors are
 * built through the named factories, some from a plain message and others from a wrapped error
 * given as a pair of texts or an error code.
 */
#include "app_error.h"

#include <gtest/gtest.h>

namespace {

using app_lib::AppError;
using app_lib::ErrorCause;

TEST(AppError, DisplayTextsKeepTheirExactPrefixes) {
  struct Case {
    AppError error;
    const char* display;
    const char* debug;
  } cases[] = {
      {AppError::audio_device("no mic"), "Audio device error: no mic", "AudioDevice(\"no mic\")"},
      {AppError::recording("No recording in progress"), "Recording error: No recording in progress",
       "Recording(\"No recording in progress\")"},
      {AppError::authentication("a"), "Authentication error: a", "Authentication(\"a\")"},
      {AppError::transcription("HTTP status: 503"), "Transcription error: HTTP status: 503",
       "Transcription(\"HTTP status: 503\")"},
      {AppError::network({"connection refused", "Reqwest(Connect)"}),
       "Network error: connection refused", "Network(Reqwest(Connect))"},
      {AppError::serialization({"EOF at 1", "Json(Eof)"}), "Serialization error: EOF at 1",
       "Serialization(Json(Eof))"},
      {AppError::store(""), "Store error: ", "Store(\"\")"},
      {AppError::window("w"), "Window management error: w", "Window(\"w\")"},
      {AppError::run_event_handler("m"), "macOS delegate error: m", "MacOSDelegate(\"m\")"},
      {AppError::system_tray("t"), "System tray error: t", "SystemTray(\"t\")"},
      {AppError::plugin("p"), "Plugin initialization error: p", "Plugin(\"p\")"},
      {AppError::deep_link("d"), "Deep link error: d", "DeepLink(\"d\")"},
      {AppError::permission("p"), "Permission error: p", "Permission(\"p\")"},
      {AppError::configuration("c"), "Configuration error: c", "Configuration(\"c\")"},
      {AppError::framework({"window not found", "WindowNotFound"}), "shell error: window not found",
       "Framework(WindowNotFound)"},
      {AppError::image("bad png"), "Image processing error: bad png", "Image(\"bad png\")"},
      {AppError::unauthorized(), "Unauthorized", "Unauthorized"},
      {AppError::internal("say \"hi\""), "Internal error: say \"hi\"",
       "Internal(\"say \\\"hi\\\"\")"},
  };
  for (const auto& c : cases) {
    // For a wrapped error the first text of the pair follows the prefix: network gives "Network
    // error: connection refused". An empty message leaves the prefix with its trailing space, as
    // in "Store error: ".
    EXPECT_EQ(c.error.to_string(), c.display);
    // The debug form puts the second text of a pair in as it stands, Network(Reqwest(Connect)),
    // but quotes a plain message and escapes quotes inside it, so say "hi" becomes Internal("say
    // \"hi\"").
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

TEST(AppError, OnlyWrappingVariantsHaveACause) {
  EXPECT_TRUE(AppError::network({"x", "y"}).cause().has_value());
  EXPECT_TRUE(AppError::io(std::make_error_code(std::errc::no_such_file_or_directory)).cause());
  EXPECT_TRUE(AppError::framework({"x", "y"}).cause().has_value());
  // A plain message is the whole error, so there is nothing underneath to report.
  EXPECT_FALSE(AppError::store("x").cause().has_value());
  EXPECT_FALSE(AppError::unauthorized().cause().has_value());
  auto io = AppError::io(std::make_error_code(std::errc::no_such_file_or_directory));
  // The part after the prefix is the system's own message for the error code.
  EXPECT_EQ(io.to_string(), "IO error: No such file or directory");
}

}  // namespace
