// The PulseAudio implementation of AudioHost (libpulse with a threaded main loop; it works on
// PipeWire's pulse server too).
//
// Inputs are the sources that are not monitors; outputs are the sinks, and the loopback of an
// output is its sink's monitor source. A device's name is its description, its id the source's
// name (unique, where descriptions may repeat); the defaults come from the server's
// information. Once connected, the host subscribes to the server's news of the server, sinks
// and sources: a server change (a new default) or a sink or source added or removed counts in
// default_device_changes; while the connection is down it reports none. Each event of the
// server also has the host fetch its defaults and devices anew (on the loop thread); the news
// counts once that copy is in, and the defaults and devices are answered from it without a
// request to the server for as long as no later event has made it stale. A device reports one
// configuration range, its sample spec as F32 at its own rate (the server converts). Streams ask
// for 100 ms fragments at the stream's rate (adjusted latency) and may not be moved by the server.
// A stream on the monitor of an abstract sink (a null sink) found rendered more than a fragment
// ahead of its latency when the stream connects has that sink suspended and resumed at its
// uncork, so that its first audio comes at once (logged).
// A stream error's kind comes from the context's error number: a removed device (killed, no such
// entity) is device_lost, with "The requested device is no longer available (...)"; a refusal is
// access_denied ("Access denied"); busy and "Not supported" have their kinds; anything else is
// other, with the server's error text. The server's packets are re-cut into buffers of exactly 100
// ms; the part-filled buffer is delivered at pause and at close, from the caller's thread under the
// loop lock (so never at the same time as another callback).
//
// With a ThreadPriority, the loop thread (where every callback runs, the data callbacks
// included) asks for the audio threads' priority when the host is made.
//
// The host connects on first use and again after the connection was lost. Every wait on the
// server is bounded by `timeout`: a hung server fails the call instead of freezing its caller.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/audio_host.h"
#include "platform/thread_priority.h"

namespace platform {

struct PulseHostOptions {
  std::string application_name = "Pellix";
  // The server to connect to; empty: the environment's (PULSE_SERVER) or the default.
  std::string server;
  std::chrono::milliseconds timeout{2000};
  // Asked for the loop thread's priority at the start, and for each raise_audio_thread; none:
  // every thread runs at normal priority.
  std::shared_ptr<ThreadPriority> thread_priority = nullptr;
};

std::shared_ptr<AudioHost> make_pulse_audio_host(PulseHostOptions options = {});

}  // namespace platform
