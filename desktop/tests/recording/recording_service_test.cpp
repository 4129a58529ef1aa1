// The recording service's state machine against the development back end and a scripted audio
// host: refusals, a whole recording, stop and discard with the back end's failures, the rolled
// back start, overtaken starts, crossing stops and discards, reset, the automatic pause, the
// backlog of an earlier run and read_audio_file.
#include <signal.h>
#include <sys/resource.h>

#include <future>

#include "commands/recording.h"
#include "recording/recording_fixture.h"
#include "services/recording_service/auto_pause_override.h"
#include "services/recording_service/chunk_persistence.h"

namespace recording_test {
namespace {

using app_lib::AppError;
namespace rs = app_lib::recording_service;

std::string text_of(const base::Status<AppError>& status) {
  return status.ok() ? std::string("ok") : status.error().to_string();
}

TEST_F(RecordingTest, RefusalsWhileIdle) {
  struct Case {
    const char* name;
    std::function<base::Status<AppError>()> call;
  };
  const std::vector<Case> cases = {
      {"pause", [&] { return rec().pause_recording(); }},
      {"resume", [&] { return rec().resume_recording(); }},
      {"stop", [&] { return rec().stop_recording(handle()); }},
      {"discard", [&] { return rec().discard_recording(handle()); }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(c.call()), "Recording error: No recording in progress") << c.name;
  }
  EXPECT_TRUE(idle());
  // Reset while idle: it logs, cleans up and leaves everything idle.
  EXPECT_EQ(text_of(rec().force_reset_recording_state(handle())), "ok");
  EXPECT_TRUE(logged("Force-resetting recording state (capture-failure escape hatch)"));
  EXPECT_TRUE(logged("Recording state cleaned up successfully"));
  EXPECT_TRUE(idle());
  EXPECT_EQ(rec().recording_state_json().dump(),
            R"({"active_mic_name":null,"capture_interrupted":false,"delivery_stall":null,)"
            R"("discard_failed":false,)"
            R"("disk_write_failed":false,"failed_chunks_count":0,"finalization_failed":false,)"
            R"("is_discarding":false,"is_finalizing":false,"is_paused":false,"is_recording":false,)"
            R"("lost_seconds":0.0,"memory_only_chunks":0,"memory_only_seconds":0.0,)"
            R"("refused_seconds":0.0,"transcription_id":null,"waiting_seconds":0.0})");
}

TEST_F(RecordingTest, WholeRecordingIsDeliveredAndFinalized) {
  ASSERT_EQ(text_of(rec().start_recording(handle())), "ok");
  const auto id = state().transcription_id;
  ASSERT_TRUE(id);
  EXPECT_TRUE(state().is_recording);
  EXPECT_TRUE(inhibitor_->held());
  EXPECT_EQ(inhibitor_->calls().front().why, "Recording a meeting");
  EXPECT_EQ(tray_refreshes_.load(), 1);  // every successful start refreshes the tray
  EXPECT_EQ(text_of(rec().start_recording(handle())),
            "Recording error: Recording already in progress");

  // Pause twice and resume while not paused: all succeed.
  EXPECT_EQ(text_of(rec().pause_recording()), "ok");
  EXPECT_EQ(text_of(rec().pause_recording()), "ok");
  EXPECT_TRUE(rec().is_paused());
  EXPECT_EQ(text_of(rec().resume_recording()), "ok");
  EXPECT_EQ(text_of(rec().resume_recording()), "ok");
  EXPECT_FALSE(rec().is_paused());

  play(3.0);
  ASSERT_EQ(text_of(rec().stop_recording(handle())), "ok");
  EXPECT_TRUE(idle());
  ASSERT_EQ(requests_ending("/process-audio/").size(), 1u);
  EXPECT_EQ(count_event("recording-finalized"), 1);
  EXPECT_EQ(count_event("transcription-session-started"), 1);
  // About 3 s of 16 kHz 16-bit audio reached the meeting; the microphone is released.
  EXPECT_GT(pcm_bytes(*id), 2u * 16000 * 2);
  for (const auto& s : streams()) EXPECT_TRUE(s->closed());
  EXPECT_EQ(files_under(chunk_root()), 0u);
  EXPECT_FALSE(fs::exists(chunk_root() / *id));
  EXPECT_EQ(tray_refreshes_.load(), 2);
}

// A change of the default output moves the system capture to a new stream and stops the old
// one there; the stop's clean-up then finds the old one already stopped, which is no failure.
TEST_F(RecordingTest, AStopAfterAFollowedOutputChangeCleansUpWithoutAFailure) {
  host_->set_devices({platform::FakeDeviceScript::input("Desk Mic"),
                      platform::FakeDeviceScript::output("Speakers"),
                      platform::FakeDeviceScript::output("Headphones")});
  host_->set_default_output("Speakers");
  ASSERT_EQ(text_of(rec().start_recording(handle())), "ok");
  play(1.0);
  host_->set_default_output("Headphones");
  ASSERT_TRUE(eventually([&] {
    bool old_closed = false, new_open = false;
    for (const auto& st : streams()) {
      if (st->device_name() == "Speakers") old_closed = st->closed();
      if (st->device_name() == "Headphones") new_open = st->playing();
    }
    return old_closed && new_open;
  }));
  play(1.0);
  ASSERT_EQ(text_of(rec().stop_recording(handle())), "ok");
  EXPECT_TRUE(logged("System device switched"));
  EXPECT_FALSE(logged("Failed to stop system stream during cleanup")) << log_text();
  for (const auto& st : streams()) EXPECT_TRUE(st->closed()) << st->device_name();
}

TEST_F(RecordingTest, StopFinalizationFailuresKeepTheSessionForARetry) {
  // 401, 403, 429 and 500 may pass: the session stays, finalization_failed is set, and the
  // microphone is released all the same.
  for (int status : {500, 401, 429}) {
    ASSERT_EQ(text_of(rec().start_recording(handle())), "ok");
    const auto id = *state().transcription_id;
    play(0.5);
    backend_->script("/api/meetings/*/process-audio/", ScriptedResponse::respond(status, "{}"));
    const auto failed = rec().stop_recording(handle());
    ASSERT_FALSE(failed.ok()) << status;
    EXPECT_NE(failed.error().to_string().find(std::to_string(status)), std::string::npos);
    auto s = state();
    EXPECT_TRUE(s.finalization_failed) << status;
    EXPECT_FALSE(s.is_recording) << status;  // nothing is captured any more
    EXPECT_FALSE(s.is_finalizing);
    EXPECT_EQ(s.transcription_id, id);
    for (const auto& st : streams()) EXPECT_TRUE(st->closed()) << status;
    // The retry resumes at the backlog step and succeeds.
    ASSERT_EQ(text_of(rec().stop_recording(handle())), "ok") << status;
    EXPECT_TRUE(logged("Retrying previously failed finalization"));
    EXPECT_TRUE(idle());
    EXPECT_TRUE(backend_->meeting(id)->processed);
  }
}

TEST_F(RecordingTest, StopClientErrorEndsLocallyAndKeepsFiles) {
  ASSERT_EQ(text_of(rec().start_recording(handle())), "ok");
  const auto id = *state().transcription_id;
  play(0.3);
  backend_->script("/api/meetings/*/process-audio/", ScriptedResponse::respond(404, "{}"));
  const auto failed = rec().stop_recording(handle());
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().to_string().find("404"), std::string::npos);
  EXPECT_TRUE(idle());
  EXPECT_TRUE(logged(
      "Client error during finalization; backlog of 0 chunks kept on disk for next session"));
  EXPECT_EQ(count_event("recording-finalized"), 0);
  // The finalize carried its key; the 404 ended it for good: the next start-up sends none.
  const auto finalizes = requests_ending("/" + id + "/process-audio/");
  ASSERT_EQ(finalizes.size(), 1u);
  std::string key;
  for (const auto& [name, value] : finalizes[0].headers) {
    if (name == "Idempotency-Key") key = value;
  }
  EXPECT_EQ(key, id + ":finalize");
  EXPECT_FALSE(fs::exists(chunk_root() / id / "finalize-pending"));
  backlog().deliver(handle());
  EXPECT_EQ(requests_ending("/process-audio/").size(), 1u);
}

// A chunk the back end refuses for good is neither deleted nor retried for ever: it is kept
// aside, the meeting is still finalized, and the pages and the state say how much was refused.
TEST_F(RecordingTest, StopAfterARefusedChunkFinalizesAndTellsWhatWasRefused) {
  ASSERT_EQ(text_of(rec().start_recording(handle())), "ok");
  const auto id = *state().transcription_id;
  backend_->script("/api/meetings/*/stream-chunk/",
                   ScriptedResponse::respond(400, R"({"detail":"bad audio"})"));
  play(0.5);
  ASSERT_EQ(text_of(rec().stop_recording(handle())), "ok");
  EXPECT_TRUE(idle());
  EXPECT_TRUE(backend_->meeting(id)->processed);
  EXPECT_EQ(backend_->meeting(id)->pcm_bytes, 0u);
  EXPECT_EQ(count_event("recording-audio-refused"), 1);
  EXPECT_EQ(files_under(chunk_root() / id / "rejected"), 1u);
  const double refused = rec().recording_state_json()["refused_seconds"].get<double>();
  // Half a second played; a loaded machine stops a little later, and that audio is refused too.
  EXPECT_GT(refused, 0.3);
  EXPECT_LT(refused, 2.0);
  EXPECT_TRUE(logged("The server refused"));
  // A later start-up leaves the refused chunk where it is and finalizes nothing again.
  backend_->clear_requests();
  EXPECT_EQ(backlog().deliver(handle()), 0u);
  EXPECT_TRUE(requests_ending("/process-audio/").empty());
  EXPECT_EQ(files_under(chunk_root() / id / "rejected"), 1u);
}

// reset_recording_state while a stop or a discard runs is refused; the stop or discard ends
// normally, and the next start-up finalizes nothing (again).
TEST_F(RecordingTest, ResetDuringStopOrDiscardThenRestartFinalizesNothingAgain) {
  for (const std::string road : {"stop", "discard"}) {
    SCOPED_TRACE(road);
    ASSERT_EQ(text_of(rec().start_recording(handle())), "ok");
    const auto id = *state().transcription_id;
    play(0.3);
    backend_->script(road == "stop" ? "/api/meetings/*/process-audio/" : "/api/meetings/*/",
                     ScriptedResponse::pass(600ms));
    auto ending = std::async(std::launch::async, [&] {
      return text_of(road == "stop" ? rec().stop_recording(handle())
                                    : rec().discard_recording(handle()));
    });
    ASSERT_TRUE(
        eventually([&] { return road == "stop" ? state().is_finalizing : state().is_discarding; }));
    EXPECT_EQ(text_of(rec().force_reset_recording_state(handle())),
              road == "stop" ? "Recording error: Finalization already in progress"
                             : "Recording error: Discard already in progress");
    EXPECT_EQ(ending.get(), "ok");
    EXPECT_TRUE(idle());
    EXPECT_FALSE(fs::exists(chunk_root() / id));
    backend_->clear_requests();
    EXPECT_EQ(backlog().deliver(handle()), 0u);
    EXPECT_TRUE(requests_ending("/process-audio/").empty());
    if (road == "stop") {
      EXPECT_EQ(backend_->meeting(id)->finalize_requests, 1);
    } else {
      EXPECT_FALSE(backend_->meeting(id));
    }
    backend_->clear_scripts();
  }
}

TEST_F(RecordingTest, StopWaitsForUndeliveredAudio) {
  // Chunks that cannot be uploaded fail the stop (kept on disk), and are delivered by the retry.
  ASSERT_EQ(text_of(rec().start_recording(handle())), "ok");
  const auto id = *state().transcription_id;
  play(1.0);
  backend_->set_override("/api/meetings/*/stream-chunk/", ScriptedResponse::respond(503, "{}"));
  const int tray_before = tray_refreshes_.load();
  const auto failed = rec().stop_recording(handle());
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().to_string().find("Unable to send 1 audio chunk(s) to the server"),
            std::string::npos)
      << failed.error().to_string();
  EXPECT_TRUE(state().finalization_failed);
  EXPECT_EQ(files_under(chunk_root() / id), 1u);
  EXPECT_EQ(requests_ending("/process-audio/").size(), 0u);
  for (const auto& st : streams()) EXPECT_TRUE(st->closed());
  // Nothing is captured: the state says so, with the seconds that wait here and why.
  const auto json = rec().recording_state_json();
  EXPECT_FALSE(json["is_recording"]);
  EXPECT_FALSE(json["is_paused"]);
  EXPECT_TRUE(json["finalization_failed"]);
  EXPECT_EQ(json["delivery_stall"], "offline");
  EXPECT_GT(json["waiting_seconds"].get<double>(), 0.5);
  EXPECT_EQ(tray_refreshes_.load(), tray_before + 1);  // the tray offers Finalize again
  // A new start would drop the audio that waits: refused until it is finalized or discarded.
  EXPECT_EQ(text_of(rec().start_recording(handle())),
            "Recording error: The last recording is not delivered yet: finalize or discard it "
            "first");
  EXPECT_EQ(files_under(chunk_root() / id), 1u);

