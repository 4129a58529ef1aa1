// The record streams of the PulseAudio server, asked over one kept connection on a private,
// non-threaded main loop that runs only inside record_streams (so nothing else touches it).
//
// The connection subscribes to the changes of sources, record streams and clients. A call first
// takes the change notices that have arrived since the last one (without waiting); when there
// are none, the streams are what the last listing found and that answer is given again, so a
// steady meeting or a steady silence costs no listing at all. Any notice (a stream opened,
// closed, corked or moved, a source or client added, changed or gone) lists everything again.
#include <pulse/pulseaudio.h>

#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "platform/record_stream_store.h"

namespace platform {

struct PulseRecordStreamFeed::Connection {
  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  // Set by every change notice; the next call lists again.
  bool changed = true;
  // What the last listing found, given again while nothing changed.
  std::optional<std::vector<RecordStream>> last;

  Connection() {
    loop = pa_mainloop_new();
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "pellix microphone monitor");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "com.pellix.io.mic-monitor");
    context =
        pa_context_new_with_proplist(pa_mainloop_get_api(loop), "pellix microphone monitor", props);
    pa_proplist_free(props);
  }
  ~Connection() {
    if (context) {
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    if (loop) pa_mainloop_free(loop);
  }

  // Runs the loop until `done` or the deadline. False on the deadline.
  template <class Done>
  bool run_until(Done done, std::chrono::steady_clock::time_point deadline) {
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (pa_mainloop_prepare(
              loop, static_cast<int>(std::min<std::int64_t>(left.count(), 1'000'000))) < 0)
        return false;
      if (pa_mainloop_poll(loop) < 0) return false;
      if (pa_mainloop_dispatch(loop) < 0) return false;
    }
    return true;
  }

  // Dispatches what has arrived on the connection without waiting for more.
  bool take_arrived() {
    for (int i = 0; i < 64; ++i) {
      const int dispatched = pa_mainloop_iterate(loop, 0, nullptr);
      if (dispatched < 0) return false;
      if (dispatched == 0) break;
    }
    return pa_context_get_state(context) == PA_CONTEXT_READY;
  }

  std::string error_text() const {
    return context ? pa_strerror(pa_context_errno(context)) : "PulseAudio context not created";
  }

  static void on_change(pa_context*, pa_subscription_event_type_t, uint32_t, void* data) {
    static_cast<Connection*>(data)->changed = true;
  }
};

namespace {

// What a stream's client tells about its owner. Under PipeWire's pulse server a native
// PipeWire recorder (pw-record) carries no process id on the stream; its client does (its own
// and the one from the socket's credentials), and for a Flatpak the client carries the
// sandbox's application id.
struct ClientOwner {
  std::optional<std::uint32_t> credentials_pid;  // pipewire.sec.pid
  std::optional<std::uint32_t> pid;              // application.process.id
  std::optional<std::string> binary;             // application.process.binary
  std::optional<std::string> app_id;             // pipewire.access.portal.app_id
};

struct Query {
  bool sources_done = false;
  bool outputs_done = false;
  bool clients_done = false;
  bool failed = false;
  std::set<std::uint32_t> monitor_sources;
  std::vector<RecordStream> streams;
  std::vector<std::uint32_t> stream_sources;
  std::vector<std::uint32_t> stream_clients;
  std::map<std::uint32_t, ClientOwner> clients;
};

std::optional<std::uint32_t> parse_u32(const char* text) {
  if (!text) return std::nullopt;
  std::uint32_t v = 0;
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, v);
  if (ec != std::errc() || ptr != end || ptr == text) return std::nullopt;
  return v;
}

void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* q = static_cast<Query*>(data);
  if (eol < 0) q->failed = true;
  if (eol) {
    q->sources_done = true;
    return;
  }
  if (info->monitor_of_sink != PA_INVALID_INDEX) q->monitor_sources.insert(info->index);
}

std::optional<std::string> text_of(const pa_proplist* props, const char* key) {
  const char* text = pa_proplist_gets(props, key);
  if (!text || !*text) return std::nullopt;
  return std::string(text);
}

void on_client(pa_context*, const pa_client_info* info, int eol, void* data) {
  auto* q = static_cast<Query*>(data);
  if (eol < 0) q->failed = true;
  if (eol) {
    q->clients_done = true;
    return;
  }
  ClientOwner owner;
  owner.credentials_pid = parse_u32(pa_proplist_gets(info->proplist, "pipewire.sec.pid"));
  owner.pid = parse_u32(pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID));
  owner.binary = text_of(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
  owner.app_id = text_of(info->proplist, "pipewire.access.portal.app_id");
  q->clients.emplace(info->index, std::move(owner));
}

void on_output(pa_context*, const pa_source_output_info* info, int eol, void* data) {
  auto* q = static_cast<Query*>(data);
  if (eol < 0) q->failed = true;
  if (eol) {
    q->outputs_done = true;
    return;
  }
  RecordStream s;
  s.index = info->index;
  s.corked = info->corked != 0;
  s.pid = parse_u32(pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID));
  if (const char* binary = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY))
    s.binary = binary;
  q->streams.push_back(std::move(s));
  q->stream_sources.push_back(info->source);
  q->stream_clients.push_back(info->client);
}

}  // namespace

