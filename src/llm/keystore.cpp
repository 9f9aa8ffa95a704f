#include "llm/keystore.h"

#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>

#include "base/files.h"
#include "base/text.h"
#include "llm/provider.h"
#include "platform/protect.h"

namespace tv::llm {

const Error ErrNoKeyDir = Error::sentinel("kho khoá chưa có thư mục dữ liệu");
const Error ErrNoSuchProvider = Error::sentinel("mã nhà cung cấp không có trong sổ");
const Error ErrNoSuchKey = Error::sentinel("không có khoá nào mang băm ấy");
const Error ErrInstallKeyLost = Error::sentinel("khoá cài đặt protect.key đã mất");

namespace {

// Key files are a few lines; anything bigger is not one of ours.
constexpr size_t kMaxKeyFileBytes = 1 << 20;

std::string purposeOf(const std::string& code) { return "llm-keys:" + code; }

// Deleting what is already gone is no failure.
Error removeIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return Error();
  return wrap(errnoError(), "remove {}", path);
}

// The plain layout: one key a line, trimmed; blanks, "#" comments and repeats
// (by fingerprint) dropped, first occurrences in order.
std::vector<Key> parseKeys(std::string_view text) {
  std::vector<Key> out;
  for (auto line : split(text, "\n")) {
    auto k = trimSpace(line);
    if (k.empty() || k.front() == '#') continue;
    std::string fp = keyFingerprint(k);
    bool seen = false;
    for (const auto& have : out) seen = seen || have.fingerprint == fp;
    if (!seen) out.push_back({std::move(fp), std::string(k)});
  }
  return out;
}

// Moves `path` aside under the first free name of "<path>.unreadable",
// "<path>.unreadable.2", …: linked there (a link never replaces), then
// unlinked here.
Result<std::string> moveAside(const std::string& path) {
  for (int n = 1; n < 1000; ++n) {
    std::string aside = n == 1 ? path + ".unreadable" : fmt::format("{}.unreadable.{}", path, n);
    if (::link(path.c_str(), aside.c_str()) == 0) {
      if (::unlink(path.c_str()) != 0) return fail(wrap(errnoError(), "remove {} after moving it aside", path));
      return aside;
    }
    if (errno != EEXIST) return fail(wrap(errnoError(), "move {} aside to {}", path, aside));
  }
  return fail(errorf("move {} aside: every name up to .unreadable.999 is taken", path));
}

}  // namespace

std::string keyFingerprint(std::string_view key) {
  auto k = trimSpace(key);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(k.data()), k.size(), digest);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(digest), 8));
}

namespace {

constexpr size_t kMinMaskedToken = 12;

bool keyTokenChar(char c) {
  return static_cast<unsigned char>(c) > ' ' && std::string_view("\"'`,;&<>()[]{}\\").find(c) == std::string_view::npos;
}

bool isFingerprint(std::string_view t) {
  return t.size() == 16 && std::all_of(t.begin(), t.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string urlEncoded(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Where the token named by the word at `at` (of `size` letters) begins:
// past blanks and quotes, the ":" or "=" when `sep` asks for one, blanks
// and quotes again and a "Bearer "; npos when the form does not match.
size_t tokenAfterWord(std::string_view text, size_t at, size_t size, bool sep) {
  if (at > 0 && std::isalpha(static_cast<unsigned char>(text[at - 1]))) return std::string_view::npos;
  size_t i = at + size;
  auto skip = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '"' || text[i] == '\'' || text[i] == '\\')) ++i;
  };
  if (sep) {
    skip();
    if (i >= text.size() || (text[i] != ':' && text[i] != '=')) return std::string_view::npos;
    ++i;
    skip();
    if (text.size() - i > 7 && equalFoldASCII(text.substr(i, 7), "bearer ")) i += 7;
  } else {
    if (i >= text.size() || text[i] != ' ') return std::string_view::npos;
    while (i < text.size() && text[i] == ' ') ++i;
  }
  return i;
}

}  // namespace