  backend_->clear_scripts();
  ASSERT_EQ(text_of(rec().stop_recording(handle())), "ok");
  EXPECT_TRUE(idle());
  EXPECT_GT(pcm_bytes(id), 16000u);
  EXPECT_EQ(files_under(chunk_root()), 0u);
}

// A quit during an outage ends a stop that would otherwise wait an hour, whether it waits
// between its rounds or for an upload that hangs: the stop reports that it did not finish, no
// finalize starts and the chunk stays on disk for the next start.
TEST_F(RecordingTest, QuitEndsAStopDuringAnOutageWithTheChunksKept) {
  struct Case {
    const char* name;
    ScriptedResponse outage;
    std::string stop_is_waiting;
  };
  const Case cases[] = {
      {"between rounds", ScriptedResponse::respond(503, "{}"),
       "Waiting 3600s before next finalization retry round"},
      {"in a hung upload", ScriptedResponse::hang(),
       "Waiting for audio pipeline to complete final chunk..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_controller([](rs::RecordingOptions& o) {
      o.pipeline_wait = 1h;
      o.round_pause = 1h;
    });
    ASSERT_EQ(text_of(rec().start_recording(handle())), "ok");
    const auto id = *state().transcription_id;
    play(1.0);
    backend_->set_override("/api/meetings/*/stream-chunk/", c.outage);
    auto stop = std::async(std::launch::async, [&] { return rec().stop_recording(handle()); });
    ASSERT_TRUE(eventually(
        [&] { return logged(c.stop_is_waiting) && !requests_ending("/stream-chunk/").empty(); }));

    const std::string kept = rec().keep_on_disk_for_quit(handle(), 20s);
    // The stop has ended (it returns right after the quit saw it end), not an hour later.
    ASSERT_EQ(stop.wait_for(10s), std::future_status::ready);
    const auto stopped = stop.get();
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().message(),
              "Stopped by the quit: the audio stays on disk for the next start");
    EXPECT_EQ(kept.rfind("1 chunk(s), ", 0), 0u) << kept;
    EXPECT_EQ(files_under(chunk_root() / id), 1u);
    EXPECT_EQ(pcm_bytes(id), 0u);
    EXPECT_EQ(requests_ending("/process-audio/").size(), 0u);
    EXPECT_EQ(count_event("recording-finalized"), 0);
    for (const auto& st : streams()) EXPECT_TRUE(st->closed());

    backend_->clear_scripts();
    backend_->release_hangs();
    ASSERT_EQ(text_of(rec().force_reset_recording_state(handle())), "ok");
    fs::remove_all(chunk_root());
  }
}

