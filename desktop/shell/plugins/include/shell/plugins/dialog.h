// Dialogs: message boxes, OK/Cancel confirmations with custom button texts, and the file
// open and save choosers. Every call returns at once; the answer comes later through the
// callback, so the event loop keeps running while a dialog is open.
//
// Backends: make_gtk_dialogs (GtkMessageDialog, not modal and kept above other windows, the
// always-on-top ones included; GtkFileChooserNative) and HeadlessDialogs (scripted answers).
//
// Threads: the GTK backend is used on the UI thread and calls back there. HeadlessDialogs may be
// used from any thread and calls back on the thread that answers (or that shows, for a
// scripted answer).
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/thread_annotations.h"

namespace shell::plugins {

enum class MessageKind { info, warning, error };

struct MessageDialog {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::info;
  std::optional<std::string> ok_label;      // default "OK"
  std::optional<std::string> cancel_label;  // default "Cancel" (confirm only)
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "mp3", "wav"
};

struct OpenDialog {
  std::string title;
  bool multiple = false;
  bool directory = false;
  std::vector<FileFilter> filters;
  std::optional<std::filesystem::path> default_path;  // a folder to start in
};

struct SaveDialog {
  std::string title;
  std::vector<FileFilter> filters;
  // A file name, or a path whose folder is the start folder and whose name is proposed.
  std::optional<std::filesystem::path> default_path;
};

using Picked = std::optional<std::vector<std::filesystem::path>>;  // none: cancelled

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // `closed` runs when the box is dismissed.
  virtual void message(const MessageDialog& dialog, std::function<void()> closed) = 0;
  // `answered(true)` only for the OK button; Cancel, closing the box or anything else is false.
  virtual void confirm(const MessageDialog& dialog, std::function<void(bool)> answered) = 0;
  virtual void open(const OpenDialog& dialog, std::function<void(Picked)> picked) = 0;
  virtual void save(const SaveDialog& dialog,
                    std::function<void(std::optional<std::filesystem::path>)> picked) = 0;
};

// Precondition: GTK is initialised and this is the UI thread.
std::unique_ptr<Dialogs> make_gtk_dialogs();

class HeadlessDialogs final : public Dialogs {
 public:
  // One shown dialog, as the test sees it.
  struct Shown {
    enum class Type { message, confirm, open, save } type;
    MessageDialog box;  // message, confirm
    OpenDialog open;
    SaveDialog save;
  };
  // A scripted answer: `confirmed` for confirm, `paths` for open/save (empty: cancelled).
  struct Answer {
    bool confirmed = false;
    std::vector<std::filesystem::path> paths;
  };

  void message(const MessageDialog& dialog, std::function<void()> closed) override;
  void confirm(const MessageDialog& dialog, std::function<void(bool)> answered) override;
  void open(const OpenDialog& dialog, std::function<void(Picked)> picked) override;
  void save(const SaveDialog& dialog,
            std::function<void(std::optional<std::filesystem::path>)> picked) override;

  // Queues an answer for the next dialog shown; without one a dialog stays open until answer().
  void script(Answer answer);
  // Answers the oldest open dialog; false when none is open.
  bool answer(Answer answer);
  std::vector<Shown> shown() const;
  size_t open_count() const;

 private:
  void show(Shown shown, std::function<void(const Answer&)> respond);

  mutable base::Mutex mutex_;
  std::vector<Shown> shown_ GUARDED_BY(mutex_);
  std::deque<Answer> scripted_ GUARDED_BY(mutex_);
  std::deque<std::function<void(const Answer&)>> pending_ GUARDED_BY(mutex_);
};

}  // namespace shell::plugins
