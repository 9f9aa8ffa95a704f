/*
 * Turns the text of an .srt file into scenes for a video. SRTToScenes has ParseSRT read the cues,
 * GroupSRTScenes merge neighbours into longer stretches, and then converts each stretch to text
 * with a length in seconds. Times stay whole milliseconds until that last step. Unreadable blocks
 * are skipped silently; a file without one readable cue, or with too many scenes, is an error.
 */
#include "factory/subtitles.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/text.h"

namespace tv::factory {

namespace {

constexpr std::size_t kMaxScenes = 30;
constexpr double kMaxSceneSec = 120;

// Compiled on first use, not before main in every process.
const RE2& stampPattern() {
  static const RE2 re(R"((\d+):(\d{2}):(\d{2})[,.](\d{1,3}))");
  return re;
}
const RE2& blockPattern() {
  static const RE2 re(R"(\n\s*\n)");
  return re;
}

// `from` must not be empty: the search would then find the same place forever.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t start = 0;
  for (std::size_t at = s.find(from); at != std::string_view::npos; at = s.find(from, start)) {
    out.append(s.substr(start, at - start)).append(to);
    start = at + from.size();
  }
  out.append(s.substr(start));
  return out;
}

// The pieces are views into `text`, which must outlive them. A match holds at least two newlines,
// so the loop moves forward each time; text without a blank line comes back as one block.
std::vector<std::string_view> splitBlocks(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  while (start <= text.size() &&
         blockPattern().Match(input, start, text.size(), RE2::UNANCHORED, &match, 1)) {
    const std::size_t at = static_cast<std::size_t>(match.data() - text.data());
    out.push_back(text.substr(start, at - start));
    start = at + match.size();
  }
  out.push_back(text.substr(start));
  return out;
}

std::string joinKept(const std::vector<std::string_view>& lines, std::size_t from) {
  std::string s;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) s += ' ';
    s += lines[i];
  }
  return trimmed(s);
}

}  // namespace

int64_t srtToMs(std::string_view h, std::string_view m, std::string_view s, std::string_view frac) {
  auto num = [](std::string_view d) {
    int64_t v = 0;
    for (char c : d) v = v * 10 + (c - '0');
    return v;
  };
  std::string f(frac);
  // Pads on the right because the digits are a decimal fraction: ",5" becomes 500 ms and ",05"
  // becomes 50. So 00:01:02,5 gives 60000 + 2000 + 500 = 62500.
  f.resize(3, '0');
  return num(h) * 3600000 + num(m) * 60000 + num(s) * 1000 + num(f);
}

std::vector<SRTCue> ParseSRT(std::string_view raw) {
  if (raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);
  // "\r\n" has to go first. Replacing "\r" first would make two newlines of it, and each line
  // would become a block of its own.
  std::string text = replaceAll(replaceAll(raw, "\r\n", "\n"), "\r", "\n");
  text = trimmed(text);
  std::vector<SRTCue> cues;
  for (std::string_view block : splitBlocks(text)) {
    std::vector<std::string_view> kept;
    for (std::string_view line : split(block, "\n"))
      if (!trimSpace(line).empty()) kept.push_back(line);
    // Lines above the timing line, usually the cue's number, are ignored, so a block without a
    // number is read as well.
    auto timing = std::find_if(kept.begin(), kept.end(),
                               [](std::string_view l) { return l.find("-->") != std::string_view::npos; });
    if (timing == kept.end()) continue;
    re2::StringPiece input(timing->data(), timing->size());
    re2::StringPiece g[5];
    int64_t ms[2];
    int found = 0;
    std::size_t pos = 0;
    // Takes the first two stamps; anything after them on the line is ignored.
    while (found < 2 && stampPattern().Match(input, pos, input.size(), RE2::UNANCHORED, g, 5)) {
      ms[found++] = srtToMs(g[1], g[2], g[3], g[4]);
      pos = static_cast<std::size_t>(g[0].data() - input.data()) + std::max<std::size_t>(g[0].size(), 1);
    }
    if (found < 2) continue;
    SRTCue c;
    // Numbered by position among the cues kept, so skipped blocks leave no gaps.
    c.Index = static_cast<int64_t>(cues.size()) + 1;
    c.StartMs = ms[0];
    c.EndMs = ms[1];
    c.Text = joinKept(kept, static_cast<std::size_t>(timing - kept.begin()) + 1);
    cues.push_back(std::move(c));
  }
  return cues;
}

// The three bounds are in seconds. `group` points into `cues`, which must stay unchanged during
// the call.
std::vector<SRTScene> GroupSRTScenes(const std::vector<SRTCue>& cues, double first, double second, double limit) {
  first *= 1000;
  second *= 1000;
  limit *= 1000;
  std::vector<SRTScene> scenes;
  std::vector<const SRTCue*> group;
  auto close = [&] {
    if (group.empty()) return;
    SRTScene s;
    s.Index = static_cast<int64_t>(scenes.size()) + 1;
    s.StartMs = group.front()->StartMs;
    s.EndMs = group.back()->EndMs;
    std::string t;
    for (std::size_t i = 0; i < group.size(); ++i) t += (i ? " " : "") + group[i]->Text;
    s.Text = trimmed(t);
    s.CueFirst = group.front()->Index;
    s.CueLast = group.back()->Index;
    scenes.push_back(std::move(s));
    group.clear();
  };
  for (const SRTCue& c : cues) {
    // Checked before adding, so the cue that would pass the limit opens the next scene. A single
    // cue longer than the limit still becomes a scene, since an empty group is not tested.
    if (!group.empty() && static_cast<double>(c.EndMs - group.front()->StartMs) > limit) close();
    group.push_back(&c);
    const double span = static_cast<double>(group.back()->EndMs - group.front()->StartMs);
    // With 30, 25 and 35, back-to-back cues of 8 s close at 32 s; cues of 12 s close at 24 s,
    // because a third would reach 36.
    if (span >= first && span >= second) close();
  }
  close();
  return scenes;
}

Result<std::vector<ScriptScene>> SRTToScenes(std::string_view text) {
  std::vector<SRTCue> cues = ParseSRT(text);
  if (cues.empty())
    return fail(Error(
        "không đọc được dòng phụ đề nào: tệp có đúng định dạng .srt không? (mỗi khối cần một dòng mốc thời gian dạng "
        "00:00:01,000 --> 00:00:04,000)"));
  std::vector<SRTScene> groups = GroupSRTScenes(cues, 30, 25, 35);
  if (groups.size() > kMaxScenes)
    return fail(errorf("phụ đề này chia ra {} cảnh, quá trần {} cảnh một video. Cắt bớt phụ đề rồi dựng làm nhiều video",
                       groups.size(), kMaxScenes));
  std::vector<ScriptScene> out;
  for (const SRTScene& g : groups) {
    // An end before the start counts as 0 seconds. A lone cue of 200 s is cut to 120.
    const double sec = g.EndMs < g.StartMs ? 0 : static_cast<double>(g.EndMs - g.StartMs) / 1000;
    out.push_back({g.Text, std::min(sec, kMaxSceneSec)});
  }
  return out;
}

}  // namespace tv::factory