// A recording whose stop failed can be given up: the discard deletes its meeting and its audio.
TEST_F(RecordingTest, ARecordingWaitingForFinalizeCanBeDiscarded) {
  ASSERT_EQ(text_of(rec().start_recording(handle())), "ok");
  const auto id = *state().transcription_id;
  play(0.5);
  backend_->set_override("/api/meetings/*/stream-chunk/", ScriptedResponse::respond(503, "{}"));
  ASSERT_FALSE(rec().stop_recording(handle()).ok());
  ASSERT_TRUE(state().finalization_failed);
  ASSERT_FALSE(state().is_recording);
  backend_->clear_scripts();
  ASSERT_EQ(text_of(rec().discard_recording(handle())), "ok");
  EXPECT_TRUE(idle());
  EXPECT_FALSE(backend_->meeting(id));
  EXPECT_EQ(files_under(chunk_root()), 0u);
}

// A quit on a full disk: the audio held in memory only is lost, and no line says it stays on
// disk.
TEST_F(RecordingTest, AQuitOnAFullDiskSaysTheAudioInMemoryIsLost) {
  make_controller([](rs::RecordingOptions& o) { o.round_pause = 1h; });
  ASSERT_EQ(text_of(rec().start_recording(handle())), "ok");
  play(1.0);
  backend_->set_override("/api/meetings/*/stream-chunk/", ScriptedResponse::respond(503, "{}"));
  // No write of this process goes through from here.
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &previous);
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  const rlimit full{1, limit.rlim_max};
  setrlimit(RLIMIT_FSIZE, &full);
  auto stop = std::async(std::launch::async, [&] { return rec().stop_recording(handle()); });
  const bool waiting =
      eventually([&] { return logged("Waiting 3600s before next finalization retry round"); });
  const std::string kept = rec().keep_on_disk_for_quit(handle(), 20s);
  const bool ended = stop.wait_for(10s) == std::future_status::ready;
  setrlimit(RLIMIT_FSIZE, &limit);
  sigaction(SIGXFSZ, &previous, nullptr);
  ASSERT_TRUE(waiting) << log_text();
  ASSERT_TRUE(ended);
  const auto stopped = stop.get();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(),
            "Stopped by the quit: 1 audio chunk(s) held in memory only (they could not be "
            "written) are lost; none is on disk");
  EXPECT_EQ(kept, "0 chunk(s), 0.0 s of audio (1 chunk(s) held only in memory are lost)");
  EXPECT_FALSE(logged("the audio stays on disk")) << log_text();
  EXPECT_TRUE(rec().recording_state_json()["disk_write_failed"]);
  backend_->clear_scripts();
}

