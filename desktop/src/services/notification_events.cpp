/*
 * Turns four application events into native notifications. Setup registers one listener per event;
 * each gets a live application handle for the call and hands over to the matching on_show or
 * on_recording function. The two meeting events are parsed into plain structs first, then a
 * spawned task asks whether a recording runs and either shows or suppresses the notification. The
 * silence warning and the auto-pause reminder skip both steps and go straight to the notification
 * service on the calling thread. Failures end in the log; nothing is returned to the emitter.
 */
#include "services/notification_events.h"

#include "base/log.h"
#include "windows/notification_service.h"

namespace app_lib::notification_events {

namespace log = base::log;
using nlohmann::json;

namespace {

// A JSON string value under `key`, else none.
std::optional<std::string> text_at(const json& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  // The type is tested before the read because get<std::string>() throws on a number, boolean or
  // null. An empty string still counts as present, so no fallback replaces it.
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Tries `key`, then `fallback_key` (null when there is no second key), then the fixed text. A
// value of the wrong type counts as missing: with {"titleKey": 5, "title": "Standup"} the result
// is "Standup".
std::string first_text(const json& payload, const char* key, const char* fallback_key,
                       const char* fallback) {
  if (auto v = text_at(payload, key)) return *v;
  if (fallback_key) {
    if (auto v = text_at(payload, fallback_key)) return *v;
  }
  return fallback;
}

void handle_mic_notification(const shell::AppHandle& app, const MicNotification& n,
                             const RecordingNow& recording_now) {
  // The function is tested before the call, since calling an empty std::function throws. An empty
  // one counts as no recording, so the notification is shown.
  if (!mic_notification_wanted(recording_now && recording_now())) {
    log::warn(kTarget, "🔕 [EVENT] Recording is active, suppressing notification: {} - {}", n.title,
              n.subtitle);
    return;
  }
  log::info(kTarget, "🔔 [EVENT] Showing native notification: {} - {}", n.title, n.subtitle);
  log::info(kTarget, "🔔 [EVENT] Calling native notification directly from main thread event");
  // Only the title and the application name reach the window; the subtitle is used in the log
  // lines alone.
  if (auto shown = notification_service::show_native_notification(app, n.title, n.app_name);
      shown.ok()) {
    log::info(kTarget, "✅ [EVENT] Native notification shown successfully");
  } else {
    log::error(kTarget, "❌ [EVENT] Failed to show native notification: {}", shown.error());
  }
}

void handle_meeting_end_notification(const shell::AppHandle& app, const MeetingEndNotification& n,
                                     const RecordingNow& recording_now) {
  // Either condition is enough. With no recording running now but the payload flag true, the
  // notification is shown; with both false it is suppressed.
  if (!meeting_end_notification_wanted(recording_now && recording_now(),
                                       n.was_recording_during_session)) {
    log::warn(
        kTarget,
        "🔕 [EVENT] No recording in this session, suppressing meeting end notification: {} - {}",
        n.title, n.subtitle);
    return;
  }
  log::info(kTarget, "🔔 [EVENT] Showing meeting end notification: {} - {}", n.title, n.subtitle);
  log::info(kTarget,
            "🔔 [EVENT] Calling native meeting end notification directly from main thread event");
  if (auto shown =
          notification_service::show_native_meeting_end_notification(app, n.title, n.app_name);
      shown.ok()) {
    log::info(kTarget, "✅ [EVENT] Native meeting end notification shown successfully");
  } else {
    log::error(kTarget, "❌ [EVENT] Failed to show native meeting end notification: {}",
               shown.error());
  }
}

}  // namespace

MicNotification read_mic_notification(const json& payload) {
  // The title prefers a translation key over literal text, while the subtitle and application name
  // have one key each and default to plain English.
  return {first_text(payload, "titleKey", "title", "mic_notification_meeting_detected"),
          first_text(payload, "subtitle", nullptr, "Capture this conversation"),
          first_text(payload, "appName", nullptr, "Unknown App")};
}

MeetingEndNotification read_meeting_end_notification(const json& payload) {
  MeetingEndNotification n{
      first_text(payload, "titleKey", "title", "mic_notification_meeting_ended"),
      first_text(payload, "subtitleKey", "subtitle", "mic_notification_finalize_notes"),
      first_text(payload, "appNameKey", "appName", "mic_notification_meeting_completed"), false};
  if (payload.is_object()) {
    auto it = payload.find("wasRecordingDuringSession");
    // Only a JSON true sets the flag: a missing key, the number 1 or the string "true" leaves it
    // false. The end check must come first, because the iterator may not be dereferenced there.
    n.was_recording_during_session = it != payload.end() && it->is_boolean() && it->get<bool>();
  }
  return n;
}

void on_show_mic_notification(const shell::AppHandle& app, const json& payload,
                              RecordingNow recording_now) {
  log::info(kTarget, "🔔 [EVENT] Received show-mic-notification event on main thread");
  // The bus hands over parsed JSON, so there is no unreadable payload to refuse here.
  auto n = read_mic_notification(payload);
  // The task may outlive this call and the payload reference, so it owns the parsed fields, the
  // handle and the function. The recording state is read when the task runs, not when the event
  // arrives.
  app.runtime().spawn([app, n = std::move(n), recording_now = std::move(recording_now)] {
    handle_mic_notification(app, n, recording_now);
  });
}

void on_show_meeting_end_notification(const shell::AppHandle& app, const json& payload,
                                      RecordingNow recording_now) {
  log::info(kTarget, "🔔 [EVENT] Received show-meeting-end-notification event on main thread");
  auto n = read_meeting_end_notification(payload);
  // As for the meeting-detected event, everything is captured by value. The payload's flag was
  // fixed when the event was emitted, whereas the running state is looked up later, inside the
  // task.
  app.runtime().spawn([app, n = std::move(n), recording_now = std::move(recording_now)] {
    handle_meeting_end_notification(app, n, recording_now);
  });
}

void on_recording_silence_warning(const shell::AppHandle& app) {
  log::info(kTarget, "🔔 [EVENT] Received recording-silence-warning event on main thread");
  auto service = notification_service::of(app);
  // Without a notification service the warning is logged and dropped; it is not queued for later.
  if (!service) {
    log::error(kTarget, "❌ [EVENT] Failed to show silence warning notification: {}",
               "Notification window service not available");
    return;
  }
  if (auto shown = service->show_silence_warning(app); shown.ok()) {
    log::info(kTarget, "✅ [EVENT] Silence warning notification shown successfully");
  } else {
    log::error(kTarget, "❌ [EVENT] Failed to show silence warning notification: {}", shown.error());
  }
}

void on_show_auto_pause_reminder(const shell::AppHandle& app) {
  log::info(kTarget, "🔔 [EVENT] Received auto-pause reminder event on main thread");
  auto service = notification_service::of(app);
  // The service is looked up anew for each event, and a missing one must be caught here, before
  // the pointer-style call below.
  if (!service) {
    log::error(kTarget, "❌ [EVENT] Failed to show auto-pause reminder notification: {}",
               "Notification window service not available");
    return;
  }
  if (auto shown = service->show_auto_pause_reminder(app); shown.ok()) {
    log::info(kTarget, "✅ [EVENT] Auto-pause reminder notification shown successfully");
  } else {
    log::error(kTarget, "❌ [EVENT] Failed to show auto-pause reminder notification: {}",
               shown.error());
  }
}

void setup_notification_event_listeners(const shell::AppHandle& app, RecordingNow recording_now) {
  log::info(kTarget, "Setting up native notification event listeners");
  // Each listener holds the application weakly: the bus lives inside the application, and a
  // strong handle there would keep it alive for ever.
  std::weak_ptr<shell::detail::AppCore> weak = app.core();
  // Wraps a body that wants a handle into a listener that takes only the payload. The lock holds
  // the application for the length of the call; once the application is gone, the event is
  // ignored.
  auto with_app = [weak](auto body) {
    return [weak, body](const json& payload) {
      if (auto core = weak.lock()) body(shell::AppHandle(std::move(core)), payload);
    };
  };
  const struct {
    const char* event;
    shell::EventListener listener;
  } listeners[] = {
      {"show-mic-notification", with_app([recording_now](const shell::AppHandle& a, const json& p) {
         // The listener passes a copy of its function each time, because the callee moves its
         // argument into the task and the listener needs its own for the next event.
         on_show_mic_notification(a, p, recording_now);
       })},
      {"show-meeting-end-notification",
       with_app([recording_now](const shell::AppHandle& a, const json& p) {
         on_show_meeting_end_notification(a, p, recording_now);
       })},
      {"show-auto-pause-reminder",
       with_app([](const shell::AppHandle& a, const json&) { on_show_auto_pause_reminder(a); })},
      {"recording-silence-warning",
       with_app([](const shell::AppHandle& a, const json&) { on_recording_silence_warning(a); })},
  };
  for (const auto& l : listeners) {
    // A failed registration is logged and the loop goes on, so the other events still get their
    // listeners. The id is not kept, so nothing here can unregister a listener later.
    if (auto id = app.listen(l.event, l.listener); !id.ok()) {
      log::error(kTarget, "Failed to listen for {}: {}", l.event, id.error().to_string());
    }
  }
  log::info(kTarget, "✅ Native notification event listeners setup complete");
}

}  // namespace app_lib::notification_events
