#include "setup/app_builder.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "container.h"
#include "utils/paths.h"

namespace app_lib {
namespace {

constexpr size_t kContextStackSize = 8 * 1024 * 1024;

struct ContextJob {
  const std::function<void()>* build;
  std::string failure;
  bool failed = false;
};

void* context_thread_main(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    (*job->build)();
  } catch (const std::exception& e) {
    job->failed = true;
    job->failure = e.what();
  } catch (...) {
    job->failed = true;
    job->failure = "unknown error";
  }
  return nullptr;
}

}  // namespace

base::log::Settings log_settings() {
  return base::log::Settings{
      .to_stdout = true,
      .file = utils::app_log_dir() / "pellix.log",
      .max_file_size = 5'000'000,
      .level = base::log::Level::info,
  };
}

void run_on_context_thread(const std::function<void()>& build) {
  ContextJob job{&build, {}, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackSize);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, context_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::_Exit(101);
  }
  pthread_join(thread, nullptr);
  if (job.failed) {
    std::fprintf(stderr, "failed to create the application context: %s\n", job.failure.c_str());
    std::_Exit(101);
  }
}

base::Status<AppError> run() {
  auto container = Container::create();
  if (auto logging = base::log::init(log_settings()); !logging.ok()) {
    std::fprintf(stderr, "%s\n", logging.error().c_str());
  }
  run_on_context_thread([] {});
  std::fputs("pellix: this build has no window layer yet; nothing more to start\n", stderr);
  return base::ok();
}

}  // namespace app_lib