TEST_F(RecordingTest, StopWithoutSessionOpensOneForWaitingAudio) {
  backend_->set_override("/api/meetings/start-stream/", ScriptedResponse::respond(500, "{}"));
  ASSERT_EQ(text_of(rec().start_recording(handle())), "ok");
  EXPECT_FALSE(state().transcription_id);
  play(1.0);
  // The sender's session retries fail too: the chunk waits in the recording's pending store.
  const auto failed = rec().stop_recording(handle());
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().to_string().find("Unable to open a transcription session"),
            std::string::npos);
  EXPECT_TRUE(state().finalization_failed);
  EXPECT_EQ(files_under(pending_root()), 1u);

  backend_->clear_scripts();
  ASSERT_EQ(text_of(rec().stop_recording(handle())), "ok");
  EXPECT_TRUE(idle());
  const auto meetings = backend_->meetings();
  ASSERT_EQ(meetings.size(), 1u);
  EXPECT_TRUE(meetings[0].processed);
  EXPECT_GT(meetings[0].pcm_bytes, 16000u);
  EXPECT_EQ(files_under(handle().paths().data), 0u);
  EXPECT_FALSE(fs::exists(chunk_root() / meetings[0].transcription_id));
}

// A discard of a recording whose session never opened sends nothing, even when the back end
// is reachable again by then: no session is opened for what the discard drains.
TEST_F(RecordingTest, DiscardWithoutSessionSendsNothing) {
  backend_->set_override("/api/meetings/start-stream/", ScriptedResponse::respond(500, "{}"));
  ASSERT_EQ(text_of(rec().start_recording(handle())), "ok");
  ASSERT_FALSE(state().transcription_id);
  play(31.0);
  ASSERT_TRUE(eventually([&] { return files_under(pending_root()) == 1; }));
  backend_->clear_scripts();
  ASSERT_EQ(text_of(rec().discard_recording(handle())), "ok");
  EXPECT_TRUE(idle());
  EXPECT_TRUE(backend_->meetings().empty());
  EXPECT_TRUE(requests_ending("/stream-chunk/").empty());
  EXPECT_EQ(files_under(handle().paths().data), 0u);
}

// A recording whose session never opened, killed: what a crash leaves (the chunk cut at 30 s
// and the journal since) waits through a start-up whose back end still refuses sessions, and
// the next one opens a session for it, delivers it all and finalizes once. A discard of such a
// recording removes its store.
TEST_F(RecordingTest, RecordingWithoutSessionSurvivesACrash) {
  backend_->set_override("/api/meetings/start-stream/", ScriptedResponse::respond(500, "{}"));
  ASSERT_EQ(text_of(rec().start_recording(handle())), "ok");
  ASSERT_FALSE(state().transcription_id);
  play(34.0);
  // The cut chunk is on disk before any session exists.
  ASSERT_TRUE(eventually([&] { return files_under(pending_root()) == 1; }));
  EXPECT_TRUE(backend_->meetings().empty());
  const fs::path pending = state().chunk_store->dir();
  EXPECT_EQ(pending.parent_path(), pending_root());
  // The journal catches up with the 4 s recorded since the cut (less what the converters hold).
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    const auto size = fs::file_size(pending / "streaming.journal", ec);
    return !ec && size >= 20 + 4 * 62'000u;
  }));
  // A start-up meanwhile leaves the running recording's store alone.
  const std::size_t sessions_asked = requests_ending("/start-stream/").size();
  EXPECT_EQ(backlog().deliver(handle()), 0u);
  EXPECT_EQ(requests_ending("/start-stream/").size(), sessions_asked);

  // The kill: what is on disk now is all that is left.
  const TempDir crash;
  fs::copy(pending_root(), crash.path() / "left", fs::copy_options::recursive);
  ASSERT_EQ(text_of(rec().discard_recording(handle())), "ok");
  EXPECT_TRUE(idle());
  EXPECT_FALSE(fs::exists(pending));
  fs::copy(crash.path() / "left", pending_root(), fs::copy_options::recursive);

  EXPECT_EQ(backlog().deliver(handle()), 0u);  // still no session: nothing is lost
  EXPECT_EQ(files_under(pending_root()), 2u);  // the journal is a chunk file now
  EXPECT_TRUE(backend_->meetings().empty());

  backend_->clear_scripts();
  EXPECT_EQ(backlog().deliver(handle()), 2u);
  auto meetings = backend_->meetings();
  ASSERT_EQ(meetings.size(), 1u);
  EXPECT_TRUE(meetings[0].processed);
  EXPECT_EQ(meetings[0].finalize_requests, 1);
  EXPECT_EQ(meetings[0].repeated_chunks, 0);
  const double seconds = static_cast<double>(meetings[0].pcm_bytes) / (2 * 16000);
  EXPECT_GT(seconds, 33.5);
  EXPECT_LE(seconds, 34.0);
  EXPECT_EQ(files_under(handle().paths().data), 0u);
  EXPECT_FALSE(fs::exists(pending));
  // A later start-up finalizes nothing again.
  EXPECT_EQ(backlog().deliver(handle()), 0u);
  EXPECT_EQ(backend_->meeting(meetings[0].transcription_id)->finalize_requests, 1);
}

