/*
 * Checks the layer between a page and the shell's commands. Page text is decoded into messages
 * with a command, a payload and headers, arguments are read from an Invoke's payload with exact
 * refusal texts, and a Responder carries the single answer back. Further tests cover event names,
 * the comparison of page origins, and the folders derived from the XDG environment. The tests
 * share no state; those that need an Invoke build it with make_invoke and collect answers in a
 * vector of their own.
 */
#include "shell/invoke.h"

#include <gtest/gtest.h>

#include <thread>

#include "shell/app.h"
#include "shell/backend.h"
#include "shell/events.h"
#include "shell/protocol.h"

namespace {

using nlohmann::json;
using shell::Invoke;
using shell::InvokeResponse;

// The responder writes through the bare `answers` pointer, also when it is destroyed unanswered,
// so the vector must be declared before the Invoke and outlive it. Without `answers` the Invoke
// keeps its default responder, which is enough for reading arguments.
Invoke make_invoke(json payload, std::vector<InvokeResponse>* answers = nullptr) {
  Invoke invoke;
  invoke.command = "cmd";
  invoke.payload = std::move(payload);
  if (answers) {
    invoke.responder =
        shell::Responder("cmd", [answers](InvokeResponse r) { answers->push_back(std::move(r)); });
  }
  return invoke;
}

TEST(Responder, AnswersExactlyOnceAndRejectsWhenDropped) {
  std::vector<InvokeResponse> answers;
  {
    // The first answer wins: reject returns false after resolve. The size is checked after the
    // block, so that an extra answer from the destructor would be counted too.
    auto invoke = make_invoke(json::object(), &answers);
    EXPECT_TRUE(invoke.responder.resolve(1));
    EXPECT_FALSE(invoke.responder.reject("late"));
  }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].ok);

  answers.clear();
  {
    // Both objects are destroyed at the end of the block, yet one answer is expected: the move
    // takes the duty to answer along with it, and only the new owner sends the rejection.
    auto invoke = make_invoke(json::object(), &answers);
    auto moved = std::move(invoke);  // the moved-from Invoke must not answer
  }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].ok);
  EXPECT_EQ(answers[0].error, "Command cmd was dropped without an answer");
}

TEST(Responder, AnswerFromAnotherThread) {
  std::vector<InvokeResponse> answers;
  auto invoke = make_invoke(json::object(), &answers);
  // The join comes before the vector is read, so the other thread's write is complete and no lock
  // is needed.
  std::thread([r = std::move(invoke.responder)]() mutable { r.resolve("done"); }).join();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].value, "done");
}

TEST(Args, RefusalsAndConversions) {
  // Every payload goes through the command name "cmd", which the expected refusal texts quote.
  auto text = [](const json& payload) { return make_invoke(payload); };
  // string
  EXPECT_EQ(shell::arg<std::string>(text({{"url", "x"}}), "url").value(), "x");
  // A wrong type is reported with the value found, a missing key with a text of its own, so the
  // two cases stay distinguishable to the page.
  EXPECT_EQ(shell::arg<std::string>(text({{"url", 5}}), "url").error(),
            "invalid args `url` for command `cmd`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(shell::arg<std::string>(text(json::object()), "url").error(),
            "invalid args `url` for command `cmd`: command cmd missing required key url");
  // Null does not count as a string here, while the optional form further down turns null into
  // nullopt.
  EXPECT_FALSE(shell::arg<std::string>(text({{"url", nullptr}}), "url").ok());
  // A snake-case key is another key.
  EXPECT_FALSE(shell::arg<std::string>(text({{"file_path", "a"}}), "filePath").ok());
  // Here value() is the optional itself: the call succeeds and the optional is empty, because the
  // key filePath is absent and file_path is not taken for it.
  EXPECT_FALSE(
      shell::arg<std::optional<std::string>>(text({{"file_path", "a"}}), "filePath").value());
  // bool
  EXPECT_FALSE(shell::arg<bool>(text({{"enabled", "true"}}), "enabled").ok());
  EXPECT_TRUE(shell::arg<bool>(text({{"enabled", true}}), "enabled").value());
  // u32 range
  EXPECT_FALSE(shell::arg<std::uint32_t>(text({{"pid", -1}}), "pid").ok());
  // 4294967296 is 2^32, one more than a u32 holds. It is refused and not wrapped to 0, just as -1
  // and 1.5 are neither wrapped nor rounded; 4294967295 is the largest value accepted.
  EXPECT_FALSE(shell::arg<std::uint32_t>(text({{"pid", 4294967296ull}}), "pid").ok());
  EXPECT_FALSE(shell::arg<std::uint32_t>(text({{"pid", 1.5}}), "pid").ok());
  EXPECT_EQ(shell::arg<std::uint32_t>(text({{"pid", 4294967295ull}}), "pid").value(), 4294967295u);
  EXPECT_EQ(shell::arg<std::optional<std::uint32_t>>(text({{"pid", nullptr}}), "pid").value(),
            std::nullopt);
  // u64
  EXPECT_EQ(shell::arg<std::uint64_t>(text({{"nonce", 18446744073709551615ull}}), "nonce").value(),
            18446744073709551615ull);
  // Digits in a string are not converted to a number.
  EXPECT_FALSE(shell::arg<std::uint64_t>(text({{"nonce", "5"}}), "nonce").ok());
  // Members that are not keys are ignored; any JSON value.
  EXPECT_EQ(shell::arg<json>(text({{"args", json::object()}, {"x", 1}}), "args").value(),
            json::object());

  Invoke bytes;
  bytes.command = "open_browser";
  bytes.payload = shell::Bytes{1, 2};
  EXPECT_EQ(shell::arg<std::string>(bytes, "url").error(),
            "invalid args `url` for command `open_browser`: the call used a bytes payload");
}

