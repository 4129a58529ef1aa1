// The notification window and the Ask panel in the real program under Xvfb, against the
// development back end on 127.0.0.1:8000, as a signed-in user meets them:
//   - a "show-mic-notification" (as the microphone monitor raises it) shows the notification
//     window in the top-right corner with the page's card, and the card's button starts a
//     recording;
//   - the Ask panel opens collapsed at the bottom right, expands, answers a question with the
//     back end's streamed answer, hands its chat to main and hides again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "container.h"
#include "dev_backend/dev_backend.h"
#include "e2e/program_fixture.h"
#include "services/recording_service/recording_controller.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

using e2e_test::eventually;

class NotificationAndPanel : public e2e_test::ProgramFixture {
 protected:
  std::string name() const override { return "pellix-e2e-notify"; }

  void SetUp() override {
    e2e_test::ProgramFixture::SetUp();
    if (IsSkipped()) return;
    if (!std::getenv("PELLIX_TEST_SERVICES") || std::system("pactl info >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "needs the test services' PulseAudio daemon (scripts/lib/services.sh)";
    }
    const fs::path record = home_ / "data" / "com.pellix.io" / "pellix_auth.json";
    fs::create_directories(record.parent_path());
    std::ofstream(record)
        << R"({"auth_data":{"auth_token":"code","user_token":"pellix-dev-token","user_data":{"id":1}}})";
    if (!start_back_end()) GTEST_SKIP() << "port 8000 is taken on this machine";
  }

  json invoke(const std::string& label, const std::string& command,
              const json& args = json::object()) {
    return page(label, "return await window.__PELLIX_INTERNALS__.invoke(" + json(command).dump() +
                           ", " + args.dump() + ");");
  }
  bool visible(const std::string& label) {
    auto window = handle_->window(label);
    return window && window->is_visible().value_or(false);
  }
};

TEST_F(NotificationAndPanel, AMeetingDetectedShowsItsCardAndItsButtonStartsARecording) {
  with_program([&] {
    // The page's ready signal has reached the native side once the card's listeners are in.
    ASSERT_EQ(page("notification", "return document.readyState === 'complete';"), true);
    EXPECT_FALSE(visible("notification"));
    ASSERT_TRUE(handle_
                    ->emit("show-mic-notification",
                           json{{"titleKey", "mic_notification_meeting_detected"},
                                {"appName", "Zoom"},
                                {"processes", json::array({json{{"pid", 1}, {"name", "zoom"}}})}})
                    .ok());
    ASSERT_TRUE(eventually([&] { return visible("notification"); }));
    // Top right of the primary monitor, once the window manager has carried out the move.
    auto window = handle_->window("notification");
    auto top_right = [&] {
      auto position = window->outer_position();
      auto size = window->outer_size();
      return position.ok() && size.ok() &&
             position->x + static_cast<std::int32_t>(size->width) > 1920 - 100 && position->y < 100;
    };
    EXPECT_TRUE(eventually(top_right));

    const std::string card = "const c = document.querySelector('[data-testid=notification-card]');";
    ASSERT_TRUE(eventually([&] {
      return page("notification", card +
                                      "return !!c && c.dataset.visible === 'true' && "
                                      "c.dataset.kind === 'meeting-detected';") == true;
    })) << page("notification", "return document.body.innerHTML;").dump();
    EXPECT_NE(page("notification", card + "return c.textContent;").get<std::string>().find("Zoom"),
              std::string::npos);

    auto container = handle_->try_state<app_lib::Container>();
    ASSERT_TRUE(container);
    EXPECT_FALSE(container->recording->is_recording());
    page("notification",
         card + "c.querySelector('.pellix-notification-action').click(); return true;");
    ASSERT_TRUE(eventually([&] { return container->recording->is_recording(); }));
    // The card closes and the window hides once the recording runs.
    EXPECT_TRUE(eventually([&] { return !visible("notification"); }));
    // While recording, a meeting detected raises no card.
    ASSERT_TRUE(
        handle_
            ->emit("show-mic-notification",
                   json{{"titleKey", "mic_notification_meeting_detected"}, {"appName", "Zoom"}})
            .ok());
    ASSERT_TRUE(eventually(
        [&] { return logged("[EVENT] Recording is active, suppressing notification"); }));
    EXPECT_FALSE(visible("notification"));
    EXPECT_EQ(invoke("main", "stop_recording"), nullptr);
    EXPECT_TRUE(eventually([&] { return !container->recording->is_recording(); }, 30s));
  });
}

TEST_F(NotificationAndPanel, ThePanelOpensCollapsedExpandsAndHandsItsChatToMainOnce) {
  with_program([&] {
    ASSERT_EQ(page("ask-pellix-panel", "return document.readyState === 'complete';"), true);
    // The panel opens only once the sign-in has completed (main's page completes it at load).
    auto container = handle_->try_state<app_lib::Container>();
    ASSERT_TRUE(container);
    ASSERT_TRUE(eventually([&] { return container->app_state->authenticated->load(); }));
    EXPECT_EQ(invoke("main", "set_ask_pellix_panel_restriction", {{"restricted", false}}), nullptr);
    EXPECT_EQ(invoke("main", "show_ask_pellix_panel"), nullptr);
    ASSERT_TRUE(eventually([&] { return visible("ask-pellix-panel"); }));
    EXPECT_EQ(invoke("main", "is_ask_pellix_panel_visible"), true);
    auto panel = handle_->window("ask-pellix-panel");
    auto size_is = [&](std::uint32_t w, std::uint32_t h) {
      auto size = panel->inner_size();
      return size.ok() && size->width == w && size->height == h;
    };
    EXPECT_TRUE(eventually([&] { return size_is(56, 56); }));
    auto position = panel->outer_position();
    ASSERT_TRUE(position.ok());
    EXPECT_EQ(position->x, 1920 - 16 - 56);
    EXPECT_EQ(position->y, 1080 - 96 - 56);

    // The page resets itself to collapsed 150 ms after each showing; a user's click comes later.
    // A page timer of the same delay set after that showing fires after the reset.
    page("ask-pellix-panel", "await new Promise(r => setTimeout(r, 150)); return true;");
    // The panel's own button expands it: the native side sizes the window to 400 x 600.
    EXPECT_EQ(invoke("ask-pellix-panel", "set_ask_pellix_panel_expanded", {{"expanded", true}}),
              nullptr);
    EXPECT_TRUE(eventually([&] { return size_is(400, 600); }));

    // A question asked in the panel gets the back end's streamed answer.
    ASSERT_TRUE(eventually([&] {
      return page("ask-pellix-panel", "return !!document.querySelector('textarea');") == true;
    })) << page("ask-pellix-panel", "return document.body.innerHTML;").dump();
    page("ask-pellix-panel",
         "const t = document.querySelector('textarea');"
         "Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(t, "
         "'What did we decide?');"
         "t.dispatchEvent(new Event('input', {bubbles: true}));"
         "t.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));"
         "return true;");
    EXPECT_TRUE(eventually([&] {
      return page("ask-pellix-panel",
                  "return document.body.textContent.includes('This is the development back end. "
                  "You asked: What did we decide?');") == true;
    })) << page("ask-pellix-panel", "return document.body.textContent;").dump();

    // A chat the panel hands over: main opens its Ask page, whose page takes the chat; the slot
    // is then empty.
    const std::string payload = json{{"chatId", "c-1"}, {"messages", json::array()}}.dump();
    EXPECT_EQ(invoke("ask-pellix-panel", "store_chat_transfer",
                     {{"direction", "panel-to-main"}, {"payload", payload}}),
              nullptr);
    EXPECT_TRUE(
        eventually([&] { return page("main", "return location.pathname;") == "/ask-pellix"; }));
    EXPECT_TRUE(eventually([&] {
      return invoke("main", "get_pending_chat_transfer", {{"direction", "panel-to-main"}}) ==
             nullptr;
    }));

    EXPECT_EQ(invoke("main", "toggle_ask_pellix_panel"), nullptr);
    EXPECT_TRUE(eventually([&] { return !visible("ask-pellix-panel"); }));
  });
}

}  // namespace
