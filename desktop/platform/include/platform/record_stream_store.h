// RecordStreamConsentStore: the microphone consent store built from the sound server's record
// streams (PulseAudio source-outputs, also served by PipeWire's pulse server).
//
// Each pass (open_root) asks the feed for the record streams now open, skips streams on a
// monitor source (loopback of an output, not the microphone) and streams without a process id,
// and names each stream's owner:
//   - a Flatpak or Snap application (its application id from the server, else from the
//     process's control groups) that is one of the known applications
//     (`packaged_key_segment`): a key below "NonPackaged" named "flatpak#ID#SEGMENT" or
//     "snap#NAME#SEGMENT", SEGMENT being the known application's name ("zoom.exe");
//   - any other Flatpak or Snap application: a packaged key at the root, named by its
//     application id ("org.example.App") or "snap.NAME";
//   - any other program: a key below "NonPackaged" named by its executable's path (from
//     /proc/PID/exe, else the stream's application.process.binary) with "#" for "/", the last
//     segment mapped to the known applications' names (`executable_key_segment`).
// The owners of the pass's streams are kept as a process table (`stream_owners`), each named
// by the last segment of its key, so that a detector matches them to their keys exactly;
// `StreamOwnerLister` hands that table to the detector in place of a listing of all of /proc.
// It keeps a history per key the way the registry keeps past users: "LastUsedTimeStart" is
// stamped when the key's first uncorked stream appears, "LastUsedTimeStop" when its last one
// goes or corks. Stamps are 100 ns ticks since 1601 from the clock, strictly increasing. Keys
// stay listed after their streams end, in the order they were first seen.
//
// A feed failure (no sound server, the time-out) fails open_root with the feed's text and leaves
// the history as it was.
// Thread-safety: open_root may be called from several threads; passes are serialised.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/thread_annotations.h"
#include "platform/consent_store.h"
#include "platform/process_lister.h"

namespace platform {

// One record stream as the sound server reports it.
struct RecordStream {
  std::uint32_t index = 0;
  std::optional<std::uint32_t> pid;   // application.process.id
  std::optional<std::string> binary;  // application.process.binary
  bool on_monitor_source = false;
  bool corked = false;
  std::optional<std::string>
      app_id;  // a Flatpak's application id (its client's pipewire.access.portal.app_id)
};

class RecordStreamFeed {
 public:
  virtual ~RecordStreamFeed() = default;
  // The record streams open now. Error: why the server could not be asked.
  virtual base::Result<std::vector<RecordStream>, std::string> record_streams() = 0;
};

// The PulseAudio client: one connection kept between calls and made again after a failure;
// every call is bounded by `timeout` (connecting included). A stream's owner comes from its
// own properties, completed from its client's: under PipeWire's pulse server the client
// carries the process id that a native PipeWire recorder's stream lacks (the credentials'
// "pipewire.sec.pid", else its application.process.id) and a Flatpak's application id.
class PulseRecordStreamFeed final : public RecordStreamFeed {
 public:
  explicit PulseRecordStreamFeed(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(1500));
  ~PulseRecordStreamFeed() override;
  PulseRecordStreamFeed(const PulseRecordStreamFeed&) = delete;
  PulseRecordStreamFeed& operator=(const PulseRecordStreamFeed&) = delete;

  base::Result<std::vector<RecordStream>, std::string> record_streams() override;

 private:
  struct Connection;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<Connection> connection_;
};

// The key segment for an executable's base name: the known application's name for the names
// these applications run under on Linux (chromium -> chrome.exe, obs -> obs64.exe,
// skypeforlinux -> skype.exe, CiscoCollabHost -> webexmta.exe, ...), else the base name +
// ".exe".
std::string executable_key_segment(const std::string& base_name);

// The known application's name ("zoom.exe") for a Flatpak application id ("us.zoom.Zoom") or a
// Snap name written "snap.NAME" ("snap.zoom-client"); nothing for any other.
std::optional<std::string> packaged_key_segment(const std::string& packaged_name);

class RecordStreamConsentStore final : public ConsentStore {
 public:
  // `proc_root` is "/proc" except in tests.
  RecordStreamConsentStore(std::unique_ptr<RecordStreamFeed> feed,
                           std::shared_ptr<const base::Clock> clock,
                           std::string proc_root = "/proc");

  base::Result<std::unique_ptr<ConsentKey>, std::string> open_root() override;
  char path_separator() const override { return '/'; }

  // The owners of the streams of the last pass that reached the server, in stream order, one
  // entry per process: its pid, the last segment of its key as its name, its executable's path.
  std::vector<ProcessEntry> stream_owners() const;

 private:
  struct Owner {
    std::string key;  // the key's name
    bool packaged = false;
    std::string segment;  // the last segment of the key's name
  };
  struct History {
    bool packaged = false;
    bool active = false;
    std::optional<std::uint64_t> start;
    std::optional<std::uint64_t> stop;
  };

  std::optional<Owner> owner_of(const RecordStream& stream) const;
  std::uint64_t next_stamp() REQUIRES(mutex_);

  mutable base::Mutex mutex_;
  std::unique_ptr<RecordStreamFeed> feed_ GUARDED_BY(mutex_);
  std::vector<ProcessEntry> owners_ GUARDED_BY(mutex_);
  const std::shared_ptr<const base::Clock> clock_;
  const std::string proc_root_;
  std::vector<std::string> order_ GUARDED_BY(mutex_);  // keys, first seen first
  std::map<std::string, History> history_ GUARDED_BY(mutex_);
  std::uint64_t last_stamp_ GUARDED_BY(mutex_) = 0;
};

// The stream owners of a store as a process lister: list() answers the owners of the store's
// last pass (a detector lists after opening the store, so it sees the pass it is making).
class StreamOwnerLister final : public ProcessLister {
 public:
  explicit StreamOwnerLister(std::shared_ptr<const RecordStreamConsentStore> store)
      : store_(std::move(store)) {}
  std::vector<ProcessEntry> list() override { return store_->stream_owners(); }

 private:
  std::shared_ptr<const RecordStreamConsentStore> store_;
};

// The one store of the process over PulseAudio, the system clock and /proc; made on first use.
std::shared_ptr<RecordStreamConsentStore> default_record_stream_store();
std::shared_ptr<ConsentStore> default_consent_store();

}  // namespace platform
