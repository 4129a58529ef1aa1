// The request payloads, the meeting-id rule, the URLs and the token's transport rule.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "services/meeting_id.h"
#include "services/transcription_service.h"

namespace {

using app_lib::samples_to_s16le;

// Checks the helpers behind the upload client with no back end running, so a failure here points
// at a rule and not at the network. Most tests walk a table in one loop and print the failing row,
// so a new case is usually one new row. pcm_at reads sample i back from bytes 2i (low) and 2i + 1
// (high), which keeps the encoding test independent of the host's byte order; i must stay below
// half the byte count.
std::int16_t pcm_at(const std::string& bytes, std::size_t i) {
  // Without the unsigned cast a signed char would widen ff to -1, and ff 7f would read back as -1
  // instead of 32767.
  const auto lo = static_cast<std::uint8_t>(bytes[2 * i]);
  const auto hi = static_cast<std::uint8_t>(bytes[2 * i + 1]);
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
}

// Scaling is by 32767 in both directions and drops the fraction toward zero: 0.5 gives 16383.5,
// hence 16383, and -0.5 gives -16383. Full negative scale is therefore -32767, not -32768.
TEST(SamplesToS16le, ClampsScalesAndTruncates) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float sample;
    std::int16_t pcm;
  } cases[] = {
      {1.0f, 32767},   {-1.0f, -32767},         {0.5f, 16383},  {-0.5f, -16383}, {2.0f, 32767},
      {-2.0f, -32767}, {std::nanf(""), -32767},  // NaN counts as the floor
      {inf, 32767},    {-inf, -32767},          {-0.00001f, 0}, {0.0f, 0},       {-0.0f, 0},
  };
  std::vector<float> samples;
  for (const auto& c : cases) samples.push_back(c.sample);
  const std::string bytes = samples_to_s16le(samples);
  // Must stop the test on a mismatch, since the loop below indexes two bytes for each sample.
  ASSERT_EQ(bytes.size(), 2 * samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(pcm_at(bytes, i), cases[i].pcm) << "sample " << samples[i];
  }
  // Little-endian: 32767 is ff 7f.
  EXPECT_EQ(samples_to_s16le(std::vector<float>{1.0f}), std::string("\xff\x7f", 2));
  EXPECT_TRUE(samples_to_s16le(std::vector<float>{}).empty());
}

TEST(StartStream, RequestBodyIsCompact) {
  EXPECT_EQ(app_lib::start_stream_request_json(), R"({"stream_source":"desktop_recording"})");
  // The length pins the compact form: 1 + 15 + 1 + 19 + 1 characters, with no spaces and no final
  // newline.
  EXPECT_EQ(app_lib::start_stream_request_json().size(), 37u);
}

