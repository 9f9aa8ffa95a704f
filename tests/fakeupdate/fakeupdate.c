/* A small program the update tests install in place of the full tellvane
 * executable, which is far too large to copy and hash in every test. It
 * answers what the update code asks of an installed or staged executable:
 *
 *   --version      "tellvane version <v>", <v> read from the file's own last
 *                  line "FAKEUPDATE_VERSION=<v>" (tests append it, so each
 *                  release has bytes and a version of its own); "0.0.0"
 *                  when there is none.
 *   update-apply   records how it was started when FAKEUPDATE_RECORD names a
 *                  file: its folder and arguments one per line there, its
 *                  input in <file>.in, its session id in <file>.sid. Then it
 *                  runs the real helper with the same arguments:
 *                  FAKEUPDATE_HELPER, or this build's tellvane; with
 *                  FAKEUPDATE_STAGED set, that file replaces the --staged
 *                  value, so a small signed release can install a full build.
 *
 * Anything else fails with exit status 2. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifndef FAKEUPDATE_TELLVANE
#error "FAKEUPDATE_TELLVANE names the build's tellvane"
#endif

static const char kLead[] = "FAKEUPDATE_VERSION=";

/* The version named by the last line of this program's own file. */
static void ownVersion(char* out, size_t size) {
  snprintf(out, size, "0.0.0");
  FILE* f = fopen("/proc/self/exe", "rb");
  if (!f) return;
  char tail[256];
  size_t n = 0;
  if (fseek(f, -(long)(sizeof tail - 1), SEEK_END) != 0) rewind(f);
  n = fread(tail, 1, sizeof tail - 1, f);
  fclose(f);
  tail[n] = '\0';
  while (n > 0 && tail[n - 1] == '\n') tail[--n] = '\0';
  /* The bytes before the last line are the program's own, NULs and all. */
  size_t start = n;
  while (start > 0 && tail[start - 1] != '\n') --start;
  const char* line = tail + start;
  if (strncmp(line, kLead, sizeof kLead - 1) == 0) snprintf(out, size, "%s", line + sizeof kLead - 1);
}

/* Copies standard input to `path` until its end. */
static void recordInput(const char* path) {
  FILE* f = fopen(path, "wb");
  if (!f) return;
  char buf[4096];
  ssize_t n;
  while ((n = read(0, buf, sizeof buf)) > 0) fwrite(buf, 1, (size_t)n, f);
  fclose(f);
}

static void record(const char* path, int argc, char** argv) {
  char name[4096];
  FILE* f = fopen(path, "w");
  if (!f) return;
  char cwd[4096];
  fprintf(f, "%s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
  for (int i = 1; i < argc; ++i) fprintf(f, "%s\n", argv[i]);
  fclose(f);
  snprintf(name, sizeof name, "%s.in", path);
  recordInput(name);
  snprintf(name, sizeof name, "%s.sid", path);
  if ((f = fopen(name, "w"))) {
    fprintf(f, "%ld\n", (long)getsid(0));
    fclose(f);
  }
}

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    char v[200];
    ownVersion(v, sizeof v);
    printf("tellvane version %s\n", v);
    return 0;
  }
  if (argc >= 2 && strcmp(argv[1], "update-apply") == 0) {
    const char* rec = getenv("FAKEUPDATE_RECORD");
    if (rec && *rec) record(rec, argc, argv);
    const char* helper = getenv("FAKEUPDATE_HELPER");
    if (!helper || !*helper) helper = FAKEUPDATE_TELLVANE;
    const char* staged = getenv("FAKEUPDATE_STAGED");
    char** args = calloc((size_t)argc + 1, sizeof *args);
    if (!args) return 2;
    args[0] = (char*)helper;
    for (int i = 1; i < argc; ++i)
      args[i] = staged && *staged && strcmp(argv[i - 1], "--staged") == 0 ? (char*)staged : argv[i];
    execv(helper, args);
    fprintf(stderr, "fakeupdate: exec %s: %s\n", helper, strerror(errno));
    return 2;
  }
  fprintf(stderr, "fakeupdate: unknown command\n");
  return 2;
}
