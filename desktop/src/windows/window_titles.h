// The titles of the small windows ("overlay", "notification", "ask-pellix-panel") in the
// current translation locale. The configuration creates them with their English titles; the
// set-up retitles them once the locale is known, and a language change retitles them again.
// "main" has no title of its own (the shell shows the program's name on it) and is left alone.
#pragma once

#include "shell/app.h"

namespace app_lib::window_titles {

// Sets the title of each small window that exists to its text in the current translation
// locale. Any thread (each title is set on the UI thread).
void apply(const shell::AppHandle& app);

}  // namespace app_lib::window_titles