// An object or a one-element array is accepted. Unknown keys are skipped, and the same key inside
// a nested object is not a duplicate, while a second one at the top level fails. So do a wrong
// type, a bare string and text after the value.
TEST(StartStream, AnswerReaderIsStrict) {
  const struct {
    const char* body;
    const char* id;  // null: must fail
  } cases[] = {
      {R"({"transcription_id":"abc"})", "abc"},
      {R"( {"n":1,"transcription_id":"abc","o":{"transcription_id":5},"z":null} )", "abc"},
      {R"(["abc"])", "abc"},
      {R"({"transcription_id":5})", nullptr},
      {R"({"transcription_id":null})", nullptr},
      {R"({"other":"abc"})", nullptr},
      {R"({"transcription_id":"a","transcription_id":"b"})", nullptr},
      {R"([])", nullptr},
      {R"(["a","b"])", nullptr},
      {R"([5])", nullptr},
      {R"("abc")", nullptr},
      {R"({"transcription_id":"abc"} x)", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = app_lib::parse_start_stream_response(c.body);
    if (c.id) {
      ASSERT_TRUE(parsed.ok()) << c.body << ": " << parsed.error();
      EXPECT_EQ(parsed->transcription_id, c.id);
    } else {
      EXPECT_FALSE(parsed.ok()) << c.body;
    }
  }
  EXPECT_EQ(app_lib::parse_start_stream_response(R"({"transcription_id":5})").error(),
            "invalid type: integer `5`, expected a string");
  EXPECT_EQ(app_lib::parse_start_stream_response(R"({"a":1})").error(),
            "missing field `transcription_id`");
}

// The same id names a directory in the chunk store and a segment in the URLs, so it must mean one
// plain name in both. "..." passes because only "." and ".." are special names.
TEST(MeetingId, OnlyPlainPathComponentsPass) {
  for (const char* good : {"3f2a9c1e-0b6d-4c55-9a51-6f1d2e3c4b5a", "abc", "a.b", "a b", "..."}) {
    EXPECT_TRUE(app_lib::is_plain_path_component(good)) << good;
  }
  // The elements are std::string so that the last one keeps its NUL: given as a C string it would
  // end at "a", which is a good id.
  for (const std::string& bad : std::vector<std::string>{
           "", ".", "..", "a/b", "../x", "a\\b", "c:d", "?q", "a#b", "%2F", std::string("a\nb"),
           std::string("a\x7f"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(app_lib::is_plain_path_component(bad)) << bad;
  }
}

TEST(MeetingId, UrlsCarryTheIdAsOneEncodedSegment) {
  const std::string base = "http://127.0.0.1:8000";
  EXPECT_EQ(app_lib::meeting_url(base, "abc-1", "stream-chunk/"),
            base + "/api/meetings/abc-1/stream-chunk/");
  EXPECT_EQ(app_lib::meeting_url(base, "abc", ""), base + "/api/meetings/abc/");
  // Whatever reached it, the id stays inside its segment.
  EXPECT_EQ(app_lib::meeting_url(base, "a/b", "process-audio/"),
            base + "/api/meetings/a%2Fb/process-audio/");
  EXPECT_EQ(app_lib::meeting_url(base, "?q#f %", ""), base + "/api/meetings/%3Fq%23f%20%25/");
  // Dots need no escaping as characters, but a segment of two dots means the parent, so here they
  // are escaped too.
  EXPECT_EQ(app_lib::meeting_url(base, "..", ""), base + "/api/meetings/%2E%2E/");
  // The percent sign is itself escaped, so decoding once gives back the literal id and not a
  // slash.
  EXPECT_EQ(app_lib::meeting_url(base, "%2F", ""), base + "/api/meetings/%252F/");
}

// Over https the host does not matter and the scheme's case is ignored. Plain http needs a
// loopback host: anything in 127/8, localhost or ::1.
TEST(UserToken, TravelsOnlyOverHttpsOrLoopback) {
  for (const char* ok :
       {"https://api.pellix.io", "HTTPS://api.example.com:8443", "http://127.0.0.1:8000",
        "http://127.5.6.7", "http://localhost:8000", "http://[::1]:8000"}) {
    EXPECT_TRUE(app_lib::may_carry_user_token(ok)) << ok;
  }
  // A private network address is not loopback. Two rows merely begin with a loopback address: in
  // one it is part of a longer host name, in the other it is the user part before the @, so a
  // prefix comparison would wrongly accept both.
  for (const char* refused :
       {"http://api.pellix.io", "http://10.0.0.1:8000", "http://127.0.0.1.evil.example",
        "http://127.0.0.1@evil.example", "ftp://127.0.0.1", "http://[::2]", "", "not a url"}) {
    EXPECT_FALSE(app_lib::may_carry_user_token(refused)) << refused;
  }
}

// Blanks around the number are trimmed, and a number too large to hold becomes a billion seconds
// instead of overflowing. Signs, fractions, dates and blank values count as no value at all.
TEST(RetryAfter, DeltaSecondsOnlyAndTheWaitIsCapped) {
  using std::chrono::seconds;
  const struct {
    const char* value;
    std::optional<seconds> parsed;
  } values[] = {{"5", seconds(5)},
                {" 120\t", seconds(120)},
                {"0", seconds(0)},
                {"99999999999999999999", seconds(1'000'000'000)},
                {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
                {"1.5", std::nullopt},
                {"-3", std::nullopt},
                {"+3", std::nullopt},
                {"", std::nullopt},
                {"  ", std::nullopt}};
  for (const auto& v : values) EXPECT_EQ(app_lib::parse_retry_after(v.value), v.parsed) << v.value;

  using std::chrono::milliseconds;
  // The wait is the larger of the back-off and the capped request. With 1000 ms against 3600 s the
  // request is cut to 60 s, giving 60000 ms; a back-off of 90000 ms stays, because the cap limits
  // only the server's part.
  const struct {
    milliseconds backoff;
    std::optional<seconds> retry_after;
    milliseconds wait;
  } waits[] = {{milliseconds(1000), std::nullopt, milliseconds(1000)},
               {milliseconds(1000), seconds(5), milliseconds(5000)},  // longer: the server's
               {milliseconds(8000), seconds(2), milliseconds(8000)},  // shorter: the own back-off
               {milliseconds(1000), seconds(3600), milliseconds(60'000)},  // capped
               {milliseconds(90'000), seconds(3600), milliseconds(90'000)}};
  for (const auto& w : waits) {
    EXPECT_EQ(app_lib::retry_wait(w.backoff, w.retry_after), w.wait) << w.backoff.count();
  }
  static_assert(app_lib::kRetryAfterCap == seconds(60));
}

// A code without a standard phrase keeps its number, so the error messages built from this text
// still show it.
TEST(StatusText, StandardPhraseOrUnknown) {
  EXPECT_EQ(app_lib::status_text(404), "404 Not Found");
  EXPECT_EQ(app_lib::status_text(503), "503 Service Unavailable");
  EXPECT_EQ(app_lib::status_text(499), "499 <unknown status code>");
}

}  // namespace