TEST(Texts, NotFound) { EXPECT_EQ(shell::not_found_text("nope"), "Command nope not found"); }

TEST(EventNames, Form) {
  for (const char* good :
       {"recording-finalized", "deep-link://new-url", "mic-level", "a", "x1-2"}) {
    EXPECT_TRUE(shell::is_valid_event_name(good)) << good;
  }
  // Each entry breaks the form in its own way: upper case, space, quote, dot, underscore, a
  // leading dash or digit, a non-ASCII letter, script text.
  for (const char* bad :
       {"", "Recording", "a b", "a\"b", "a.b", "a_b", "-a", "1a", "é", "a');alert(1);('"}) {
    EXPECT_FALSE(shell::is_valid_event_name(bad)) << bad;
  }
  // Every character here is allowed, so the length alone is the reason for the refusal.
  EXPECT_FALSE(shell::is_valid_event_name(std::string(129, 'a')));
}

TEST(Origin, OwnOriginAndWindowUrls) {
  const shell::PageNames names;  // the shell's own defaults
  const std::string own = names.origin();
  EXPECT_EQ(own, "shell-app://localhost");
  EXPECT_TRUE(shell::is_own_origin("shell-app://localhost/index.html", own));
  // Scheme and host compare without regard to case, and path, query and fragment play no part.
  EXPECT_TRUE(shell::is_own_origin("SHELL-APP://LOCALHOST/overlay?x#y", own));
  // A port, a longer host that merely begins with localhost, and a user part each make another
  // origin, so a plain prefix comparison would not do.
  EXPECT_FALSE(shell::is_own_origin("shell-app://localhost:80/", own));
  EXPECT_FALSE(shell::is_own_origin("shell-app://localhost.evil/", own));
  EXPECT_FALSE(shell::is_own_origin("shell-app://user@localhost/", own));
  EXPECT_FALSE(shell::is_own_origin("http://localhost/", own));
  EXPECT_FALSE(shell::is_own_origin("about:blank", own));
  EXPECT_FALSE(shell::is_own_origin("other-app://localhost/", own));
  EXPECT_EQ(shell::window_url("index.html", own), "shell-app://localhost/index.html");
  EXPECT_EQ(shell::window_url("/overlay", own), "shell-app://localhost/overlay");
  // A full URL passes through unchanged; relative paths are joined to the origin with exactly one
  // slash.
  EXPECT_EQ(shell::window_url("http://127.0.0.1:3118/", own), "http://127.0.0.1:3118/");
  // An application's own names.
  const shell::PageNames app{"demo-app", "demo"};
  EXPECT_TRUE(shell::is_own_origin("demo-app://localhost/", app.origin()));
  EXPECT_FALSE(shell::is_own_origin("shell-app://localhost/", app.origin()));
  // The second name appears in upper case in the globals and as given in the attribute.
  EXPECT_EQ(app.internals_global(), "__DEMO_INTERNALS__");
  EXPECT_EQ(app.metadata_global(), "__DEMO_METADATA__");
  EXPECT_EQ(app.drag_region_attribute(), "data-demo-drag-region");
}

