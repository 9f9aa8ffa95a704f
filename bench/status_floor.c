/* The floor of GET /status: a trivial HTTP/1.1 server, one thread per
 * connection, that answers every request with the same small JSON reply over
 * kept-alive connections. No parsing beyond finding the end of the header.
 * Usage: status_floor PORT */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static const char kReply[] =
    "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nContent-Type: application/json\r\nContent-Length: 182\r\n\r\n"
    "{\"app\":\"tellvane\",\"version\":\"0.0.0-floor\",\"pid\":12345,\"started_at\":\"2026-12-17T02:00:00.000000000+00:00\","
    "\"mem_used\":8000000000,\"mem_total\":24000000000,\"user\":\"bench\",\"host\":\"floor\"}\n";

static void *serve(void *arg) {
  int fd = (int)(long)arg;
  char buf[16384];
  size_t have = 0;
  for (;;) {
    ssize_t n = read(fd, buf + have, sizeof buf - have);
    if (n <= 0) break;
    have += (size_t)n;
    /* Every complete header gets one reply. */
    for (;;) {
      char *end = memmem(buf, have, "\r\n\r\n", 4);
      if (!end) break;
      size_t used = (size_t)(end + 4 - buf);
      if (write(fd, kReply, sizeof kReply - 1) < 0) goto done;
      memmove(buf, buf + used, have - used);
      have -= used;
    }
    if (have == sizeof buf) break;
  }
done:
  close(fd);
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((unsigned short)atoi(argv[1]))};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(ls, (struct sockaddr *)&a, sizeof a) != 0 || listen(ls, 512) != 0) {
    perror("listen");
    return 1;
  }
  for (;;) {
    int fd = accept(ls, NULL, NULL);
    if (fd < 0) continue;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    pthread_t t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&t, &attr, serve, (void *)(long)fd) != 0) close(fd);
    pthread_attr_destroy(&attr);
  }
}