TEST_F(RecordingTest, StopWithoutSessionOrAudioCleansUp) {
  backend_->set_override("/api/meetings/start-stream/", ScriptedResponse::respond(500, "{}"));
  ASSERT_EQ(text_of(rec().start_recording(handle())), "ok");
  ASSERT_EQ(text_of(rec().stop_recording(handle())), "ok");
  EXPECT_TRUE(logged("No transcription ID found, cleaning up state anyway"));
  EXPECT_TRUE(idle());
  EXPECT_EQ(tray_refreshes_.load(), 2);  // the tray offers no finalize for it any more
}

TEST_F(RecordingTest, DiscardOutcomes) {
  struct Case {
    int status;  // the DELETE's answer (0: the back end's own)
    bool ok;     // the discard's result
    bool event;  // "recording-discarded" sent
    bool stays;  // the recording goes on with discard_failed
  };
  const std::vector<Case> cases = {
      {0, true, true, false},                                 // deleted
      {404, true, true, false},                               // already gone
      {410, true, true, false},  {422, false, false, false},  // refused for good: ended locally
      {500, false, false, true},                              // may pass: kept for a retry
      {401, false, false, true}, {429, false, false, true},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(text_of(rec().start_recording(handle())), "ok") << c.status;
    const int events_before = count_event("recording-discarded");
    if (c.status) backend_->script("/api/meetings/*/", ScriptedResponse::respond(c.status, "{}"));
    const auto result = rec().discard_recording(handle());
    EXPECT_EQ(result.ok(), c.ok) << c.status << " " << text_of(result);
    EXPECT_EQ(count_event("recording-discarded") - events_before, c.event ? 1 : 0) << c.status;
    EXPECT_EQ(state().discard_failed, c.stays) << c.status;
    EXPECT_EQ(state().is_recording, c.stays) << c.status;
    if (c.stays) {
      ASSERT_EQ(text_of(rec().discard_recording(handle())), "ok") << c.status;
      EXPECT_TRUE(logged("Retrying previously failed discard"));
    }
    EXPECT_TRUE(idle()) << c.status;
    EXPECT_EQ(files_under(chunk_root()), 0u);
  }
}

TEST_F(RecordingTest, DiscardWithoutSessionSendsNoEvent) {
  backend_->set_override("/api/meetings/start-stream/", ScriptedResponse::respond(500, "{}"));
  ASSERT_EQ(text_of(rec().start_recording(handle())), "ok");
  ASSERT_EQ(text_of(rec().discard_recording(handle())), "ok");
  EXPECT_EQ(count_event("recording-discarded"), 0);
  EXPECT_TRUE(idle());
  EXPECT_EQ(tray_refreshes_.load(), 2);  // the tray offers no finalize for it any more
}

TEST_F(RecordingTest, FailedStartsRollBack) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no microphone", [&] { host_->set_default_input(std::nullopt); },
       "Audio device error: Microphone not available: No default input device found"},
      {"no output",
       [&] {
         host_->set_default_input("Desk Mic");
         host_->set_default_output(std::nullopt);
       },
       "Audio device error: System audio not available: No default output device found"},
      // Both streams open at once: the one that did open is closed again.
      {"a microphone that cannot be opened",
       [&] {
         host_->set_default_output("Speakers");
         auto mic = platform::FakeDeviceScript::input("Desk Mic");
         mic.ranges = std::vector<platform::ConfigRange>{};
         host_->set_devices({mic, platform::FakeDeviceScript::output("Speakers")});
       },
       "Audio device error: Failed to access microphone: No supported input configurations "
       "available for device: Desk Mic"},
  };
  for (const auto& c : cases) {
    c.arrange();
    EXPECT_EQ(text_of(rec().start_recording(handle())), c.error) << c.name;
    // No phantom recording, no held microphone, no sleep lock: the next start is not refused.
    EXPECT_TRUE(idle()) << c.name;
    for (const auto& s : streams()) EXPECT_TRUE(s->closed()) << c.name;
  }
  host_->set_devices({platform::FakeDeviceScript::input("Desk Mic"),
                      platform::FakeDeviceScript::output("Speakers")});
  ASSERT_EQ(text_of(rec().start_recording(handle())), "ok");
  ASSERT_EQ(text_of(rec().discard_recording(handle())), "ok");
}

TEST_F(RecordingTest, FailedStoreEndsTheStartBeforeAnyMeeting) {
  // The data directory cannot hold the recording's store: the start fails before it asks for
  // a meeting.
  fs::create_directories(handle().paths().data);
  std::ofstream(handle().paths().data / "pending_chunks") << "not a directory";
  const auto result = rec().start_recording(handle());
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().to_string().find("Internal error: chunk_store init failed: "),
            std::string::npos);
  EXPECT_TRUE(idle());
  for (const auto& st : streams()) EXPECT_TRUE(st->closed());
  EXPECT_TRUE(requests_ending("/start-stream/").empty());
  EXPECT_TRUE(backend_->meetings().empty());
}