namespace {

// One reading of a text: its bytes, each with the span [begin, end) of the
// original text it was read from. No spans: the original itself.
struct Reading {
  std::string text;
  std::vector<size_t> from, to;
  size_t begin(size_t i) const { return from.empty() ? i : from[i]; }
  size_t end(size_t i) const { return to.empty() ? i + 1 : to[i]; }
};

// The code unit of the 4 hex digits at s[i], or -1.
long hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  long v = 0;
  for (char c : s.substr(i, 4)) {
    int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
            : (c >= 'a' && c <= 'f')                   ? c - 'a' + 10
            : (c >= 'A' && c <= 'F')                   ? c - 'A' + 10
                                                       : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The JSON string escape at s[i] (\" \/ \n \u0073…, a surrogate pair as
// one character) read into `out`; its length, 0 when s[i] starts
// none (a lone surrogate included).
size_t readEscape(std::string_view s, size_t i, std::string& out) {
  if (s[i] != '\\' || i + 1 >= s.size()) return 0;
  static constexpr std::string_view kNamed = "\"\\/bfnrt", kMeant = "\"\\/\b\f\n\r\t";
  if (size_t at = kNamed.find(s[i + 1]); at != std::string_view::npos) {
    out += kMeant[at];
    return 2;
  }
  if (s[i + 1] != 'u') return 0;
  long u = hex4(s, i + 2);
  if (u < 0 || (u >= 0xDC00 && u <= 0xDFFF)) return 0;
  if (u < 0xD800 || u > 0xDBFF) {
    appendRune(out, static_cast<char32_t>(u));
    return 6;
  }
  long low = s.substr(i + 6, 2) == "\\u" ? hex4(s, i + 8) : -1;
  if (low < 0xDC00 || low > 0xDFFF) return 0;
  appendRune(out, static_cast<char32_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00)));
  return 12;
}

// `r` with its JSON string escapes read once; nullopt when it holds none.
std::optional<Reading> unescapedOnce(const Reading& r) {
  const std::string& s = r.text;
  if (s.find('\\') == std::string::npos) return std::nullopt;
  Reading out;
  out.text.reserve(s.size());
  out.from.reserve(s.size());
  out.to.reserve(s.size());
  bool read_any = false;
  std::string got;
  for (size_t i = 0; i < s.size();) {
    got.clear();
    size_t len = readEscape(s, i, got);
    if (len == 0) {
      got = s[i];
      len = 1;
    } else {
      read_any = true;
    }
    // Every byte of what an escape means stands for the whole escape.
    for (char c : got) {
      out.text += c;
      out.from.push_back(r.begin(i));
      out.to.push_back(r.end(i + len - 1));
    }
    i += len;
  }
  if (!read_any) return std::nullopt;
  return out;
}

// A span of the original text to replace with `fp`, found at `level` of
// escapes read as `len` bytes. Of finds that overlap, the one of the deepest
// reading, then the longest, names the span they make together: what the
// escapes meant, and a key whole rather than a key it holds.
// A find of a whole key or token names a span before a run of a key's
// characters does.
struct Hit {
  size_t begin, end;
  int level;
  size_t len;
  std::string fp;
  bool whole = true;
  bool names(const Hit& other) const {
    if (whole != other.whole) return whole;
    return level != other.level ? level > other.level : len > other.len;
  }
};

// Every start of `pat` in `text`, left to right, finds that overlap included
// ("aa" twice in "aaa"), in one pass over the text: Knuth-Morris-Pratt over
// the pattern's failure table.
void findWhole(std::string_view text, std::string_view pat, const std::function<void(size_t)>& hit) {
  if (pat.empty() || pat.size() > text.size()) return;
  std::vector<size_t> fail(pat.size(), 0);
  for (size_t i = 1, k = 0; i < pat.size(); ++i) {
    while (k > 0 && pat[i] != pat[k]) k = fail[k - 1];
    if (pat[i] == pat[k]) ++k;
    fail[i] = k;
  }
  for (size_t i = 0, k = 0; i < text.size(); ++i) {
    while (k > 0 && text[i] != pat[k]) k = fail[k - 1];
    if (text[i] == pat[k]) ++k;
    if (k == pat.size()) {
      hit(i + 1 - k);
      k = fail[k - 1];  // the next find may begin inside this one
    }
  }
}

// The suffix automaton of a string: every substring of it is a path from the
// root. Built over the key read backwards, it tells for each place of a text
// how long a piece of the key starts there (matching statistics), in one
// backward pass over the text whatever the key's length.
class SubstringAutomaton {
 public:
  explicit SubstringAutomaton(std::string_view s) {
    letters_.fill(-1);
    for (unsigned char c : s)
      if (letters_[c] < 0) letters_[c] = alphabet_++;
    states_.reserve(2 * s.size() + 1);
    next_.reserve((2 * s.size() + 1) * alphabet_);
    add(0, -1);
    int last = 0;
    for (unsigned char ch : s) {
      const int c = letters_[ch];
      int cur = add(states_[last].len + 1, -1);
      int p = last;
      for (; p >= 0 && go(p, c) < 0; p = states_[p].link) go(p, c) = cur;
      if (p < 0) {
        states_[cur].link = 0;
      } else if (int q = go(p, c); states_[p].len + 1 == states_[q].len) {
        states_[cur].link = q;
      } else {
        int clone = add(states_[p].len + 1, states_[q].link);
        std::copy_n(next_.begin() + static_cast<ptrdiff_t>(q) * alphabet_, alphabet_,
                    next_.begin() + static_cast<ptrdiff_t>(clone) * alphabet_);
        for (; p >= 0 && go(p, c) == q; p = states_[p].link) go(p, c) = clone;
        states_[q].link = states_[cur].link = clone;
      }
      last = cur;
    }
  }

