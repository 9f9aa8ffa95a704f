// Small programs the session benchmarks run inside terminals, in one binary
// (bench/run.sh compiles it with gcc into a temporary folder):
//
//   gen lines|colour BYTES [GATE]  print exactly BYTES bytes of deterministic
//                                  text ending in the prompt screen line and
//                                  the end marker line, then
//                                  wait for a hang-up; with GATE (a FIFO) the
//                                  output starts when one byte arrives there
//   floor OUT COLS ROWS CMD...     the bare pseudo-terminal floor: run CMD in
//                                  a new terminal and copy its output to OUT
//                                  until the terminal ends
//   first CMD...                   run CMD in a new terminal, print the
//                                  nanoseconds from fork to its first byte
//   echo                           raw terminal; prints its prompt screen,
//                                  then every byte read is written back at once
//   idle                           print one line and its prompt screen, then
//                                  sleep on input
//   tick MS                        print a line every MS milliseconds
//   screen MS STAMP                start as OpenCode does: terminal queries at
//                                  once, then after MS milliseconds take the
//                                  terminal (raw, dropping what was typed) and
//                                  draw its prompt screen; STAMP gets the
//                                  monotonic nanoseconds of the drawing and of
//                                  the first byte typed after it
//
// Output of gen is written with output processing off, so the terminal
// passes the bytes unchanged and the copy can be checked byte for byte
// against the same program writing into a plain file.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static const char kEndMarker[] = "TVBENCH-END-OF-OUTPUT\n";
// The line an agent that has started shows, as the daemon's profiles know
// it: OpenCode's prompt placeholder and the input hint of Claude Code and
// Codex. Without it a session of those profiles is still starting.
#define PROMPT_SCREEN "Ask anything\xe2\x80\xa6 \"Fix a TODO in the codebase\"  ? for shortcuts"

static void die(const char* what) {
  perror(what);
  exit(2);
}

static void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      die("write");
    }
    p += w;
    n -= (size_t)w;
  }
}

// Output processing off (no LF -> CR LF), input raw.
static void rawTerminal(int fd) {
  struct termios t;
  if (!isatty(fd) || tcgetattr(fd, &t) != 0) return;
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
}