// A session request that never answers costs no audio: the recording runs into its own store
// from the first second. Killed while the request still hangs, the next start-up opens a
// meeting for it and delivers it all, finalized once.
TEST_F(RecordingTest, HangingSessionRequestCostsNoAudio) {
  backend_->set_override("/api/meetings/start-stream/", ScriptedResponse::held());
  auto start = std::async(std::launch::async, [&] { return rec().start_recording(handle()); });
  ASSERT_TRUE(eventually([&] { return !requests_ending("/start-stream/").empty(); }));
  play(34.0);
  ASSERT_TRUE(eventually([&] { return files_under(pending_root()) == 1; }));
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    const auto size = fs::file_size(state().chunk_store->dir() / "streaming.journal", ec);
    return !ec && size >= 24 + 4 * 62'000u;
  }));
  EXPECT_FALSE(state().transcription_id);

  // The kill: what is on disk now is all that is left.
  const TempDir crash;
  fs::copy(pending_root(), crash.path() / "left", fs::copy_options::recursive);
  ASSERT_EQ(text_of(rec().discard_recording(handle())), "ok");
  backend_->clear_scripts();
  backend_->release_hangs();
  // Overtaken, unless every attempt of the session had timed out before the discard.
  const std::string started = text_of(start.get());
  EXPECT_TRUE(started == "ok" ||
              started == "Recording error: Recording was stopped while it was starting")
      << started;
  EXPECT_TRUE(idle());
  fs::copy(crash.path() / "left", pending_root(), fs::copy_options::recursive);

  EXPECT_EQ(backlog().deliver(handle()), 2u);
  std::vector<dev_backend::MeetingInfo> processed;
  for (const auto& m : backend_->meetings()) {
    if (m.processed) processed.push_back(m);
  }
  ASSERT_EQ(processed.size(), 1u);
  EXPECT_EQ(processed[0].finalize_requests, 1);
  EXPECT_EQ(processed[0].repeated_chunks, 0);
  const double seconds = static_cast<double>(processed[0].pcm_bytes) / (2 * 16000);
  EXPECT_GT(seconds, 33.5);
  EXPECT_LE(seconds, 34.0);
  EXPECT_EQ(files_under(handle().paths().data), 0u);
}

// A stop while the start still waits for its session takes the session over: the audio
// recorded meanwhile reaches the meeting the start gets, finalized once.
TEST_F(RecordingTest, StopDuringAHangingSessionRequestDeliversToItsMeeting) {
  backend_->set_override("/api/meetings/start-stream/", ScriptedResponse::held());
  auto start = std::async(std::launch::async, [&] { return rec().start_recording(handle()); });
  ASSERT_TRUE(eventually([&] { return !requests_ending("/start-stream/").empty(); }));
  play(2.0);
  auto stop = std::async(std::launch::async, [&] { return rec().stop_recording(handle()); });
  ASSERT_TRUE(eventually([&] { return rec().recording_state_json()["failed_chunks_count"] == 1; }));
  backend_->clear_scripts();
  backend_->release_hangs();
  EXPECT_EQ(text_of(start.get()), "ok");
  EXPECT_EQ(text_of(stop.get()), "ok");
  EXPECT_TRUE(idle());
  const auto meetings = backend_->meetings();
  ASSERT_EQ(meetings.size(), 1u);
  EXPECT_TRUE(meetings[0].processed);
  EXPECT_EQ(meetings[0].finalize_requests, 1);
  EXPECT_GT(meetings[0].pcm_bytes, 2 * 16000u);
  EXPECT_EQ(files_under(handle().paths().data), 0u);
}

// Stop, discard or reset while the start waits for the meeting session: the start undoes what it
// opened and answers an error; nothing of it stays behind.
TEST_F(RecordingTest, StartOvertakenDuringTheSessionRequest) {
  const std::vector<std::string> roads = {"stop", "discard", "reset"};
  for (const auto& road : roads) {
    // The session is answered (and its meeting opened) only once the stop, discard or reset
    // has returned, however long that takes.
    backend_->script("/api/meetings/start-stream/", ScriptedResponse::held());
    auto start = std::async(std::launch::async, [&] { return rec().start_recording(handle()); });
    ASSERT_TRUE(eventually([&] { return !requests_ending("/start-stream/").empty(); })) << road;
    auto overtake = std::async(std::launch::async, [&] {
      if (road == "stop") return rec().stop_recording(handle());
      if (road == "discard") return rec().discard_recording(handle());
      return rec().force_reset_recording_state(handle());
    });
    EXPECT_TRUE(eventually([&] { return overtake.wait_for(0s) == std::future_status::ready; }, 60s))
        << road;
    backend_->release_hangs();
    EXPECT_EQ(text_of(overtake.get()), "ok") << road;
    EXPECT_EQ(text_of(start.get()), "Recording error: Recording was stopped while it was starting")
        << road;
    EXPECT_TRUE(idle()) << road;
    for (const auto& s : streams()) EXPECT_TRUE(s->closed()) << road;
    ASSERT_EQ(backend_->meetings().size(), 0u) << road;  // the meeting it opened is deleted
    backend_->clear_requests();
  }
  // Afterwards a start works normally.
  ASSERT_EQ(text_of(rec().start_recording(handle())), "ok");
  ASSERT_EQ(text_of(rec().stop_recording(handle())), "ok");
}

// The other window of a start: while the devices are being opened.
TEST_F(RecordingTest, StartOvertakenWhileOpeningDevices) {
  std::atomic<bool> stopped{false};
  make_controller([&](rs::RecordingOptions& o) {
    o.audio_host = [this, &stopped]() -> std::shared_ptr<platform::AudioHost> {
      // A stop arrives while the start asks for its host.
      EXPECT_EQ(text_of(rec().stop_recording(handle())), "ok");
      stopped = true;
      return host_;
    };
  });
  EXPECT_EQ(text_of(rec().start_recording(handle())),
            "Recording error: Recording was stopped while it was starting");
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(idle());
  for (const auto& s : streams()) EXPECT_TRUE(s->closed());
  EXPECT_TRUE(requests_ending("/start-stream/").empty());
}