  // For each i, the length of the longest prefix of text[i..] whose reverse
  // is a substring of the automaton's string.
  std::vector<uint32_t> longestFromEach(std::string_view text) const {
    std::vector<uint32_t> out(text.size(), 0);
    int v = 0;
    uint32_t len = 0;
    for (size_t i = text.size(); i-- > 0;) {
      const int c = letters_[static_cast<unsigned char>(text[i])];
      if (c < 0) {
        v = 0;
        len = 0;
        continue;
      }
      while (v > 0 && goConst(v, c) < 0) {
        v = states_[v].link;
        len = static_cast<uint32_t>(states_[v].len);
      }
      if (int t = goConst(v, c); t >= 0) {
        v = t;
        ++len;
      }
      out[i] = len;
    }
    return out;
  }

 private:
  struct State {
    int len, link;
  };
  int add(int len, int link) {
    states_.push_back({len, link});
    next_.resize(next_.size() + static_cast<size_t>(alphabet_), -1);
    return static_cast<int>(states_.size()) - 1;
  }
  int& go(int v, int c) { return next_[static_cast<size_t>(v) * alphabet_ + c]; }
  int goConst(int v, int c) const { return next_[static_cast<size_t>(v) * alphabet_ + c]; }

  std::array<int, 256> letters_{};
  int alphabet_ = 0;
  std::vector<State> states_;
  std::vector<int> next_;  // states_.size() rows of alphabet_ transitions, -1 for none
};

}  // namespace

void findKeyRuns(std::string_view text, std::string_view k, const std::function<void(size_t, size_t)>& hit) {
  // Fewer bytes than that never make as many characters.
  if (k.size() < kMinMaskedToken || text.size() < kMinMaskedToken) return;
  std::string backwards(k.rbegin(), k.rend());
  const std::vector<uint32_t> longest = SubstringAutomaton(backwards).longestFromEach(text);
  // The text's characters (an invalid byte is one): how many begin before
  // each place, and the last character start at or before it. A run is cut
  // at character starts, so that no character of the text is split.
  const size_t n = text.size();
  std::vector<uint32_t> chars_before(n + 1, 0), start_at_or_before(n + 1, 0);
  for (size_t i = 0, count = 0; i < n;) {
    size_t len = 1;
    (void)decodeRune(text, i, len);
    for (size_t j = i; j < i + len; ++j) {
      chars_before[j] = static_cast<uint32_t>(count);
      start_at_or_before[j] = static_cast<uint32_t>(i);
    }
    ++count;
    i += len;
    if (i == n) chars_before[n] = static_cast<uint32_t>(count);
  }
  start_at_or_before[n] = static_cast<uint32_t>(n);
  // Of the runs that start at each character, the longest; one that ends
  // where an earlier run already reaches lies inside it and is left out.
  size_t reach = 0;
  for (size_t at = 0; at < n; ++at) {
    if (start_at_or_before[at] != at || longest[at] < kMinMaskedToken) continue;
    const size_t end = start_at_or_before[at + longest[at]];
    if (end <= reach || chars_before[end] - chars_before[at] < kMinMaskedToken) continue;
    reach = end;
    hit(at, end);
  }
}

