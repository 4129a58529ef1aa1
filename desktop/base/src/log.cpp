/*
 * Sends log messages to a shared set of spdlog sinks through one cached logger per target, created
 * on first use. init, add_sink and shutdown change the sinks under the writer lock, and each then
 * calls rebuild_locked to drop the cached loggers and recompute the threshold. write and enabled
 * test that threshold under the reader lock. With no sinks the threshold is off and messages are
 * dropped.
 */
#include "base/log.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cctype>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <vector>

#include "base/thread_annotations.h"

namespace base::log {
namespace {

// `%n` is the logger's name, which is the target here; `%*` is the custom flag that UpperLevelFlag
// serves.
constexpr std::string_view kPattern = "[%Y-%m-%d][%H:%M:%S][%n][%*] %v";

// The level in capitals: TRACE, DEBUG, INFO, WARN, ERROR.
class UpperLevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace:
        name = "TRACE";
        break;
      case spdlog::level::debug:
        name = "DEBUG";
        break;
      case spdlog::level::info:
        name = "INFO";
        break;
      case spdlog::level::warn:
        name = "WARN";
        break;
      case spdlog::level::err:
        name = "ERROR";
        break;
      case spdlog::level::critical:
        name = "ERROR";
        break;
      default:
        name = "OFF";
        break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  // The flag holds no state, so a new one equals a copy.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<UpperLevelFlag>();
  }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // The flag has to be registered before set_pattern, which compiles the pattern and must already
  // know `*`.
  formatter->add_flag<UpperLevelFlag>('*').set_pattern(std::string(kPattern));
  return formatter;
}

spdlog::level::level_enum to_spd(Level level) {
  switch (level) {
    case Level::trace:
      return spdlog::level::trace;
    case Level::debug:
      return spdlog::level::debug;
    case Level::info:
      return spdlog::level::info;
    case Level::warn:
      return spdlog::level::warn;
    case Level::error:
      return spdlog::level::err;
  }
  return spdlog::level::info;
}

// A logger copies the sink list when it is built. After any change to `sinks`, rebuild_locked must
// run under the same writer lock, or cached loggers would go on writing to the old sinks.
struct Registry {
  SharedMutex mutex;
  std::vector<spdlog::sink_ptr> sinks GUARDED_BY(mutex);
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers GUARDED_BY(mutex);
  spdlog::level::level_enum threshold GUARDED_BY(mutex) = spdlog::level::off;

  void rebuild_locked() REQUIRES(mutex) {
    loggers.clear();
    threshold = spdlog::level::off;
    // The lowest sink level wins: sinks at info and debug give debug. `off` is the highest level,
    // so it is the right start for the minimum.
    for (auto& s : sinks) threshold = std::min(threshold, s->level());
  }
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

std::string_view pattern() { return kPattern; }

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the `< 0x20` test, which
    // would escape every non-ASCII UTF-8 character.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // The escape byte, for example, becomes the four characters `\x1b`.
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  return out;
}

Status<std::string> init(const Settings& settings) {
  std::vector<spdlog::sink_ptr> sinks;
  Status<std::string> result;
  if (settings.to_stdout) {
    sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  }
  if (settings.file) {
    std::error_code ec;
    std::filesystem::create_directories(settings.file->parent_path(), ec);
    auto size = std::filesystem::file_size(*settings.file, ec);
    // A file already over the limit is deleted here, not kept as the previous file. A missing file
    // sets `ec` and skips this.
    if (!ec && size > settings.max_file_size) std::filesystem::remove(*settings.file, ec);
    try {
      // Past the limit the file becomes the one previous file (its name with ".1" before the
      // extension, replacing an older one) and a new file begins.
      sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
          settings.file->string(), static_cast<std::size_t>(settings.max_file_size), 1, false));
    } catch (const std::exception& e) {
      // Not fatal: the error is returned at the end, and the stdout sink, if asked for, is still
      // installed.
      result =
          Err(std::string("cannot open log file ") + settings.file->string() + ": " + e.what());
    }
  }
  for (auto& s : sinks) {
    s->set_formatter(make_formatter());
    s->set_level(to_spd(settings.level));
  }
  auto& r = registry();
  WriterLock lock(r.mutex);
  // The old sinks are flushed before the registry lets go of them.
  for (auto& s : r.sinks) s->flush();
  r.sinks = std::move(sinks);
  r.rebuild_locked();
  return result;
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink, Level level) {
  sink->set_formatter(make_formatter());
  // The level must be set before rebuild_locked reads it for the threshold.
  sink->set_level(to_spd(level));
  auto& r = registry();
  WriterLock lock(r.mutex);
  r.sinks.push_back(std::move(sink));
  r.rebuild_locked();
}

void shutdown() {
  auto& r = registry();
  WriterLock lock(r.mutex);
  for (auto& s : r.sinks) s->flush();
  r.sinks.clear();
  r.rebuild_locked();
}

void flush() {
  auto& r = registry();
  ReaderLock lock(r.mutex);
  for (auto& s : r.sinks) s->flush();
}

bool enabled(Level level) {
  auto& r = registry();
  ReaderLock lock(r.mutex);
  return to_spd(level) >= r.threshold && r.threshold != spdlog::level::off;
}

// Filters and looks up the logger under the shared lock, and takes the exclusive lock only for a
// target not seen since the last rebuild.
void write(Level level, std::string_view target, std::string_view message) {
  auto& r = registry();
  std::shared_ptr<spdlog::logger> logger;
  {
    ReaderLock lock(r.mutex);
    if (r.threshold == spdlog::level::off || to_spd(level) < r.threshold) return;
    // The map's transparent comparator lets this find take the string_view without building a
    // string.
    if (auto it = r.loggers.find(target); it != r.loggers.end()) logger = it->second;
  }
  if (!logger) {
    WriterLock lock(r.mutex);
    // Another thread may have added the target between the two locks; try_emplace then keeps that
    // logger and `inserted` is false.
    auto [it, inserted] = r.loggers.try_emplace(std::string(target));
    if (inserted) {
      it->second =
          std::make_shared<spdlog::logger>(std::string(target), r.sinks.begin(), r.sinks.end());
      // The logger lets everything through, so each sink's own level decides what it writes.
      it->second->set_level(spdlog::level::trace);
      // Messages at info and above are flushed at once; debug and trace may stay buffered until a
      // later flush.
      it->second->flush_on(spdlog::level::info);
    }
    logger = it->second;
  }
  // Runs outside the registry lock, so slow output does not hold up init or shutdown. The
  // shared_ptr keeps the logger and its sinks alive if the map is cleared meanwhile.
  logger->log(to_spd(level), spdlog::string_view_t(message.data(), message.size()));
}

}  // namespace base::log
