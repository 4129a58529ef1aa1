// Annotations for clang's thread-safety analysis (-Wthread-safety), and a mutex the analysis
// understands.
//
// The macros name which mutex guards a member (GUARDED_BY), which a function needs held
// (REQUIRES) or must not hold (EXCLUDES), and which it takes or lets go (ACQUIRE, RELEASE).
// Under clang they become the analysis' attributes; every other compiler sees nothing, so GCC
// builds are unchanged. The preset "thread-safety" builds the program with clang and the
// analysis' findings as errors.
//
// The analysis only follows capabilities it knows, and the standard library's std::mutex is not
// annotated: shared state that should be checked sits behind base::Mutex, taken with
// base::MutexLock (or behind base::SharedMutex, taken with ReaderLock or WriterLock). A condition
// variable waits on MutexLock::native(); its predicate is a lambda
// marked REQUIRES(the mutex), since the analysis sees a lambda as a function of its own.
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define PELLIX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PELLIX_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) PELLIX_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY PELLIX_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) PELLIX_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) PELLIX_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) PELLIX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) PELLIX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) PELLIX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) PELLIX_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) PELLIX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) PELLIX_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) PELLIX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) PELLIX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) PELLIX_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS PELLIX_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace base {

// A std::mutex the analysis knows as a capability. Same cost, same rules.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  // The mutex underneath, for std::unique_lock (MutexLock uses it).
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for its scope, like std::unique_lock: it may let go early (unlock) and take the
// mutex again (lock); the destructor lets go only when it still holds it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.native()) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() { lock_.lock(); }
  void unlock() RELEASE() { lock_.unlock(); }

  // For std::condition_variable waits, which let go of the mutex and take it back.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// A std::shared_mutex the analysis knows: many readers or one writer.
class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
};

// Holds a SharedMutex for reading for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mutex) ACQUIRE_SHARED(mutex) : mutex_(mutex) {
    mutex_.lock_shared();
  }
  ~ReaderLock() RELEASE() { mutex_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mutex_;
};

// Holds a SharedMutex for writing for its scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~WriterLock() RELEASE() { mutex_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mutex_;
};

}  // namespace base