namespace {

// What of `r` is a key of `order` (plain or URL-encoded) or a token after
// one of the key words, as spans of the original.
void findKeys(const Reading& r, int level, const std::vector<std::string_view>& order, const KeyRunFinder& runs,
              std::vector<Hit>& hits) {
  const std::string& text = r.text;
  auto hit = [&](size_t from, size_t to, std::string fp) {
    hits.push_back({r.begin(from), r.end(to - 1), level, to - from, std::move(fp)});
  };
  for (std::string_view k : order) {
    const std::string fp = keyFingerprint(k);
    const std::string enc = urlEncoded(k);
    // A key is masked wherever it stands, inside a word too: a key that is
    // short or an ordinary word ("pass") takes its place out of "password" as
    // well. That costs the text some words and never shows a key.
    for (std::string_view form : {k, std::string_view(enc)}) {
      findWhole(text, form, [&](size_t at) { hit(at, at + form.size(), fp); });
      if (enc == k) break;
    }
    runs(text, k, [&](size_t from, size_t to) {
      hit(from, to, fp);
      hits.back().whole = false;
    });
  }
  struct Form {
    std::string_view word;
    bool sep;
  };
  static constexpr Form kForms[] = {{"bearer", false}, {"key", true}, {"authorization", true}};
  const std::string lower = toLowerASCII(text);
  for (const Form& f : kForms) {
    for (size_t at = lower.find(f.word); at != std::string::npos; at = lower.find(f.word, at + 1)) {
      size_t from = tokenAfterWord(text, at, f.word.size(), f.sep);
      if (from == std::string::npos) continue;
      size_t to = from;
      while (to < text.size() && keyTokenChar(text[to])) ++to;
      std::string_view token = std::string_view(text).substr(from, to - from);
      // Shorter words are the provider's prose ("key: missing"), not keys.
      if (token.size() < kMinMaskedToken || isFingerprint(token)) continue;
      hit(from, to, keyFingerprint(token));
    }
  }
}

// JSON text quoted inside JSON text, as proxies pass on what they were told,
// is read this many levels deep.
constexpr int kEscapeLevels = 3;

}  // namespace

std::string maskKeys(std::string_view text, const std::vector<std::string>& keys) {
  return maskKeysWith(text, keys, findKeyRuns);
}

std::string maskKeysWith(std::string_view text, const std::vector<std::string>& keys, const KeyRunFinder& runs) {
  // Longer keys first: a key that holds another one is masked whole.
  std::vector<std::string_view> order;
  for (const std::string& raw : keys)
    if (auto k = trimSpace(raw); !k.empty()) order.push_back(k);
  std::ranges::stable_sort(order, std::ranges::greater{}, &std::string_view::size);

  // The text as written, then as each level of JSON escapes reads it: a key
  // written "\u0073k-…" or "sk\/…" is found in the reading and its escapes
  // replaced in the text.
  std::vector<Hit> hits;
  std::optional<Reading> reading = Reading{std::string(text), {}, {}};
  for (int level = 0; reading && level <= kEscapeLevels; ++level) {
    findKeys(*reading, level, order, runs, hits);
    reading = unescapedOnce(*reading);
  }
  if (hits.empty()) return std::string(text);

  // One order whatever order the finds came in: the same span found for two
  // keys gives the same text every time.
  std::ranges::sort(hits, [](const Hit& a, const Hit& b) {
    if (a.begin != b.begin) return a.begin < b.begin;
    if (a.end != b.end) return a.end > b.end;
    if (a.names(b) != b.names(a)) return a.names(b);
    return a.fp < b.fp;
  });
  std::string out;
  out.reserve(text.size());
  size_t done = 0;
  for (size_t i = 0; i < hits.size();) {
    Hit merged = hits[i];
    for (++i; i < hits.size() && hits[i].begin < merged.end; ++i) {
      merged.end = std::max(merged.end, hits[i].end);
      if (hits[i].names(merged)) {
        merged.level = hits[i].level;
        merged.len = hits[i].len;
        merged.fp = hits[i].fp;
      }
    }
    out.append(text.substr(done, merged.begin - done));
    out += merged.fp;
    done = merged.end;
  }
  out.append(text.substr(done));
  return out;
}

