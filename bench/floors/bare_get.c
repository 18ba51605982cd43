/* Floor for a normal start that attaches: one HTTP GET of the health URL
   over a bare socket, then the system opener run to its end on the desk's
   URL, as the launcher does when no Chrome is found.

     bare_get <port> <opener> [<library to load first>]

   With a library (libcurl), it is loaded first as the launcher loads it, so
   that the difference shows what loading it costs. */
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: bare_get <port> <opener> [<library>]\n");
    return 2;
  }
  if (argc > 3 && !dlopen(argv[3], RTLD_NOW | RTLD_LOCAL)) return 1;
  const int port = atoi(argv[1]);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) return 1;
  char request[160];
  const int length = snprintf(request, sizeof request,
                              "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n", port);
  if (write(fd, request, (size_t)length) != length) return 1;
  char answer[4096];
  size_t got = 0;
  for (ssize_t n; (n = read(fd, answer + got, sizeof answer - 1 - got)) > 0;) got += (size_t)n;
  answer[got] = '\0';
  close(fd);
  if (strncmp(answer, "HTTP/1.1 200", 12) != 0 || !strstr(answer, "\"Lumivarde\"")) return 1;

  char url[48];
  snprintf(url, sizeof url, "http://127.0.0.1:%d", port);
  char* args[] = {argv[2], url, NULL};
  pid_t opener;
  if (posix_spawn(&opener, argv[2], NULL, NULL, args, environ) != 0) return 1;
  int status;
  return waitpid(opener, &status, 0) == opener && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