PulseRecordStreamFeed::PulseRecordStreamFeed(std::chrono::milliseconds timeout)
    : timeout_(timeout) {}
PulseRecordStreamFeed::~PulseRecordStreamFeed() = default;

base::Result<std::vector<RecordStream>, std::string> PulseRecordStreamFeed::record_streams() {
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  // A connection the server has dropped (seen once what arrived is taken) is made again.
  if (connection_ && (pa_context_get_state(connection_->context) != PA_CONTEXT_READY ||
                      !connection_->take_arrived()))
    connection_.reset();
  if (!connection_) {
    auto c = std::make_unique<Connection>();
    if (!c->loop || !c->context)
      return base::Err(std::string("PulseAudio client could not be created"));
    if (pa_context_connect(c->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return base::Err("PulseAudio: " + c->error_text());
    }
    auto settled = [&] {
      auto state = pa_context_get_state(c->context);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    };
    if (!c->run_until(settled, deadline))
      return base::Err(std::string("PulseAudio: timed out connecting"));
    if (pa_context_get_state(c->context) != PA_CONTEXT_READY)
      return base::Err("PulseAudio: " + c->error_text());
    pa_context_set_subscribe_callback(c->context, &Connection::on_change, c.get());
    struct Subscribed {
      bool done = false;
      bool ok = false;
    } subscribed;
    pa_operation* subscribe = pa_context_subscribe(
        c->context,
        static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE |
                                            PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
                                            PA_SUBSCRIPTION_MASK_CLIENT),
        [](pa_context*, int success, void* data) {
          auto* s = static_cast<Subscribed*>(data);
          s->done = true;
          s->ok = success != 0;
        },
        &subscribed);
    if (!subscribe) return base::Err("PulseAudio: " + c->error_text());
    const bool answered = c->run_until(
        [&] { return subscribed.done || pa_context_get_state(c->context) != PA_CONTEXT_READY; },
        deadline);
    if (!answered || !subscribed.done) pa_operation_cancel(subscribe);
    pa_operation_unref(subscribe);
    if (!answered) return base::Err(std::string("PulseAudio: timed out connecting"));
    if (!subscribed.ok) return base::Err("PulseAudio: " + c->error_text());
    connection_ = std::move(c);
  }
  if (!connection_->changed && connection_->last) return *connection_->last;
  // Notices that arrive while the listing runs make the next call list again.
  connection_->changed = false;

  Query q;
  pa_operation* sources = pa_context_get_source_info_list(connection_->context, on_source, &q);
  pa_operation* outputs =
      pa_context_get_source_output_info_list(connection_->context, on_output, &q);
  pa_operation* clients = pa_context_get_client_info_list(connection_->context, on_client, &q);
  const auto all_done = [&] { return q.sources_done && q.outputs_done && q.clients_done; };
  bool finished = sources && outputs && clients &&
                  connection_->run_until(
                      [&] {
                        return all_done() || q.failed ||
                               pa_context_get_state(connection_->context) != PA_CONTEXT_READY;
                      },
                      deadline);
  std::string error = finished ? std::string() : connection_->error_text();
  if (sources) {
    if (!finished) pa_operation_cancel(sources);
    pa_operation_unref(sources);
  }
  if (outputs) {
    if (!finished) pa_operation_cancel(outputs);
    pa_operation_unref(outputs);
  }
  if (clients) {
    if (!finished) pa_operation_cancel(clients);
    pa_operation_unref(clients);
  }
  if (!finished || q.failed || !all_done()) {
    connection_.reset();
    if (!sources || !outputs || !clients || q.failed) return base::Err("PulseAudio: " + error);
    return base::Err(std::string(finished ? "PulseAudio: connection lost"
                                          : "PulseAudio: timed out listing record streams"));
  }
  for (std::size_t i = 0; i < q.streams.size(); ++i) {
    RecordStream& stream = q.streams[i];
    stream.on_monitor_source = q.monitor_sources.count(q.stream_sources[i]) != 0;
    auto client = q.clients.find(q.stream_clients[i]);
    if (q.stream_clients[i] == PA_INVALID_INDEX || client == q.clients.end()) continue;
    const ClientOwner& owner = client->second;
    // The stream's own word first. PipeWire's pulse server puts its own pid into the
    // credentials of every PulseAudio-protocol client, so they name the owner only for a
    // native PipeWire client, whose stream carries no pid; there they are the kernel's word,
    // valid outside a sandbox, where the client's own pid is the one it has inside.
    if (!stream.pid) stream.pid = owner.credentials_pid ? owner.credentials_pid : owner.pid;
    if (!stream.binary) stream.binary = owner.binary;
    // Only the client's word: PipeWire sets it there from the sandbox, while a stream's
    // properties are whatever the program put on it.
    stream.app_id = owner.app_id;
  }
  connection_->last = q.streams;
  return std::move(q.streams);
}

}  // namespace platform
