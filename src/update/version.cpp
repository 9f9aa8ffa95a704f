/*
 * Turns version texts into numbers plus pre-release identifiers and ranks them. Compare reads both
 * texts with parse and hands the results to cmp, which settles on the numbers first and turns to
 * cmpPreID only when both sides carry identifiers. No state is kept between calls.
 */
#include "update/version.h"

#include <charconv>
#include <optional>

#include "base/text.h"

namespace tv::update {

namespace {

// A whole decimal integer with an optional leading minus that fits 64 bits.
std::optional<int64_t> signedDecimal(std::string_view s) {
  std::string_view digits = s.starts_with('-') ? s.substr(1) : s;
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Digits alone do not promise a fit: 9223372036854775808 passes the loop above and is turned
  // down here as out of range, so cmpPreID then ranks it as alphanumeric.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Result<Version> parse(std::string_view text) {
  std::string_view s = trimSpace(text);
  if (s.empty()) return fail(Error("rỗng"));
  if (s.front() == 'v') {
    s.remove_prefix(1);
    if (s.empty()) return fail(Error("chỉ có tiền tố v"));
  }
  // Build metadata goes before the dash is looked for, so 1.2.3+a-b has no pre-release.
  if (size_t plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  std::string_view core = s;
  std::string_view pre;
  bool dashed = false;
  // The first dash splits and later ones stay in the identifier: 1.0.0-rc-1 gives the core 1.0.0
  // and the single identifier rc-1.
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    pre = s.substr(dash + 1);
    dashed = true;
  }
  std::vector<std::string_view> parts = split(core, ".");
  if (parts.size() > 3) return fail(errorf("có {} đoạn số, tối đa 3", parts.size()));
  int64_t nums[3] = {0, 0, 0};
  for (size_t i = 0; i < parts.size(); ++i) {
    std::optional<int64_t> n = parts[i].starts_with('-') ? std::nullopt : signedDecimal(parts[i]);
    if (!n) return fail(errorf("đoạn số {} không phải số nguyên không âm", quote(parts[i])));
    nums[i] = *n;
  }
  Version v{nums[0], nums[1], nums[2], {}};
  if (!pre.empty()) {
    for (std::string_view id : split(pre, ".")) {
      if (id.empty()) return fail(Error("pre-release có đoạn rỗng"));
      v.pre.emplace_back(id);
    }
  } else if (dashed) {
    return fail(Error("pre-release rỗng sau dấu -"));
  }
  return v;
}

int cmpPreID(std::string_view x, std::string_view y) {
  std::optional<int64_t> nx = signedDecimal(x);
  std::optional<int64_t> ny = signedDecimal(y);
  // By value, 2 comes before 10; a byte comparison would reverse them.
  if (nx && ny) return *nx < *ny ? -1 : (*nx > *ny ? 1 : 0);
  if (nx) return -1;
  if (ny) return 1;
  int c = x.compare(y);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int cmp(const Version& a, const Version& b) {
  const int64_t an[3] = {a.major, a.minor, a.patch};
  const int64_t bn[3] = {b.major, b.minor, b.patch};
  for (int i = 0; i < 3; ++i)
    if (an[i] != bn[i]) return an[i] < bn[i] ? -1 : 1;
  if (a.pre.empty() && b.pre.empty()) return 0;
  if (a.pre.empty()) return 1;
  if (b.pre.empty()) return -1;
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i)
    if (int c = cmpPreID(a.pre[i], b.pre[i]); c != 0) return c;
  // The shared identifiers are equal, so the longer list is newer: 1.0.0-rc ranks below
  // 1.0.0-rc.1.
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

Result<int> Compare(std::string_view a, std::string_view b) {
  auto va = parse(a);
  if (!va) return fail(wrap(va.error(), "phiên bản {}", quote(a)));
  auto vb = parse(b);
  if (!vb) return fail(wrap(vb.error(), "phiên bản {}", quote(b)));
  return cmp(*va, *vb);
}

}  // namespace tv::update