TEST_F(RecordingTest, TwoStopsAtOnceOneProceeds) {
  ASSERT_EQ(text_of(rec().start_recording(handle())), "ok");
  play(0.5);
  backend_->script("/api/meetings/*/process-audio/", ScriptedResponse::pass(300ms));
  auto first =
      std::async(std::launch::async, [&] { return text_of(rec().stop_recording(handle())); });
  auto second =
      std::async(std::launch::async, [&] { return text_of(rec().stop_recording(handle())); });
  auto discard =
      std::async(std::launch::async, [&] { return text_of(rec().discard_recording(handle())); });
  std::vector<std::string> results = {first.get(), second.get(), discard.get()};
  EXPECT_EQ(std::count(results.begin(), results.end(), "ok"), 1);
  for (const auto& r : results) {
    if (r != "ok") {
      EXPECT_TRUE(r == "Recording error: Finalization already in progress" ||
                  r == "Recording error: Discard already in progress" ||
                  r == "Recording error: No recording in progress")
          << r;
    }
  }
  EXPECT_TRUE(idle());
  EXPECT_LE(requests_ending("/process-audio/").size(), 1u);
}

TEST_F(RecordingTest, ResetDuringARecordingKeepsItsAudioOutOfTheNextMeeting) {
  ASSERT_EQ(text_of(rec().start_recording(handle())), "ok");
  const auto first = *state().transcription_id;
  play(0.5);
  EXPECT_EQ(text_of(rec().force_reset_recording_state(handle())), "ok");
  EXPECT_TRUE(idle());
  ASSERT_EQ(text_of(rec().start_recording(handle())), "ok");
  const auto second = *state().transcription_id;
  ASSERT_NE(first, second);
  play(0.2, 2000.0, 2000.0);
  ASSERT_EQ(text_of(rec().stop_recording(handle())), "ok");
  // The first meeting got its own audio; the second only its 0.2 s.
  EXPECT_GT(pcm_bytes(first), 8000u);
  EXPECT_LT(pcm_bytes(second), 2u * 16000 * 2 / 4);
  EXPECT_GT(pcm_bytes(second), 0u);
}

// A permission error clears the running flag mid-recording: the pipeline starts the capture
// teardown (a finalize) while the user stops too. Exactly one finalizes; the other is told so.
TEST_F(RecordingTest, CaptureTeardownAgainstAUserStop) {
  ASSERT_EQ(text_of(rec().start_recording(handle())), "ok");
  const auto id = *state().transcription_id;
  play(0.5);
  std::vector<std::string> resolved;
  std::mutex resolved_mutex;
  std::atomic<bool> raised{false};
  ASSERT_TRUE(
      handle().listen("capture-failure", [&](const nlohmann::json&) { raised = true; }).ok());
  ASSERT_TRUE(handle()
                  .listen("capture-failure-resolved",
                          [&](const nlohmann::json& payload) {
                            std::lock_guard lock(resolved_mutex);
                            resolved.push_back(payload.value("cleanup", ""));
                          })
                  .ok());
  for (const auto& st : streams()) {
    if (!st->loopback() && !st->closed())
      st->fail({platform::StreamErrorKind::access_denied, "Access denied"});
  }
  // The pipeline reports the loss and starts its teardown; the user's stop crosses it.
  ASSERT_TRUE(eventually([&] { return raised.load(); }));
  const std::string user = text_of(rec().stop_recording(handle()));
  EXPECT_TRUE(user == "ok" || user == "Recording error: Finalization already in progress" ||
              user == "Recording error: No recording in progress")
      << user;
  ASSERT_TRUE(eventually([&] { return idle(); }, 10s));
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(resolved_mutex);
        return !resolved.empty();
      },
      10s));
  EXPECT_EQ(requests_ending("/process-audio/").size(), 1u);
  EXPECT_TRUE(backend_->meeting(id)->processed);
  EXPECT_GT(pcm_bytes(id), 8000u);
  for (const auto& st : streams()) EXPECT_TRUE(st->closed());
}

// The sound system goes away mid-recording: while both streams are being reopened the state
// says the capture is interrupted (and the tray is refreshed), and once reopened streams
// deliver it says so no more; the recording itself runs on throughout.
TEST_F(RecordingTest, TheStateSaysWhileNoSourceIsCapturedAndWhenCaptureIsBack) {
  ASSERT_EQ(text_of(rec().start_recording(handle())), "ok");
  play(1.0);
  auto interrupted = [&] { return rec().recording_state_json()["capture_interrupted"] == true; };
  EXPECT_FALSE(interrupted());
  const int refreshes = tray_refreshes_.load();

  auto mic = platform::FakeDeviceScript::input("Desk Mic");
  auto output = platform::FakeDeviceScript::output("Speakers");
  mic.build_error = output.loopback_error = "Connection refused";
  host_->set_devices({mic, output});
  const int builds = host_->build_calls();
  for (const auto& st : streams()) st->fail({platform::StreamErrorKind::device_lost, "Gone"});
  ASSERT_TRUE(eventually(interrupted));
  EXPECT_TRUE(rec().recording_state_json()["is_recording"]);
  ASSERT_TRUE(eventually([&] { return tray_refreshes_.load() > refreshes; }));
  ASSERT_TRUE(eventually([&] { return host_->build_calls() >= builds + 2; }));  // reopens tried
  EXPECT_TRUE(interrupted());

  // The sound system is back: the next reopen of each source succeeds and delivers.
  const std::size_t built = streams().size();
  host_->set_devices({platform::FakeDeviceScript::input("Desk Mic"),
                      platform::FakeDeviceScript::output("Speakers")});
  ASSERT_TRUE(host_->wait_stream(built + 2, 20s));
  play(0.5);
  ASSERT_TRUE(eventually([&] { return !interrupted(); }));
  ASSERT_TRUE(eventually([&] { return tray_refreshes_.load() >= refreshes + 2; }));
  ASSERT_EQ(text_of(rec().stop_recording(handle())), "ok");
  EXPECT_TRUE(idle());
  EXPECT_EQ(count_event("recording-finalized"), 1);
}

