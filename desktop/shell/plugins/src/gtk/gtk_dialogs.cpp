/*
 * Shows message boxes and file choosers with GTK without blocking: each call returns once the
 * dialog is up, and the answer arrives later through a callback. The callback waits in a small
 * heap object handed to the "response" signal, whose handler frees it. Message boxes go through
 * show_box and file choosers through run, so each kind has a single place where its state is
 * handed over.
 */
#include <gtk/gtk.h>

#include "base/gobject.h"
#include "shell/plugins/dialog.h"

namespace shell::plugins {

namespace {

GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::warning:
      return GTK_MESSAGE_WARNING;
    case MessageKind::error:
      return GTK_MESSAGE_ERROR;
    case MessageKind::info:
      break;
  }
  // Also covers a value outside the enum.
  return GTK_MESSAGE_INFO;
}

// Heap state of one open dialog, freed when it answers.
struct BoxState {
  std::function<void(bool)> answered;
};

void on_box_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* state = static_cast<BoxState*>(data);
  // The callback is moved out before its holder is freed, and runs last, when the box is already
  // gone; it may therefore open another dialog.
  auto answered = std::move(state->answered);
  delete state;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // Only the OK button counts as yes. Cancel, Escape or closing the window give false.
  if (answered) answered(response == GTK_RESPONSE_OK);
}

void show_box(const MessageDialog& d, bool with_cancel, std::function<void(bool)> answered) {
  // The message goes through "%s" because GTK expects a printf format: a "100%" in the text must
  // not be read as one.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), message_type(d.kind),
                                             GTK_BUTTONS_NONE, "%s", d.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), d.title.c_str());
  if (with_cancel) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), d.cancel_label.value_or("Cancel").c_str(),
                          GTK_RESPONSE_CANCEL);
  }
  gtk_dialog_add_button(GTK_DIALOG(dialog), d.ok_label.value_or("OK").c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  gtk_window_set_modal(GTK_WINDOW(dialog), FALSE);
  // The program's overlay and panels are always on top; the box must not open behind them.
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  // The signal handler now owns the state and deletes it on the response.
  g_signal_connect(dialog, "response", G_CALLBACK(on_box_response),
                   new BoxState{std::move(answered)});
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const FileFilter& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& ext : f.extensions) {
      // Extensions are given without a dot: "png" becomes "*.png".
      gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

struct ChooserState {
  std::function<void(Picked)> picked;
};

// Runs when the chooser is accepted or dismissed. An empty result means nothing was picked.
void on_chooser_response(GtkNativeDialog* native, gint response, gpointer data) {
  auto* state = static_cast<ChooserState*>(data);
  Picked result;
  if (response == GTK_RESPONSE_ACCEPT) {
    std::vector<std::filesystem::path> paths;
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
    for (GSList* l = names; l != nullptr; l = l->next) {
      // The caller owns both the names and the list: each name is freed here, the list cells by
      // g_slist_free below.
      base::GCharPtr name(static_cast<char*>(l->data));
      paths.emplace_back(name.get());
    }
    g_slist_free(names);
    // A result that is set holds at least one path, and save() relies on that when it takes the
    // front one.
    if (!paths.empty()) result = std::move(paths);
  }
  auto picked = std::move(state->picked);
  delete state;
  // A native chooser is no widget, so it is released by dropping its reference; this happens on
  // return, after the callback has run.
  base::GObjectPtr<GtkNativeDialog> done(native);  // the reference taken when it was shown
  if (picked) picked(std::move(result));
}

class GtkDialogs final : public Dialogs {
 public:
  // The box has an OK button only, so the answer is ignored and `closed` runs however the box was
  // closed.
  void message(const MessageDialog& dialog, std::function<void()> closed) override {
    show_box(dialog, false, [closed = std::move(closed)](bool) {
      if (closed) closed();
    });
  }
  void confirm(const MessageDialog& dialog, std::function<void(bool)> answered) override {
    show_box(dialog, true, std::move(answered));
  }
  void open(const OpenDialog& d, std::function<void(Picked)> picked) override {
    // The null labels leave GTK's own button texts in place.
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        d.title.c_str(), nullptr,
        d.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
        nullptr);
    auto* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_select_multiple(chooser, d.multiple);
    add_filters(chooser, d.filters);
    if (d.default_path) gtk_file_chooser_set_current_folder(chooser, d.default_path->c_str());
    run(native, std::move(picked));
  }
  void save(const SaveDialog& d,
            std::function<void(std::optional<std::filesystem::path>)> picked) override {
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        d.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    add_filters(chooser, d.filters);
    if (d.default_path) {
      const auto& p = *d.default_path;
      // "/home/u/a.txt" sets the folder /home/u and the name "a.txt"; a bare "a.txt" sets only the
      // name.
      if (p.has_parent_path())
        gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      if (p.has_filename()) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    }
    // A save yields one path, so the list is reduced to its first entry, and a cancelled dialog to
    // nullopt.
    run(native, [picked = std::move(picked)](Picked paths) {
      if (!picked) return;
      picked(paths ? std::optional<std::filesystem::path>(paths->front()) : std::nullopt);
    });
  }

 private:
  // Takes over the reference to `native`, which must stay alive after this returns;
  // on_chooser_response drops it.
  static void run(GtkFileChooserNative* native, std::function<void(Picked)> picked) {
    g_signal_connect(native, "response", G_CALLBACK(on_chooser_response),
                     new ChooserState{std::move(picked)});
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), FALSE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  }
};

}  // namespace

std::unique_ptr<Dialogs> make_gtk_dialogs() { return std::make_unique<GtkDialogs>(); }

}  // namespace shell::plugins
