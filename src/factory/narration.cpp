/*
 * Places the text of each scene on a timeline and has the pieces spoken in turn. NarrateScenes
 * checks the whole input before the first call to the speaker, then follows the steps from
 * planNarration, which itself touches no file. A failure ends the run, but the tracks made so far
 * stay in the result beside the error.
 */
#include "factory/narration.h"

#include <filesystem>

#include "base/text.h"

namespace tv::factory {

namespace {
constexpr std::size_t kNarrationTextMax = 20000;
}  // namespace

NarrationPlan planNarration(const std::string& dir, const std::string& voice,
                            const std::vector<NarrationScene>& scenes) {
  NarrationPlan plan;
  const std::string ext = VoiceNeedsLocalEngine(voice) ? ".wav" : ".mp3";
  int64_t t = 0;
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    const NarrationScene& s = scenes[i];
    // Numbers follow the scenes, not the steps, so a silent scene leaves a gap in the file names.
    const int n = static_cast<int>(i + 1);
    if (!trimSpace(s.text).empty()) {
      plan.steps.push_back(
          {n, t, s.text, (std::filesystem::path(dir) / ("loi-canh-" + std::to_string(n) + ext)).string()});
    } else {
      ++plan.silent;
    }
    // Silent scenes take up time too, so later speech stays with its picture: lengths of 3, 0 and
    // 2.5 start at 0, 3000 and 8000 ms.
    t += static_cast<int64_t>((s.sec > 0 ? s.sec : 5) * 1000);
  }
  return plan;
}

Narration NarrateScenes(const Ctx& ctx, const Speaker& speaker, const std::string& dir, const ProgressFunc& progress,
                        double speed, const std::string& voice, const std::vector<NarrationScene>& scenes) {
  Narration out;
  if (scenes.empty()) {
    out.err = Error("không có cảnh nào để đọc");
    return out;
  }
  if (!ValidVoice(voice)) {
    out.err = Error("giọng không hợp lệ: " + voice);
    return out;
  }
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    // Counted in characters, since accented letters take several bytes in UTF-8.
    const std::size_t len = runeCount(scenes[i].text);
    if (len > kNarrationTextMax) {
      out.err = errorf("lời cảnh {} dài {} ký tự, quá trần {}", i + 1, len, kNarrationTextMax);
      return out;
    }
  }
  NarrationPlan plan = planNarration(dir, voice, scenes);
  out.silent = plan.silent;
  if (plan.steps.empty()) {
    out.err = Error("không cảnh nào có chữ để đọc");
    return out;
  }
  const std::size_t n = plan.steps.size();
  for (std::size_t k = 0; k < n; ++k) {
    const NarrationStep& step = plan.steps[k];
    if (Error e = speaker.Speak(ctx, step.text, speed, voice, step.out); !e.ok()) {
      out.err = wrap(e, "đọc lời cảnh {}", step.scene);
      return out;
    }
    if (!fileExists(step.out)) {
      out.err = errorf(
          "đọc lời cảnh {}: engine chạy xong nhưng không tạo ra tệp (engine giọng qua mạng cần mạng — kiểm lại kết nối)",
          step.scene);
      return out;
    }
    out.tracks.push_back({step.out, step.at_ms});
    // Whole percent, rounded down: three steps report 33, 66 and 100.
    if (progress) progress(static_cast<int64_t>((k + 1) * 100 / n));
  }
  return out;
}

}  // namespace tv::factory
