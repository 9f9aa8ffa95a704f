/*
 * Lays out an empty knowledge vault on disk and tells other code what its starter files are. Two
 * tables drive it: seedKBVault makes the folders of kFolders, then writes the entries of
 * kStarterFiles that are absent, while kbStarterFiles and kbSeededAgentFile read the second table
 * too, so names and contents stay in one place. A wiki folder below the root is the mark that a
 * vault needs no seeding. kbVaultNow puts the seeding between two resolutions of the home vault.
 */
#include "kb/seed.h"

#include "base/files.h"
#include "kb/page.h"
#include "kb/paths.h"
#include "platform/rooted.h"

namespace tv::kb {

namespace {

// The vault guide for the people and agents who fill the vault.
constexpr std::string_view kGuide = R"md(# CLAUDE.md — sơ đồ kho tri thức

Kho này là trí nhớ dài hạn của bạn, được giao trống. Phần mềm mang tới cách nói chuyện, không mang
tới kiến thức chuyên môn của bạn: nội dung do bạn và agent của bạn viết vào. Người và agent đều
đọc tệp này trước khi thêm hay sửa trang.

## Ba tầng

1. `raw/` — tệp nguồn, không bao giờ sửa: bài cắt từ web, PDF, ghi chú, biên bản.
   Bot không đọc tầng này để trả lời khách.
2. `wiki/` — các trang do bạn và agent viết. Bot chỉ dùng trang có `status: active` thuộc `shared`
   hoặc thuộc scope riêng của nhóm.
3. `reference/` — tài liệu về chính hệ thống, dành cho người vận hành. Không phải tri thức;
   bot không đọc.

## Nạp nguồn bằng Claude + Obsidian

1. Bỏ tệp nguồn vào `raw/` và để nguyên để còn đối chiếu; tệp đính kèm để trong `raw/assets/`.
2. Nhờ Claude đọc nguồn, viết một trang tóm tắt đầy đủ trong `wiki/sources/`, rồi cập nhật các trang
   thực thể, khái niệm hay chủ đề liên quan bằng cách dẫn tới trang đó, không chép lại.
3. Để trang ở `status: draft` cho tới khi nội dung được duyệt; chỉ chuyển sang `status: active` sau
   khi duyệt, vì bot không trả lời từ bản nháp.
4. Sau mỗi lần nạp, cập nhật `wiki/index.md` và thêm một dòng vào cuối `log.md`.

## Năm nhóm trong wiki/

| Thư mục | Chứa gì |
|---|---|
| `sources/` | mỗi nguồn đã đọc một trang tóm tắt |
| `entities/` | người, công ty, tổ chức, sản phẩm, dự án |
| `concepts/` | khung, ý tưởng, phương pháp, nguyên tắc |
| `topics/` | tổng hợp một chủ đề qua nhiều nguồn |
| `analyses/` | kết quả của một lần tra cứu, sắp xếp lại thành trang |

## Khi nguồn mới đá nguồn cũ

Ghi cả hai, không bao giờ ghi đè im lặng. Thêm vào trang liên quan một mục `## Mâu thuẫn` nêu cả
hai phía, mỗi phía kèm nguồn và ngày ghi nhận, và nói rõ phía nào đang được dùng, vì sao.

Ghi đè lặng lẽ và những trang nói ngược nhau mà không nói trang nào mới hơn, cùng với việc quên
cập nhật, là những lý do chính khiến bot trả lời sai.

## Trước khi viết: ra đề bài

Viết ra trước những câu hỏi mà bot phải trả lời được, rồi mới dựng cây trang quanh các câu hỏi đó.
Một kho sắp xếp đẹp mà không ai hỏi tới thì vô dụng. Mỗi câu hỏi nên dẫn tới ít nhất một trang.

## Mỗi trang nên có

```
---
name: Tên trang
kind: entities
short: một dòng nói trang này về cái gì
status: active
scopes: [shared]
tags: [thẻ, thẻ]
---
```

- `short` là dòng hiện trong cây trang: viết cho người đang đi tìm.
- `shared` phục vụ mọi nhóm; tri thức riêng dùng một scope khai trong luật định tuyến Zalo, ví dụ
  `scopes: [sales]`.
- Nội dung chưa sẵn sàng thì để `status: draft`; bot bỏ qua trang nháp.
)md";

constexpr std::string_view kLog = R"md(# Nhật ký

Ghi chép theo thời gian: nạp nguồn, tra cứu, dọn dẹp. Chỉ THÊM vào cuối, không sửa dòng cũ.
)md";

