// Stands in for libcurl (as libcurl.so.4, found through LD_LIBRARY_PATH)
// where a test asks when the launcher loads it. Loading it starts a thread,
// as the system's libcurl on macOS starts its resolver's, and that thread
// appends the standard signals (1 to 31) it has blocked, as numbers on one
// line, to the file named by LUMIVARDE_CURL_STANDIN_RECORD. A new thread starts with
// the mask of the thread that made it, here the one that loaded the
// library. Every call then fails, so that the start ends at once.
//
// Linked with every symbol bound at load time: the thread starts while the
// loader holds its lock, and must not need the loader to bind a call.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

pthread_t recorder;
bool recording = false;

void* recordMask(void*) {
  sigset_t mask;
  sigemptyset(&mask);
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  std::string line;
  for (int signal = 1; signal < 32; ++signal)
    if (sigismember(&mask, signal) == 1) line += (line.empty() ? "" : " ") + std::to_string(signal);
  line += "\n";
  if (const char* path = std::getenv("LUMIVARDE_CURL_STANDIN_RECORD")) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!write(fd, line.data(), line.size());
      close(fd);
    }
  }
  return nullptr;
}

__attribute__((constructor)) void startRecorder() {
  recording = pthread_create(&recorder, nullptr, recordMask, nullptr) == 0;
}

constexpr int failedInit = 2;  // CURLE_FAILED_INIT

}  // namespace

extern "C" {

// The first call of a start: waits for the record, so that it is whole
// before the start ends, then fails.
int curl_global_init(long) {
  if (recording) pthread_join(recorder, nullptr);
  recording = false;
  return failedInit;
}

// Bound by the launcher with the others, never called.
void* curl_easy_init() { return nullptr; }
int curl_easy_setopt(void*, int, ...) { return failedInit; }
int curl_easy_perform(void*) { return failedInit; }
int curl_easy_getinfo(void*, int, ...) { return failedInit; }
void curl_easy_cleanup(void*) {}
void* curl_slist_append(void*, const char*) { return nullptr; }
void curl_slist_free_all(void*) {}
}