TEST_F(RecordingTest, NotificationStartRefusedWhileRecording) {
  ASSERT_EQ(text_of(rec().start_recording(handle())), "ok");
  const auto refused = app_lib::start_recording_from_notification(handle());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(
      refused.error().to_string(),
      "Recording error: Failed to start recording: Recording error: Recording already in progress");
  EXPECT_EQ(count_event("recording-started-from-notification"), 0);
  ASSERT_EQ(text_of(rec().discard_recording(handle())), "ok");

  ASSERT_EQ(text_of(app_lib::start_recording_from_notification(handle())), "ok");
  EXPECT_TRUE(eventually([&] { return count_event("recording-started-from-notification") == 1; }));
  // The window services of this build answer; the tray is refreshed once more.
  const int before = tray_refreshes_.load();
  EXPECT_EQ(text_of(app_lib::after_recording_started(handle(), "notification")), "ok");
  EXPECT_EQ(tray_refreshes_.load(), before + 1);
  ASSERT_EQ(text_of(rec().stop_recording(handle())), "ok");
}

TEST_F(RecordingTest, AutoPauseDelayParsing) {
  const std::vector<std::pair<std::optional<std::string>, long long>> cases = {
      {std::nullopt, 120},
      {"45", 45},
      {" \t45 ", 45},
      {"+45", 45},
      {"-45", 120},
      {"0", 0},
      {"007", 7},
      {"", 120},
      {"   ", 120},
      {"+", 120},
      {"-", 120},
      {"++45", 120},
      {"45s", 120},
      {"4 5", 120},
      {"4_5", 120},
      {"4.5", 120},
      {"0x2d", 120},
      {"00000000000000000045", 45},
      {"18446744073709551616", 120},
      {"\xef\xbc\x94\xef\xbc\x95", 120},
      {"\xc2\xa0"
       "45\xe3\x80\x80",
       45},
      {"\xff", 120},
      // Overlong forms of "4" and of U+00A0 are not UTF-8: the value is not read as "45".
      {"\xc0\xb4"
       "5",
       120},
      {"\xe0\x82\xa0"
       "45",
       120},
  };
  for (const auto& [value, seconds] : cases) {
    EXPECT_EQ(rs::parse_auto_pause_secs(value).count(), seconds) << value.value_or("<unset>");
  }
  // The largest 64-bit count saturates instead of overflowing.
  EXPECT_GT(rs::parse_auto_pause_secs("18446744073709551615").count(), 0);
  EXPECT_EQ(rs::auto_pause_delay_text(std::chrono::seconds(0)), "0ns");
  EXPECT_EQ(rs::auto_pause_delay_text(std::chrono::seconds(120)), "120s");
}

TEST_F(RecordingTest, AutoPausePausesOnlyItsOwnRecording) {
  ::setenv("PELLIX_AUTO_PAUSE_SECS", "0", 1);
  ASSERT_EQ(text_of(rec().start_recording(handle())), "ok");
  const auto first = rec().generation();
  rs::run_auto_pause(*container_->app_state->recording_state, handle(), first);
  EXPECT_TRUE(rec().is_paused());
  EXPECT_TRUE(eventually([&] { return count_event("show-auto-pause-reminder") == 1; }));
  ASSERT_EQ(text_of(rec().stop_recording(handle())), "ok");

  // Armed for the first recording: a later one is left alone.
  ASSERT_EQ(text_of(rec().start_recording(handle())), "ok");
  rs::run_auto_pause(*container_->app_state->recording_state, handle(), first);
  EXPECT_FALSE(rec().is_paused());
  EXPECT_TRUE(logged("🛈 [AUTO-PAUSE] Nothing to pause (is_recording=false, is_paused=false)"));

  // A stop cancels an armed pause; a huge delay waits without overflowing.
  ::setenv("PELLIX_AUTO_PAUSE_SECS", "18446744073709551615", 1);
  rec().auto_pauses().arm(handle());
  ASSERT_EQ(text_of(rec().stop_recording(handle())), "ok");
  ::unsetenv("PELLIX_AUTO_PAUSE_SECS");
  EXPECT_EQ(count_event("show-auto-pause-reminder"), 1);
}

TEST_F(RecordingTest, ReadAudioFileStaysInsideTheDataDirectory) {
  const fs::path data = handle().paths().data;
  fs::create_directories(data / "audio");
  std::ofstream(data / "audio" / "a.wav", std::ios::binary) << "RIF";
  std::ofstream(data / "audio" / "empty.wav", std::ios::binary);
  std::ofstream(dir_.path() / "secret.txt") << "secret";
  fs::create_symlink(dir_.path() / "secret.txt", data / "audio" / "link.wav");
  auto read = [&](const fs::path& p) { return rec().read_audio_file(handle(), p.string()); };

  auto ok = read(data / "audio" / "a.wav");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(nlohmann::json(ok.value()).dump(), "[82,73,70]");
  EXPECT_EQ(nlohmann::json(read(data / "audio" / "empty.wav").value()).dump(), "[]");

  const std::vector<std::pair<fs::path, std::string>> refused = {
      {dir_.path() / "secret.txt",
       "Failed to read audio file: the file is outside the application's data directory"},
      {data / "audio" / "link.wav",
       "Failed to read audio file: the file is outside the application's data directory"},
      {data / "audio" / ".." / ".." / ".." / "secret.txt",
       "Failed to read audio file: the file is outside the application's data directory"},
      {data / "audio", "Failed to read audio file: not a regular file"},
      {data / "missing.wav", "Failed to read audio file: No such file or directory"},
      {"", "Failed to read audio file: Invalid argument"},
  };
  for (const auto& [path, error] : refused) {
    auto r = read(path);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error(), error) << path;
  }
  make_controller([](rs::RecordingOptions& o) { o.read_audio_file_cap = 2; });
  EXPECT_EQ(read(data / "audio" / "a.wav").error(),
            "Failed to read audio file: the file is larger than 2 bytes");
}

}  // namespace
}  // namespace recording_test