std::string newKeyID(std::string_view code, std::string_view fingerprint) {
  return std::string(code) + "#" + std::string(fingerprint);
}

bool parseKeyID(std::string_view id, std::string& code, std::string& fingerprint) {
  code.clear();
  fingerprint.clear();
  size_t at = id.find('#');
  if (at == std::string_view::npos || at == 0 || at + 1 == id.size()) return false;
  code = std::string(id.substr(0, at));
  fingerprint = std::string(id.substr(at + 1));
  return true;
}

KeyStore::KeyStore(std::string folder, std::shared_ptr<Logger> logger)
    : folder_(std::move(folder)), logger_(logger ? std::move(logger) : Logger::discard()) {}

Result<std::string> KeyStore::code(std::string_view code) const {
  if (trimSpace(folder_).empty()) return fail(ErrNoKeyDir);
  Provider p;
  if (!findProvider(code, p)) return fail(ErrNoSuchProvider);
  return p.code;
}

Result<std::string> KeyStore::filePath(std::string_view c) const {
  auto k = code(c);
  if (!k) return k;
  return folder_ + "/llm-" + *k + ".keys";
}

Result<std::string> KeyStore::legacyPath(std::string_view c) const {
  auto k = code(c);
  if (!k) return k;
  return folder_ + "/llm-" + *k + ".key";
}

KeyStore::Loaded KeyStore::load(const std::string& c) const {
  Loaded out;
  auto path = filePath(c);
  auto legacy = legacyPath(c);
  if (!path || !legacy) return out;
  bool from_key_file = true;
  auto content = readFileLimited(*path, kMaxKeyFileBytes);
  if (!content) {
    from_key_file = false;
    content = readFileLimited(*legacy, kMaxKeyFileBytes);
    if (!content) return out;
  }
  std::string text = std::move(*content);
  if (platform::isProtected(text)) {
    auto plain = platform::unprotectText(folder_, purposeOf(c), text);
    if (!plain) {
      // Never taken as plain text: the sealed form would go out as a bearer key.
      out.unreadable = true;
      out.unreadable_path = from_key_file ? *path : *legacy;
      bool first = warned_.withLock([&](std::set<std::string>& w) { return w.insert(c).second; });
      if (first)
        logger_->warn("llm key file does not open; its keys are left out",
                      {kv("path", out.unreadable_path), kv("error", plain.error().message())});
      return out;
    }
    text = std::move(*plain);
  }
  if (from_key_file) {
    out.keys = parseKeys(text);
  } else if (auto k = trimSpace(text); !k.empty()) {
    out.keys.push_back({keyFingerprint(k), std::string(k)});
  }
  return out;
}

std::vector<Key> KeyStore::list(std::string_view c) const {
  auto k = code(c);
  if (!k) return {};
  return load(*k).keys;
}

std::string KeyStore::read(std::string_view c, std::string_view fingerprint) const {
  for (auto& k : list(c))
    if (k.fingerprint == fingerprint) return std::move(k.value);
  return "";
}

