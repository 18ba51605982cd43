// The rehearsal's exec shim, preloaded (LD_PRELOAD) into every process of a
// rehearsed job: an exec of a Mach-O file, which Linux cannot run, becomes an
// exec of the rehearsal's processor (LUMIVARDE_REHEARSAL_CPU) with the file
// and the arguments, as a Mac would run it. Everything else passes through.
//
// It may run in a child between vfork and exec, so it allocates nothing: the
// real functions are looked up when it is loaded, and the rewritten argument
// lists live on the stack.

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

using Execve = int (*)(const char*, char* const[], char* const[]);
using Spawn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                      char* const[], char* const[]);

Execve realExecve = nullptr;
Spawn realSpawn = nullptr;

__attribute__((constructor)) void findRealFunctions() {
  realExecve = reinterpret_cast<Execve>(dlsym(RTLD_NEXT, "execve"));
  realSpawn = reinterpret_cast<Spawn>(dlsym(RTLD_NEXT, "posix_spawn"));
}

constexpr int maxArguments = 4096;

bool isMachO(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char magic[4];
  const ssize_t got = read(fd, magic, sizeof magic);
  close(fd);
  if (got != 4) return false;
  const std::uint32_t word = std::uint32_t{magic[0]} << 24 | std::uint32_t{magic[1]} << 16 |
                             std::uint32_t{magic[2]} << 8 | std::uint32_t{magic[3]};
  return word == 0xcafebabe || word == 0xcafebabf || word == 0xcffaedfe || word == 0xcefaedfe;
}

const char* processor() {
  const char* cpu = getenv("LUMIVARDE_REHEARSAL_CPU");
  return cpu != nullptr && *cpu != '\0' ? cpu : nullptr;
}

// {cpu, path, argv[1]...}; false when there are too many arguments.
bool throughProcessor(const char* cpu, const char* path, char* const argv[], char* out[maxArguments]) {
  int n = 0;
  out[n++] = const_cast<char*>(cpu);
  out[n++] = const_cast<char*>(path);
  if (argv != nullptr && argv[0] != nullptr) {
    for (char* const* arg = argv + 1; *arg != nullptr; ++arg) {
      if (n >= maxArguments - 1) return false;
      out[n++] = *arg;
    }
  }
  out[n] = nullptr;
  return true;
}

// The file an execvp of `file` runs, searched in PATH as execvp does; false
// when none is found.
bool searchPath(const char* file, char (&found)[PATH_MAX]) {
  const char* path = getenv("PATH");
  if (path == nullptr) path = "/usr/bin:/bin";
  const std::size_t length = strlen(file);
  while (true) {
    const char* end = strchr(path, ':');
    const std::size_t dirLength = end != nullptr ? static_cast<std::size_t>(end - path) : strlen(path);
    if (dirLength + 1 + length + 1 <= sizeof found) {
      memcpy(found, dirLength == 0 ? "." : path, dirLength == 0 ? 1 : dirLength);
      const std::size_t at = dirLength == 0 ? 1 : dirLength;
      found[at] = '/';
      memcpy(found + at + 1, file, length + 1);
      if (access(found, X_OK) == 0) return true;
    }
    if (end == nullptr) return false;
    path = end + 1;
  }
}

}  // namespace

extern "C" {

int execve(const char* path, char* const argv[], char* const envp[]) {
  const char* cpu = processor();
  if (cpu != nullptr && isMachO(path)) {
    char* args[maxArguments];
    if (!throughProcessor(cpu, path, argv, args)) {
      errno = E2BIG;
      return -1;
    }
    return realExecve(cpu, args, envp);
  }
  return realExecve(path, argv, envp);
}

int execv(const char* path, char* const argv[]) { return execve(path, argv, environ); }

int execvpe(const char* file, char* const argv[], char* const envp[]) {
  if (strchr(file, '/') != nullptr) return execve(file, argv, envp);
  char found[PATH_MAX];
  if (!searchPath(file, found)) {
    errno = ENOENT;
    return -1;
  }
  const int result = execve(found, argv, envp);
  if (errno == ENOEXEC) {
    // As execvp: a file the kernel does not take is a shell script.
    char* args[maxArguments];
    int n = 0;
    args[n++] = const_cast<char*>("/bin/sh");
    args[n++] = found;
    for (char* const* arg = argv + 1; *arg != nullptr && n < maxArguments - 1; ++arg) args[n++] = *arg;
    args[n] = nullptr;
    return realExecve("/bin/sh", args, envp);
  }
  return result;
}

int execvp(const char* file, char* const argv[]) { return execvpe(file, argv, environ); }

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  const char* cpu = processor();
  if (cpu != nullptr && isMachO(path)) {
    char* args[maxArguments];
    if (!throughProcessor(cpu, path, argv, args)) return E2BIG;
    return realSpawn(pid, cpu, actions, attributes, args, envp);
  }
  return realSpawn(pid, path, actions, attributes, argv, envp);
}

int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  if (strchr(file, '/') != nullptr) return posix_spawn(pid, file, actions, attributes, argv, envp);
  char found[PATH_MAX];
  if (!searchPath(file, found)) return ENOENT;
  return posix_spawn(pid, found, actions, attributes, argv, envp);
}

}  // extern "C"
