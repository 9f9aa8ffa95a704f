// The key mask over a provider's long answer: maskKeys on an echo of 60,000
// characters (BENCH_TEXT) that holds the stored key of 4,096 characters
// (BENCH_KEY) whole, in JSON escapes and in pieces, among other text of the
// key's own characters (medians of BENCH_RUNS, 15). Goals: under 50 ms for
// the echo; ten times the text at most 15 times the time; the long key at
// most 3 times the time of a key of 40 characters over the same text. Once,
// for comparison, the same echo with the window search the one-pass finder
// replaced (every 12-character window of the key looked for through the
// whole text). Exits 1 when a goal is missed.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "timing.h"
#include "llm/keystore.h"
#include "support/key_runs_by_windows.h"

namespace {

int envInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : def;
}

std::string randomText(std::mt19937& rng, size_t n) {
  static const std::string kChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
  std::string s;
  s.reserve(n);
  for (size_t i = 0; i < n; ++i) s += kChars[rng() % kChars.size()];
  return s;
}

// An echo of `size` characters: the key whole, its first character escaped,
// a piece of it, then prose of the same characters, over and over.
std::string echoOf(std::mt19937& rng, const std::string& key, size_t size) {
  std::string out = "{\"error\":{\"message\":\"invalid key " + key + "\",\"echo\":\"";
  while (out.size() < size) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(key[0]));
    out += escaped + key.substr(1) + " ";
    out += key.substr(key.size() / 3, 40) + " ";
    out += randomText(rng, 900) + " ";
  }
  out.resize(size);
  return out + "\"}}";
}

double maskMs(const std::string& text, const std::vector<std::string>& keys, int runs) {
  std::vector<double> ms;
  size_t sink = 0;
  for (int r = 0; r < runs; ++r) ms.push_back(tv::bench::timeMs([&] { sink += tv::llm::maskKeys(text, keys).size(); }));
  if (sink == 0) std::puts("(empty)");
  return tv::bench::medianMs(ms);
}

}  // namespace

int main() {
  const size_t text_size = static_cast<size_t>(envInt("BENCH_TEXT", 60000));
  const size_t key_size = static_cast<size_t>(envInt("BENCH_KEY", 4096));
  const int runs = envInt("BENCH_RUNS", 15);
  std::mt19937 rng(7);
  const std::string key = "sk-" + randomText(rng, key_size - 3), short_key = "sk-" + randomText(rng, 37);
  const std::string echo = echoOf(rng, key, text_size), big = echoOf(rng, key, text_size * 10);

  const double long_ms = maskMs(echo, {key}, runs);
  const double big_ms = maskMs(big, {key}, std::max(3, runs / 3));
  const double short_ms = maskMs(echoOf(rng, short_key, text_size), {short_key}, runs);
  std::printf("key of %zu over %zu characters: %.2f ms (goal < 50 ms)\n", key.size(), echo.size(), long_ms);
  std::printf("the same over %zu characters: %.2f ms, %.1f x (goal <= 15 x)\n", big.size(), big_ms, big_ms / long_ms);
  std::printf("key of %zu over %zu characters: %.2f ms; the long key %.2f x (goal <= 3 x)\n", short_key.size(),
              echo.size(), short_ms, long_ms / short_ms);
  std::string by_windows;
  const double windows_ms =
      tv::bench::timeMs([&] { by_windows = tv::llm::maskKeysWith(echo, {key}, tv::test::keyRunsByWindows); });
  std::printf("the window search over the same echo: %.0f ms (%s)\n", windows_ms,
              by_windows == tv::llm::maskKeys(echo, {key}) ? "the same text" : "ANOTHER TEXT");
  const bool met = by_windows == tv::llm::maskKeys(echo, {key}) && long_ms < 50 && big_ms <= 15 * long_ms && long_ms <= 3 * short_ms;
  std::puts(met ? "goals: met" : "goals: MISSED");
  return met ? 0 : 1;
}