// The header makes this an active, shared page like one written by hand, so its filler sentence
// has to be known to retrieval by its text, through kbStarterIndexPlaceholder.
constexpr std::string_view kIndex = R"md(---
name: Mục lục
kind: topics
short: có những trang gì trong kho này
status: active
scopes: [shared]
---

# Mục lục

Chưa có trang nào. Thêm trang rồi ghi nó vào đây — đây là chỗ agent xem trước khi đi tìm.

## Nguồn

## Thực thể

## Khái niệm

## Chủ đề
)md";

// Relative to the root, parents before their children. `wiki` has to stay in the list, since
// seedKBVault and kbSeededAgentFile both recognise a seeded vault by it.
constexpr const char* kFolders[] = {"wiki",        "wiki/sources", "wiki/entities", "wiki/concepts", "wiki/topics",
                                    "wiki/analyses", "raw",          "raw/assets",    "reference"};

struct StarterFile {
  const char* dir;  // relative to the root, "" for the root itself
  const char* name;
  std::string_view content;
  bool for_agents;  // instructions for the agents who fill the vault, not knowledge
};
// A `dir` here must be "" or one of kFolders, because seedKBVault opens it without creating it.
constexpr StarterFile kStarterFiles[] = {
    {"", "CLAUDE.md", kGuide, true},
    {"", "log.md", kLog, false},
    {"wiki", "index.md", kIndex, false},
};

}  // namespace

// Has to stay identical to the sentence in kIndex; changing one alone would leave retrieval
// looking for a text the seeded page does not contain.
std::string_view kbStarterIndexPlaceholder() {
  return "Chưa có trang nào. Thêm trang rồi ghi nó vào đây — đây là chỗ agent xem trước khi đi tìm.";
}

// The paths are built anew on each call; the contents are views of string literals and stay valid
// for the life of the process.
std::vector<std::pair<std::string, std::string_view>> kbStarterFiles() {
  std::vector<std::pair<std::string, std::string_view>> out;
  for (const StarterFile& f : kStarterFiles) out.emplace_back(joinPath(f.dir, f.name), f.content);
  return out;
}

// Compares the bare file name exactly, case included, and looks at the disk only once it matches.
// With a folder `/v/wiki` present, `/v/CLAUDE.md` gives true, while `/v/raw/CLAUDE.md` asks for
// `/v/raw/wiki` and gives false when there is none.
bool kbSeededAgentFile(std::string_view path) {
  const std::string name = baseName(path);
  for (const StarterFile& f : kStarterFiles)
    if (f.for_agents && *f.dir == '\0' && name == f.name) return isDir(joinPath(dirName(path), "wiki"));
  return false;
}

Result<bool> seedKBVault(const KBVault& vault) {
  if (vault.origin != "home" && vault.origin != "project-managed") return false;
  if (vault.root.empty() || isDir(joinPath(vault.root, "wiki"))) return false;
  // The root is taken as configured (it may itself be a link); everything
  // below it is created without following a link out of it.
  if (Error e = ensureDir(vault.root, 0700); !e.ok()) return fail(wrap(e, "dựng kho tri thức"));
  auto root = platform::openRootDir(vault.root);
  if (!root) return fail(wrap(root.error(), "dựng kho tri thức"));
  // Folders come before files: the loop below opens `wiki` with creation off and would fail if it
  // were not there yet.
  for (const char* folder : kFolders) {
    auto d = platform::openDirBeneath(*root, folder, true, 0700);
    if (!d) return fail(wrap(d.error(), "dựng kho tri thức"));
  }
  for (const StarterFile& f : kStarterFiles) {
    std::string rel = joinPath(f.dir, f.name);
    // `dir` is "" for files at the root, so the same call serves them with no element to step
    // into.
    auto dir = platform::openDirBeneath(*root, f.dir, false, 0700);
    if (!dir) return fail(wrap(dir.error(), "dựng {}", rel));
    auto present = platform::existsAt(*dir, f.name);
    // A file already there is kept whatever it holds, so an owner's own guide or log survives
    // seeding.
    if (present && *present) continue;
    std::string label = joinPath(vault.root, f.dir);
    if (Error e = writeKBFileAtomicAt(dir->get(), label, f.name, f.content); !e.ok())
      return fail(wrap(e, "dựng {}", rel));
  }
  return true;
}

KBVault kbVaultNow(const std::string& home, Logger& log) {
  KBVault v = resolveKBVault(home);
  if (auto seeded = seedKBVault(v); !seeded)
    log.warn("kb: không dựng được kho tri thức", {kv("root", v.root), kv("err", seeded.error())});
  // Resolved a second time so that the answer reflects the disk as seeding left it. After a failed
  // seeding the caller still gets a vault, not an error.
  return resolveKBVault(home);
}

}  // namespace tv::kb
