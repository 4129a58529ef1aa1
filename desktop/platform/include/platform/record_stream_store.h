// RecordStreamConsentStore: the microphone consent store built from the sound server's record
// streams (PulseAudio source-outputs, also served by PipeWire's pulse server).
//
// Each pass (open_root) asks the feed for the record streams now open, skips streams on a
// monitor source (loopback of an output, not the microphone) and streams without a process id,
// and finds each stream's owning process on this machine. The process id a stream reports is
// the client's own word: a program in a sandbox (Flatpak, a browser's zygote) reports its id
// inside its pid namespace, which names an unrelated process here. So the id is taken for a
// process only when that process is checked to be the stream's: either the process with that
// id here, or a process in a child pid namespace whose innermost id it is (the "NSpid:" line of
// /proc/PID/status), and of those exactly one must match the stream's identity: its Flatpak
// application id when the server names one (/proc/PID/root/.flatpak-info, else the
// "app-flatpak-ID-N.scope" control group), otherwise its executable's name
// (application.process.binary against /proc/PID/exe, /proc/PID/comm and argv[0]). A stream's
// owner is found once and kept for the stream's life, checked on each pass by the process's
// start time (/proc/PID/stat), so that a reused id is never credited. A stream whose process is
// not found (gone, not visible here, or several match) keeps no process: it is named from its
// own properties alone, with process id 0.
//
// Each stream's owner is named:
//   - a Flatpak or Snap application (the found process's application id or Snap control group,
//     else the server's application id) that is one of the known applications
//     (`packaged_key_segment`): a key below "NonPackaged" named "flatpak#ID#SEGMENT" or
//     "snap#NAME#SEGMENT", SEGMENT being the known application's name ("zoom.exe");
//   - any other Flatpak or Snap application: a packaged key at the root, named by its
//     application id ("org.example.App") or "snap.NAME";
//   - any other program: a key below "NonPackaged" named by its executable's path (the found
//     process's /proc/PID/exe, else the stream's application.process.binary) with "#" for "/",
//     the last segment mapped to the known applications' names (`executable_key_segment`).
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

// The key segment for an executable's base name: the known application's Windows-style name
// for the names these applications run under on Linux (chromium -> chrome.exe, obs ->
// obs64.exe, skypeforlinux -> skype.exe, CiscoCollabHost -> webexmta.exe, ...; the table is
// base/meeting_apps.h), else the base name + ".exe".
std::string executable_key_segment(const std::string& base_name);

// The known application's Windows-style name ("zoom.exe") for a Flatpak application id
// ("us.zoom.Zoom") or a Snap name written "snap.NAME" ("snap.zoom-client") of
// base/meeting_apps.h; nothing for any other.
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
  // entry per owner (its process and its key's last segment): the process's id on this machine
  // (0 when none was found), the last segment of its key as its name, its executable's path.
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

  // A process of this machine found to own a stream.
  struct HostProcess {
    std::uint32_t pid = 0;
    std::optional<std::uint64_t> start_time;  // field 22 of /proc/PID/stat
    std::optional<std::string> executable;    // /proc/PID/exe
    std::optional<std::string> packaged;      // Flatpak application id or "snap.NAME"
  };
  // What a stream was found to be owned by, kept while the stream lasts.
  struct Resolved {
    std::uint32_t claimed_pid = 0;
    std::optional<std::string> binary;
    std::optional<std::string> app_id;
    std::optional<HostProcess> process;
  };

  std::optional<HostProcess> find_process(const RecordStream& stream) const;
  std::optional<HostProcess> process_of(const RecordStream& stream) REQUIRES(mutex_);
  std::optional<Owner> owner_of(const RecordStream& stream,
                                const std::optional<HostProcess>& process) const;
  std::uint64_t next_stamp() REQUIRES(mutex_);

  mutable base::Mutex mutex_;
  std::unique_ptr<RecordStreamFeed> feed_ GUARDED_BY(mutex_);
  std::vector<ProcessEntry> owners_ GUARDED_BY(mutex_);
  const std::shared_ptr<const base::Clock> clock_;
  const std::string proc_root_;
  std::vector<std::string> order_ GUARDED_BY(mutex_);  // keys, first seen first
  std::map<std::string, History> history_ GUARDED_BY(mutex_);
  std::map<std::uint32_t, Resolved> resolved_ GUARDED_BY(mutex_);  // by stream index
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
