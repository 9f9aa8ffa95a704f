// The chat's opening banner: a picture of a gate with a yarrow under its beam
// beside the agent's name, the session and the keys, sized to the console.
#include <cmath>

#include <fmt/format.h>

#include "cli/yarrow_markdown.h"
#include "cli/yarrowgate.h"

namespace tv::cli {

namespace {

// Draws the pictures from formulas and sets them beside the text rows. bannerPixel colours one
// pixel, drawBannerArt packs two pixel rows into each console line, and bannerPictures keeps the
// finished drawings. bannerText builds its rows first, because pickBannerArt needs the widest of
// them to see which picture fits, then joins both blocks line by line. printBanner supplies the
// console width and emits the result.
struct BannerRGB {
  int r = 0, g = 0, b = 0;
  bool on = false;
};

constexpr BannerRGB kBeam{150, 32, 36, true};
constexpr BannerRGB kWood{204, 64, 48, true};
constexpr BannerRGB kPetal{244, 238, 206, true};
constexpr BannerRGB kHeart{238, 196, 72, true};
constexpr BannerRGB kStem{96, 160, 72, true};
constexpr BannerRGB kGrass{60, 118, 60, true};

// The picture at pixel (x, y) of a w × h grid: a gate of two beams and two
// pillars, a yarrow head of small flowers on a stem between them, grass below.
BannerRGB bannerPixel(int x, int y, int w, int h) {
  // Samples the pixel's centre as fractions of the grid, so one set of shapes serves every size.
  // The first matching test below wins, so their order is the painting order: a beam hides the
  // pillar behind it.
  const double u = (x + 0.5) / w, v = (y + 0.5) / h;
  const double lift = 0.06 * std::pow(2 * u - 1, 2);  // the top beam curves up at its ends
  if (v > 0.92) return kGrass;
  if (v >= 0.08 - lift && v < 0.18 - lift && u > 0.02 && u < 0.98) return kBeam;
  if (v >= 0.30 && v < 0.38 && u > 0.10 && u < 0.90) return kWood;
  // Pillars start inside the top beam so that its curve leaves no gap: at u = 0.17 lift is about
  // 0.026 and the beam ends near v = 0.154, below the pillar's start at 0.14.
  if (v >= 0.14 && ((u > 0.17 && u < 0.29) || (u > 0.71 && u < 0.83))) return kWood;
  // The yarrow: a flat head of flowers and its stem.
  const double fx[] = {0.40, 0.50, 0.60, 0.45, 0.55};
  const double fy[] = {0.52, 0.48, 0.52, 0.60, 0.60};
  for (int i = 0; i < 5; ++i) {
    // Distances go back to pixels, so flowers don't shrink with the picture. On the 20 × 24 grid,
    // pixel (9, 11) has d of about 0.25 from the middle flower and is heart; (9, 10) has about
    // 1.29 and is petal.
    const double dx = (u - fx[i]) * w, dy = (v - fy[i]) * h;
    const double d = dx * dx + dy * dy;
    if (d < 0.6) return kHeart;
    if (d < 2.2) return kPetal;
  }
  if (v > 0.62 && std::fabs(u - 0.5) * w < 0.6) return kStem;
  return {};
}

BannerArt drawBannerArt(int width, int lines) {
  BannerArt art;
  art.width = width;
  art.colored = true;
  const int h = lines * 2;
  for (int row = 0; row < lines; ++row) {
    std::string line;
    for (int x = 0; x < width; ++x) {
      BannerRGB top = bannerPixel(x, row * 2, width, h), bottom = bannerPixel(x, row * 2 + 1, width, h);
      if (!top.on && !bottom.on) {
        // The reset stops the background colour of the cell before from running into the blank
        // one.
        line += "\x1b[0m ";
      } else if (top.on && !bottom.on) {
        line += fmt::format("\x1b[49;38;2;{};{};{}m▀", top.r, top.g, top.b);
      } else if (!top.on) {
        line += fmt::format("\x1b[49;38;2;{};{};{}m▄", bottom.r, bottom.g, bottom.b);
      } else {
        // A half block shows two pixels in one cell: the foreground paints the upper, the
        // background the lower.
        line += fmt::format("\x1b[38;2;{};{};{};48;2;{};{};{}m▀", top.r, top.g, top.b, bottom.r, bottom.g, bottom.b);
      }
    }
    line += std::string(kStyleReset);
    art.lines.push_back(std::move(line));
  }
  return art;
}

}  // namespace

const std::vector<BannerArt>& bannerPictures() {
  // Keep these widest first: pickBannerArt takes the first that fits.
  static const std::vector<BannerArt> pictures = {drawBannerArt(20, 12), drawBannerArt(16, 10), drawBannerArt(12, 7)};
  return pictures;
}

const BannerArt& smallBannerPicture() {
  static const BannerArt art{{
                                 "█▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀█",
                                 " ▐█▀▀▀▀▀▀▀▀▀▀▀▀█▌ ",
                                 " ▐█    ▄▀▀▄    █▌",
                             },
                             18,
                             false};
  return art;
}

int artWidth(const std::vector<std::string>& lines) {
  int w = 0;
  for (const std::string& l : lines) w = std::max(w, cellWidth(stripSGR(l)));
  return w;
}

BannerArt pickBannerArt(int width, const std::vector<std::string>& text_lines) {
  int t = 0;
  for (const std::string& l : text_lines) t = std::max(t, cellWidth(stripSGR(l)));
  if (width == 0) return smallBannerPicture();
  // The 5 is the layout of bannerText: two cells before the picture and three after it. With width
  // 77 and 46 cells of text, 26 remain and the 20-cell picture fits; width 69 leaves 18, so the
  // 16-cell one is taken.
  const int a = width - t - 5;
  for (const BannerArt& art : bannerPictures())
    if (art.width <= a) return art;
  if (smallBannerPicture().width <= a) return smallBannerPicture();
  return BannerArt{};
}

std::string modeLabel(std::string_view mode) {
  if (mode == "tiet_kiem") return "Tiết kiệm";
  if (mode == "chat_luong") return "Chất lượng";
  if (mode == "can_bang") return "Cân bằng";
  return std::string(mode);
}

std::string keyRow(std::string_view key, std::string_view key_color, std::string_view icon,
                   std::string_view icon_color, std::string_view text) {
  // Key and icon are padded as bare text and coloured around the padding, so the columns line up
  // whatever the colours.
  return fmt::format("{}{}{}{}{}{}{}{}{}", key_color, padRight(key, 11), kStyleReset, icon_color, padRight(icon, 3),
                     kStyleReset, kStyleGrey, text, kStyleReset);
}

std::string bannerText(std::string_view sid, std::string_view mode, int width) {
  const std::string grey(kStyleGrey), reset(kStyleReset);
  std::vector<std::string> text = {
      std::string(kStyleGreen) + "●" + reset + " yarrowgate " + grey + "· cổng LLM của TellVane" + reset,
      grey + "phiên " + std::string(sid.substr(0, 8)) + reset,
      "",
      keyRow("Enter", "", "↵", kStyleGreen, "gửi"),
      keyRow("/", kStyleCyan, "▸", kStyleCyan, "mở bảng lệnh (↑↓ chọn, Tab nhận)"),
      keyRow("Ctrl-C", "", "⏻", kStyleRed, "thoát"),
  };
  if (!mode.empty()) {
    text.push_back("");
    text.push_back(
        keyRow("Nếp chạy", "", "⚙", kStyleMagenta, reset + modeLabel(mode) + grey + " (gõ /yarrowgate để đổi)"));
  }
  BannerArt art = pickBannerArt(width, text);
  const size_t r = std::max(art.lines.size(), text.size());
  // Centres the shorter block against the taller: 12 picture lines beside 8 text rows start the
  // text at row 2.
  const size_t art_start = (r - art.lines.size()) / 2, text_start = (r - text.size()) / 2;
  std::string out = "\n";
  for (size_t i = 0; i < r; ++i) {
    out += "  ";
    if (i >= art_start && i < art_start + art.lines.size()) {
      const std::string& line = art.lines[i - art_start];
      if (art.colored)
        out += line;
      else
        out += std::string(kStyleGreen) + line + reset + std::string(static_cast<size_t>(std::max(0, art.width - cellWidth(line))), ' ');
    } else {
      out.append(static_cast<size_t>(art.width), ' ');
    }
    out += "   ";
    if (i >= text_start && i < text_start + text.size()) out += text[i - text_start];
    out += "\n";
  }
  out += "\n";
  return out;
}

void YarrowAgent::printBanner(std::string_view mode) {
  // A missing width function or a count below 1 becomes 0, which selects the small plain picture;
  // 80 columns give 77.
  const int cols = console.columns ? console.columns() : 0;
  emit(bannerText(sid, mode, cols < 1 ? 0 : cols - 3));
}

}  // namespace tv::cli
