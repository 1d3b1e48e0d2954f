// SPDX-License-Identifier: MIT
// Stop signals for the host program. The handler records the signal, sets the
// plug-in's stop flag (a lock-free store, async-signal-safe), and wakes a thread
// through a pipe; the thread waits for a second signal. The flag stays set, so
// a run that has not reported yet, and every later run, is cancelled too.
// Interrupted reads return (no SA_RESTART), so a script waiting on a pipe sees
// the error and can end. The caller maps the exit status (StopStatus), os.exit too.
#include "StopSignals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ipc.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "AtomicFile.h"
#include "CancelRequest.h"

namespace hostengine {
namespace {

// How often the thread looks for a second signal while the process runs on
// after the first.
const useconds_t REQUEST_STEP_MICROSECONDS = 20000;

const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Lock-free atomics: safe in a signal handler, and shared with the thread.
std::atomic<int> firstSignal{0};
std::atomic<int> signalCount{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs lock-free atomics");
int wakeFds[2] = {-1, -1};
std::atomic<std::atomic<int>*> stopFlag{nullptr};
pthread_t mainThread;

void onStopSignal(int signal) {
  const int saved = errno;
  // A signal that a worker thread of the plug-in caught goes on to the main
  // thread, so that the script's pending read is interrupted there.
  if (!pthread_equal(pthread_self(), mainThread)) {
    pthread_kill(mainThread, signal);
    errno = saved;
    return;
  }
  int none = 0;
  firstSignal.compare_exchange_strong(none, signal);
  // A third signal does not wait for a save to finish its copy in place.
  if (signalCount.fetch_add(1) >= 2) _exit(128 + firstSignal.load());
  if (std::atomic<int>* flag = stopFlag.load()) flag->store(1);
  const char byte = static_cast<char>(signal);
  ssize_t ignored = write(wakeFds[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

// After a second signal, ends the process once the saves in progress have
// removed their temporary files.
void* requestLoop(void*) {
  char byte = 0;
  while (read(wakeFds[0], &byte, 1) != 1) {
    if (errno != EINTR) return nullptr;
  }
  const pid_t self = getpid();
  for (;;) {
    const key_t key = ftok(".", self);  // the folder, and so the key, may change
    if (signalCount > 1) {
      if (key != -1) zel::detail::removeOwnCancelSet(key, self);
      hostimage::FinishSavesBeforeExit();  // no temporary file left, no file half copied
      ssize_t ignored = write(STDERR_FILENO, "\n", 1);  // no stdio: its lock may be held
      (void)ignored;
      _exit(128 + firstSignal.load());
    }
    usleep(REQUEST_STEP_MICROSECONDS);
  }
}

}  // namespace

void StartStopSignals() {
  mainThread = pthread_self();
  if (pipe2(wakeFds, O_CLOEXEC) != 0) return;  // not inherited by a script's children
  // The thread must not take the signals itself: it blocks them, and the handler
  // forwards any that another thread takes.
  sigset_t stop, old;
  sigemptyset(&stop);
  for (int s : kStopSignals) sigaddset(&stop, s);
  pthread_sigmask(SIG_BLOCK, &stop, &old);
  pthread_t thread;
  const bool started = pthread_create(&thread, nullptr, requestLoop, nullptr) == 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!started) return;
  pthread_detach(thread);
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked read returns EINTR
  for (int s : kStopSignals) {
    struct sigaction before {};
    // A signal ignored by whoever started the program (nohup, a shell's
    // background job without job control) stays ignored.
    if (sigaction(s, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    sigaction(s, &action, nullptr);
  }
}

void ShareStopFlag(std::atomic<int>* flag) {
  stopFlag.store(flag);
  if (flag != nullptr && firstSignal.load() != 0) flag->store(1);
}

int StopStatus(int status) {
  const int signal = firstSignal.load();
  return signal != 0 ? 128 + signal : status;
}

}  // namespace hostengine