std::mutex& KeyStore::fileLock(const std::string& c) const {
  static std::mutex registry_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard g(registry_mu);
  auto& m = locks[folder_ + "/llm-" + c + ".keys"];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

Error KeyStore::writeList(const std::string& c, const std::vector<Key>& keys) {
  auto path = filePath(c);
  if (!path) return path.error();
  auto legacy = legacyPath(c);
  if (!legacy) return legacy.error();
  if (keys.empty()) {
    if (Error e = removeIfPresent(*path); !e.ok()) return e;
    return removeIfPresent(*legacy);
  }
  std::string plain;
  for (const auto& k : keys) plain += k.value + "\n";
  auto sealed = platform::protectText(folder_, purposeOf(c), plain);
  if (!sealed) return wrap(sealed.error(), "protect {}", *path);
  if (Error e = writeFileAtomic(*path, *sealed, 0600); !e.ok()) return e;
  return removeIfPresent(*legacy);
}

Error KeyStore::add(std::string_view c, std::string_view key) {
  auto k = trimSpace(key);
  if (k.empty()) return Error("khoá rỗng");
  auto cc = code(c);
  if (!cc) return cc.error();
  std::lock_guard g(fileLock(*cc));
  if (Error e = keyLoss(); !e.ok()) return e;
  Loaded have = load(*cc);
  std::string fp = keyFingerprint(k);
  for (const auto& h : have.keys)
    if (h.fingerprint == fp) return Error();
  if (have.unreadable) {
    // Kept aside, not overwritten: the install key that sealed it may come back.
    auto aside = moveAside(have.unreadable_path);
    if (!aside) return aside.error();
    logger_->warn("llm key file that does not open moved aside", {kv("path", *aside)});
    warned_.withLock([&](std::set<std::string>& w) { w.erase(*cc); });
  }
  have.keys.push_back({std::move(fp), std::string(k)});
  return writeList(*cc, have.keys);
}

Error KeyStore::remove(std::string_view c, std::string_view fingerprint) {
  auto cc = code(c);
  if (!cc) return cc.error();
  std::lock_guard g(fileLock(*cc));
  if (Error e = keyLoss(); !e.ok()) return e;
  Loaded have = load(*cc);
  std::vector<Key> kept;
  for (auto& k : have.keys)
    if (k.fingerprint != fingerprint) kept.push_back(std::move(k));
  if (kept.size() == have.keys.size()) return ErrNoSuchKey;
  return writeList(*cc, kept);
}

std::vector<std::string> KeyStore::sealedWithoutKey() const {
  // Every sealed file of the folder counts, the memory writer's key too: a
  // new install key would leave each of them unreadable.
  if (trimSpace(folder_).empty() || platform::hasInstallKey(folder_)) return {};
  return platform::protectedFilesIn(folder_);
}

Error KeyStore::keyLoss() const {
  std::vector<std::string> files = sealedWithoutKey();
  if (files.empty()) return Error();
  return Error::withCause(fmt::format(
      "thiếu {}/{} nên các tệp khoá {} không mở được; daemon không tạo khoá cài đặt mới khi còn các tệp ấy — "
      "chép lại protect.key đã sao lưu vào thư mục dữ liệu, hoặc tự xoá các tệp ấy nếu bỏ hẳn các khoá trong đó",
      folder_, platform::kProtectKeyFile, joinStrings(files, ", ")), ErrInstallKeyLost);
}

std::vector<std::string> KeyStore::values() const {
  std::vector<std::string> out;
  for (const auto& p : providerCatalogue())
    for (auto& k : list(p.code))
      if (!k.value.empty()) out.push_back(std::move(k.value));
  return out;
}

size_t KeyStore::total() const {
  size_t n = 0;
  for (const auto& p : providerCatalogue()) n += count(p.code);
  return n;
}

std::vector<std::string> KeyStore::chain() const {
  std::vector<std::string> out;
  for (const auto& p : providerCatalogue())
    for (const auto& k : list(p.code)) out.push_back(newKeyID(p.code, k.fingerprint));
  return out;
}

std::vector<std::string> KeyStore::providersWithKeys() const {
  std::vector<std::string> out;
  for (const auto& p : providerCatalogue())
    if (count(p.code) > 0) out.push_back(p.code);
  return out;
}

}  // namespace tv::llm