TEST(PageMessage, DecodesTheBridgeTextAndRefusesWhatItMayNotCarry) {
  auto one = shell::decode_page_messages(
      R"({"cmd":"a","key":"k1","payload":{"x":1},"headers":{"h":"v","n":2}})", "k1");
  ASSERT_TRUE(one.ok()) << one.error();
  ASSERT_EQ(one->messages.size(), 1u);
  EXPECT_FALSE(one->batch);
  const auto& page = one->messages.front();
  EXPECT_EQ(page.command, "a");
  EXPECT_EQ(std::get<json>(page.payload), json({{"x", 1}}));
  // The header n has a number as its value; it is left out and the message is still accepted.
  EXPECT_EQ(page.headers, (std::map<std::string, std::string>{{"h", "v"}}));
  auto bytes = shell::decode_page_messages(R"({"cmd":"b","bytes":"AAEC/w=="})", "");
  ASSERT_TRUE(bytes.ok());
  // Base64 in fours: AAEC gives 0, 1, 2 and /w== gives the single byte 255.
  EXPECT_EQ(std::get<shell::Bytes>(bytes->messages.front().payload), (shell::Bytes{0, 1, 2, 255}));
  // Several invokes in one message, in their order; one of them alone is a batch too.
  auto batch = shell::decode_page_messages(
      R"([{"cmd":"a","key":"k1"},{"cmd":"b","key":"k1","payload":{"y":2}}])", "k1");
  ASSERT_TRUE(batch.ok()) << batch.error();
  EXPECT_TRUE(batch->batch);
  ASSERT_EQ(batch->messages.size(), 2u);
  EXPECT_EQ(batch->messages[0].command, "a");
  EXPECT_EQ(batch->messages[1].command, "b");
  EXPECT_EQ(std::get<json>(batch->messages[1].payload), json({{"y", 2}}));
  auto single = shell::decode_page_messages(R"([{"cmd":"a"}])", "");
  ASSERT_TRUE(single.ok());
  EXPECT_TRUE(single->batch);

  // 300000 nested arrays are refused as invalid, not as too large, so it is the depth that counts
  // here and not the size.
  const std::string deep =
      "{\"cmd\":\"a\",\"payload\":" + std::string(300000, '[') + std::string(300000, ']') + "}";
  // The payload string alone has the maximum length, so the text around it takes the message over
  // the limit.
  const std::string huge =
      "{\"cmd\":\"a\",\"payload\":\"" + std::string(shell::kMaxPageMessageBytes, 'x') + "\"}";
  // A batch is refused as a whole when one entry is bad, and the key is checked per entry. An
  // empty batch and a batch inside a batch are invalid. A key that is not a string gets the same
  // answer as a wrong one.
  const struct {
    std::string text, key, error;
  } refused[] = {
      {R"({"cmd":"a"})", "k1", "Invoke from a frame that may not invoke"},
      {R"({"cmd":"a","key":"k2"})", "k1", "Invoke from a frame that may not invoke"},
      {R"({"cmd":"a","key":7})", "k1", "Invoke from a frame that may not invoke"},
      {deep, "", "Invalid invoke message"},
      {huge, "", "Invoke message too large"},
      {R"({"cmd":"a","bytes":"not base64!"})", "", "Invalid invoke message"},
      {R"({"payload":{}})", "", "Invalid invoke message"},
      {"[1]", "", "Invalid invoke message"},
      {"[]", "", "Invalid invoke message"},
      {R"([[{"cmd":"a"}]])", "", "Invalid invoke message"},
      {R"([{"cmd":"a","key":"k1"},{"cmd":"b"}])", "k1", "Invoke from a frame that may not invoke"},
      {R"([{"cmd":"a"},{"payload":{}}])", "", "Invalid invoke message"},
  };
  for (const auto& c : refused) {
    auto decoded = shell::decode_page_messages(c.text, c.key);
    // Two of the texts are very long, so a failure prints the first 60 characters.
    ASSERT_FALSE(decoded.ok()) << c.text.substr(0, 60);
    EXPECT_EQ(decoded.error(), c.error) << c.text.substr(0, 60);
  }
}

TEST(AppPaths, FromXdgEnvironment) {
  std::map<std::string, std::string> env{
      {"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/cfg"}, {"XDG_DATA_HOME", "relative/ignored"}};
  auto paths =
      shell::AppPaths::for_identifier("com.example.app", [&](const char* name) -> const char* {
        // The environment is a map handed in as a lookup function, so the result does not depend
        // on the machine. The returned pointer points into the map, which outlives the call.
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
      });
  // XDG_DATA_HOME is relative and therefore ignored, so the default below HOME applies. The cache
  // falls back in the same way because its variable is not set, and the logs go below the data
  // folder.
  EXPECT_EQ(paths.data, "/home/u/.local/share/com.example.app");
  EXPECT_EQ(paths.config, "/cfg/com.example.app");
  EXPECT_EQ(paths.cache, "/home/u/.cache/com.example.app");
  EXPECT_EQ(paths.log, "/home/u/.local/share/com.example.app/logs");
  EXPECT_EQ(paths.download, "/home/u/Downloads");
}

}  // namespace