static int64_t nowNanos(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static void sleepForever(void) {
  char b[4096];
  for (;;) {
    ssize_t r = read(0, b, sizeof b);
    if (r == 0 || (r < 0 && errno != EINTR)) pause();
  }
}

// One line of text, about 100 bytes; colour lines wrap every word in its own
// 256-colour foreground and background sequence, as busy agent screens do.
static size_t formatLine(char* out, uint64_t i, int colour) {
  static const char* words[] = {"session", "transcript", "subscriber", "terminal", "output",
                                "agent", "prompt", "turn", "idle", "waiting"};
  if (!colour) {
    return (size_t)sprintf(out, "%010llu %s %s %s %s %s the quick brown fox jumps over the lazy dog %016llx\n",
                           (unsigned long long)i, words[i % 10], words[(i / 10) % 10], words[(i / 100) % 10],
                           words[(i / 7) % 10], words[(i / 3) % 10], (unsigned long long)(i * 2654435761u));
  }
  size_t n = (size_t)sprintf(out, "\x1b[1;38;5;%um%010llu\x1b[0m", (unsigned)(i % 256), (unsigned long long)i);
  for (int w = 0; w < 8; w++) {
    unsigned fg = (unsigned)((i * 7 + (uint64_t)w * 31) % 256), bg = (unsigned)((i + (uint64_t)w * 17) % 256);
    n += (size_t)sprintf(out + n, " \x1b[38;5;%u;48;5;%um%s\x1b[39;49m", fg, bg, words[(i + (uint64_t)w) % 10]);
  }
  n += (size_t)sprintf(out + n, "\x1b[0m\r\n");
  return n;
}

static int cmdGen(int argc, char** argv) {
  if (argc < 4) return 2;
  int colour = strcmp(argv[2], "colour") == 0;
  uint64_t total = strtoull(argv[3], NULL, 10);
  // The text ends as an agent's output does, with its prompt screen, then
  // the end marker.
  static const char tail[] = PROMPT_SCREEN "\n";
  size_t tailLen = sizeof tail - 1, markerLen = sizeof kEndMarker - 1;
  if (total < tailLen + markerLen) return 2;
  rawTerminal(1);
  if (argc > 4) {
    int g = open(argv[4], O_RDONLY);
    if (g < 0) die("open gate");
    char c;
    if (read(g, &c, 1) != 1) die("read gate");
    close(g);
  }
  enum { kBuf = 65536 };
  static char buf[kBuf + 1024];
  size_t used = 0;
  uint64_t left = total - tailLen - markerLen;
  for (uint64_t i = 0; left > 0; i++) {
    size_t n = formatLine(buf + used, i, colour);
    if (n > left) n = (size_t)left;  // the last line is cut to fit exactly
    used += n;
    left -= n;
    if (used >= kBuf) {
      writeAll(1, buf, used);
      used = 0;
    }
  }
  memcpy(buf + used, tail, tailLen);
  memcpy(buf + used + tailLen, kEndMarker, markerLen);
  writeAll(1, buf, used + tailLen + markerLen);
  if (isatty(1)) sleepForever();
  return 0;
}

static pid_t startInPty(int* master, int cols, int rows, char** cmd) {
  struct winsize ws = {.ws_row = (unsigned short)rows, .ws_col = (unsigned short)cols};
  pid_t pid = forkpty(master, NULL, NULL, &ws);
  if (pid < 0) die("forkpty");
  if (pid == 0) {
    execvp(cmd[0], cmd);
    _exit(127);
  }
  return pid;
}

static int cmdFloor(int argc, char** argv) {
  if (argc < 6) return 2;
  int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) die("open out");
  int master;
  pid_t pid = startInPty(&master, atoi(argv[3]), atoi(argv[4]), argv + 5);
  static char buf[65536];
  for (;;) {
    ssize_t r = read(master, buf, sizeof buf);
    if (r > 0) {
      writeAll(out, buf, (size_t)r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    break;  // EIO: nothing holds the terminal any more
  }
  close(out);
  kill(pid, SIGKILL);
  waitpid(pid, NULL, 0);
  return 0;
}

static int cmdFirst(int argc, char** argv) {
  if (argc < 3) return 2;
  int64_t t0 = nowNanos();
  int master;
  pid_t pid = startInPty(&master, 120, 32, argv + 2);
  char b[4096];
  ssize_t r;
  do r = read(master, b, sizeof b);
  while (r < 0 && errno == EINTR);
  int64_t t1 = nowNanos();
  kill(pid, SIGKILL);
  waitpid(pid, NULL, 0);
  if (r <= 0) return 1;
  printf("%lld\n", (long long)(t1 - t0));
  return 0;
}

static int cmdEcho(void) {
  rawTerminal(0);
  const char hello[] = "tvbench echo\r\n" PROMPT_SCREEN "\r\nready\r\n";
  writeAll(1, hello, sizeof hello - 1);
  char b[4096];
  for (;;) {
    ssize_t r = read(0, b, sizeof b);
    if (r > 0) writeAll(1, b, (size_t)r);
    else if (r == 0 || errno != EINTR) return 0;
  }
}

static int cmdIdle(void) {
  const char hello[] = "tvbench idle session\r\n" PROMPT_SCREEN "\r\n";
  writeAll(1, hello, sizeof hello - 1);
  sleepForever();
  return 0;
}

static int cmdScreen(int argc, char** argv) {
  if (argc < 4) die("screen MS STAMP");
  static const char queries[] =
      "\x1b[?2031h\x1b]10;?\x07\x1b]11;?\x07\x1b[>0q\x1b[?25l\x1b[s\x1b[6n\x1bP+q4d73\x1b\\\x1b[?u"
      "\x1b[s\x1b[?1049h\x1b[?2004h\x1b[?1000h\x1b[?1006h\x1b[14t\x1b]4;0;?\x07";
  static const char screen[] =
      "\x1b[?2026h\x1b[17;27H\x1b[38;2;128;128;128m" PROMPT_SCREEN "\x1b[0m\x1b[21;72Htab \x1b[21;76Hagents"
      "\x1b[21;84Hctrl+p \x1b[21;91Hcommands\x1b[17;27H\x1b[?2026l";
  writeAll(1, queries, sizeof queries - 1);
  long ms = atol(argv[2]);
  struct timespec wait = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&wait, NULL);
  struct termios t;
  if (isatty(0) && tcgetattr(0, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(0, TCSAFLUSH, &t);
  }
  writeAll(1, screen, sizeof screen - 1);
  int64_t drawn = nowNanos();
  char b[4096];
  ssize_t r;
  do {
    r = read(0, b, sizeof b);
  } while (r < 0 && errno == EINTR);
  int64_t typed = nowNanos();
  FILE* f = fopen(argv[3], "w");
  if (!f) die("stamp");
  fprintf(f, "%lld %lld\n", (long long)drawn, (long long)typed);
  fclose(f);
  sleepForever();
  return 0;
}

static _Noreturn void cmdTick(int argc, char** argv) {
  long ms = argc > 2 ? atol(argv[2]) : 1000;
  struct timespec step = {ms / 1000, (ms % 1000) * 1000000L};
  char line[128];
  for (unsigned long i = 0;; i++) {
    int n = snprintf(line, sizeof line, "tick %lu: still working on it\r\n", i);
    writeAll(1, line, (size_t)n);
    nanosleep(&step, NULL);
  }
}

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_DFL);
  if (argc < 2) {
    fprintf(stderr, "usage: %s gen|floor|first|echo|idle|tick|screen ...\n", argv[0]);
    return 2;
  }
  const char* m = argv[1];
  if (!strcmp(m, "gen")) return cmdGen(argc, argv);
  if (!strcmp(m, "floor")) return cmdFloor(argc, argv);
  if (!strcmp(m, "first")) return cmdFirst(argc, argv);
  if (!strcmp(m, "echo")) return cmdEcho();
  if (!strcmp(m, "idle")) return cmdIdle();
  if (!strcmp(m, "tick")) cmdTick(argc, argv);
  if (!strcmp(m, "screen")) return cmdScreen(argc, argv);
  fprintf(stderr, "unknown mode %s\n", m);
  return 2;
}
