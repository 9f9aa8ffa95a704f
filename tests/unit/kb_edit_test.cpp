// The shared checks of a page's fields and the file name a page name
// becomes; new files published without replacing what is there.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kb/edit.h"
#include "kb/page.h"
#include "support/assert_ok.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"

namespace tv::kb {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

TEST(KBEdit, NodeFieldChecksRefuseTheFirstProblem) {
  // Starts from a request that passes, so the one change made by each case is the only possible
  // cause of its error.
  auto with = [](auto change) {
    KBNodeRequest r;
    r.name = "Trang";
    change(r);
    return r;
  };
  struct Case {
    const char* what;
    KBNodeRequest req;
    std::string error;
  } cases[] = {
      {"blank name", with([](KBNodeRequest& r) { r.name = " \t "; }),
       "thiếu tên: một trang không tên là một hàng trống trong cây"},
      {"braille blank name", with([](KBNodeRequest& r) { r.name = "\u2800"; }),
       "thiếu tên: một trang không tên là một hàng trống trong cây"},
      {"control in a kind", with([](KBNodeRequest& r) { r.kind = "a\x1b"; }), "loại chứa ký tự điều khiển U+001B"},
      {"DEL in short", with([](KBNodeRequest& r) { r.short_text = "a\x7f"; }), "mô tả ngắn chứa ký tự điều khiển U+007F"},
      {"long short", with([](KBNodeRequest& r) { r.short_text = std::string(201, 's'); }),
       "mô tả ngắn dài 201 byte, quá mức 200"},
      {"long body", with([](KBNodeRequest& r) { r.body = std::string(262145, 'b'); }),
       "nội dung dài 262145 byte, quá mức 262144 — trang này đi vào bước tra cứu của mỗi tin nhắn"},
      {"33 tags", with([](KBNodeRequest& r) { r.tags = Strings(33, "t"); }), "quá 32 thẻ"},
      {"65 refs", with([](KBNodeRequest& r) { r.refs = Strings(65, "wiki/a.md"); }), "quá 64 liên kết"},
      {"unknown status", with([](KBNodeRequest& r) { r.status = " Later "; }),
       "status \"later\" phải là active, draft hoặc archived"},
  };
  // The reference is not const because the check cleans the request in place. The oversized values
  // sit one past their limits: 201 bytes against 200, 33 tags against 32, 65 refs against 64. A
  // refused status is quoted after trimming and lowering, so " Later " is reported as "later".
  for (Case& c : cases) {
    Error e = kbCheckNodeFields(c.req);
    EXPECT_EQ(e.message(), c.error) << c.what;
  }

  // What passes comes back cleaned: tab and line feed are no controls,
  // "proposed" passes though the message does not name it.
  KBNodeRequest ok = with([](KBNodeRequest& r) {
    r.name = "  Tên\tmới ";
    r.short_text = "hai\ndòng";
    // Exactly at the limit, which still passes; the case above fails with one byte more.
    r.body = std::string(262144, 'b');
    r.status = " PROPOSED";
    r.tags = {" a ", ""};
    r.refs = {" wiki/x.md "};
    r.scopes = Strings{" Team-A ", "team-a"};
  });
  ASSERT_OK(kbCheckNodeFields(ok));
  // Only the ends are trimmed; the tab inside the name stays.
  EXPECT_EQ(ok.name, "Tên\tmới");
  EXPECT_EQ(ok.status, "proposed");
  // An empty tag is kept, not dropped.
  EXPECT_EQ(ok.tags, (Strings{"a", ""}));
  EXPECT_EQ(ok.refs, (Strings{"wiki/x.md"}));
  // Both spellings become team-a after trimming and lowering, and the duplicate is then removed.
  EXPECT_EQ(ok.scopes, (Strings{"team-a"}));
  // A request that gives no scopes gets the shared one.
  KBNodeRequest bare = with([](KBNodeRequest&) {});
  ASSERT_OK(kbCheckNodeFields(bare));
  EXPECT_EQ(bare.scopes, (Strings{"shared"}));
}

TEST(KBEdit, FileNamesForPageNames) {
  struct Case {
    std::string name, file, error;
  } cases[] = {
      {"Bảng giá", "Bảng giá.md", ""},
      {"a\"b*c/d:e<f>g?h\\i|j", "a-b-c-d-e-f-g-h-i-j.md", ""},
      {"x\x01y\x7f", "xy.md", ""},
      {" ..note.. ", "note.md", ""},
      {"notes.md", "notes.md.md", ""},
      {" ... ", "", "tên này không dùng được làm tên tệp"},
      {"\x02", "", "tên này không dùng được làm tên tệp"},
      {std::string(197, 'n'), std::string(197, 'n') + ".md", ""},
      {std::string(198, 'n'), "", "id không hợp lệ: một đoạn tên dài 201 byte, quá mức 200"},
      // A page named like a Windows device would make a file Windows cannot open.
      {"con", "", "tên bị Windows giữ làm tên thiết bị: \"con.md\""},
      {" Com1.notes ", "", "tên bị Windows giữ làm tên thiết bị: \"Com1.notes.md\""},
      {"console", "console.md", ""},
  };
  for (const Case& c : cases) {
    auto got = kbFileNameFor(c.name);
    // An empty error marks a case that must succeed.
    if (c.error.empty()) {
      ASSERT_OK(got) << c.name;
      EXPECT_EQ(*got, c.file);
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(KBEdit, NewFilesNeverReplaceWhatIsThere) {
  test::TempDir dir;
  std::ofstream(dir.join("a.md")) << "by hand";
  // The write goes through this descriptor, so it has to stay open until both calls are done.
  // O_DIRECTORY makes the open fail on anything that is not a folder.
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Error taken = writeKBFileNewAt(fd, dir.path(), "a.md", "ours");
  // Callers can tell a taken name from other failures by the errno, without reading the message.
  EXPECT_EQ(errnoOf(taken), EEXIST) << taken.message();
  ASSERT_OK(writeKBFileNewAt(fd, dir.path(), "b.md", "ours"));
  ::close(fd);
  EXPECT_EQ(test::readFile(dir.join("a.md")), "by hand");
  EXPECT_EQ(test::readFile(dir.join("b.md")), "ours");
  // No temporary file stays behind, published or not.
  Strings names;
  // The iterator also returns names that begin with a dot, so a hidden leftover would be noticed.
  // Its order is unspecified, hence the sort.
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Strings{"a.md", "b.md"}));
}

}  // namespace
}  // namespace tv::kb
