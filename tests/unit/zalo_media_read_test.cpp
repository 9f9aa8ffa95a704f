// The built-in agent's reading of a batch's cached media: the attachment
// text within its limits, Office text through the archive and the XML
// parser, the re-checks of the cached file and its folder chain, and the
// vision ticket spent once through the daemon's doors over a real turn book.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/zalo_tool_doors.h"
#include "store/projects.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/proc_helpers.h"
#include "support/records.h"
#include "support/temp_dir.h"
#include "zalo/attachments.h"
#include "zalo/media_cache.h"
#include "zalo/media_read.h"
#include "zalo_media_zip.h"

namespace tv::zalo {
namespace {

namespace fs = std::filesystem;

// The tests write files into a project's media cache, describe them with messages as a download
// would, and read them back. The first half calls the reader and the Office extractor directly.
// The second half opens batches in a turn book and claims their images or attachments through the
// doors, which find the project folder from the live session and the store. Most refusals are made
// by letting the message and the disk disagree, so a file must be written before its record is
// altered.
constexpr const char* kSheet = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
constexpr const char* kWord = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";

// Each test gets its own empty project folder, so no media folder exists until `cached` or the
// test itself creates one.
class ZaloMediaRead : public ::testing::Test {
 protected:
  // This spells out the cache layout the reader expects: one folder per account, then one per
  // thread, both named by zcaMediaKey. A change to the layout has to be made here too, or the
  // reads are refused as belonging to another conversation.
  std::string dirOf(const std::string& account, const std::string& thread) const {
    return project_.path() + "/.tellvane/zalo-media/" + zcaMediaKey(account) + "/" + zcaMediaKey(thread);
  }
  std::string conv() const { return dirOf("1001", "2002"); }
  // A file cached for the conversation 1001/2002 and the message that names it.
  ZcaMessage cached(const std::string& name, const std::string& bytes, const std::string& mime,
                    const std::string& dir = "") {
    // An empty `dir` means the conversation's own folder. Passing another one places the file
    // where the reader must not accept it.
    const std::string d = dir.empty() ? conv() : dir;
    fs::create_directories(d);
    test::writeFile(d + "/" + name, bytes);
    ZcaMessage m;
    m.msg_id = name;
    m.media_path = d + "/" + name;
    m.media_type = mime;
    // The size is recorded from the bytes written, so a later change to the file shows up as a
    // mismatch with the message.
    m.media_size = static_cast<int64_t>(bytes.size());
    return m;
  }
  // The account and thread are fixed here, so a message whose file lies under another thread is
  // judged as foreign to 1001/2002.
  Result<ZcaAttachmentText> read(const ZcaMessage& m) { return readZcaAttachment(project_.path(), "1001", "2002", m); }
  // An unexpected success becomes a marked string with the first 40 bytes of the text, so a
  // comparison with an error message fails and shows what was read.
  std::string refusal(const ZcaMessage& m) {
    auto r = read(m);
    return r ? "<read: " + r->text.substr(0, 40) + ">" : r.error().message();
  }

  test::TempDir project_;
};

TEST_F(ZaloMediaRead, PlainTextIsReturnedWholeWithinItsCap) {
  // 262144 bytes is 256 KiB, the largest plain text still returned. The next case adds one byte,
  // giving 262145, and is refused.
  const std::string exact(262144, '7');
  auto whole = read(cached("a-0123abcd.json", exact, "application/json"));
  ASSERT_OK(whole);
  EXPECT_EQ(whole->kind, "text");
  EXPECT_EQ(whole->text, exact);
  // The charset parameter must not hide the type: the refusal is about size, so the file was still
  // taken for readable text.
  EXPECT_EQ(refusal(cached("b-0123abcd.json", exact + "7", "application/json; charset=utf-8")),
            "tệp văn bản Zalo vượt giới hạn đọc an toàn");
  // The encoding is judged before the size.
  EXPECT_EQ(refusal(cached("c-0123abcd.txt", std::string(300 << 10, 'a') + "\xff", "text/plain")),
            "tệp văn bản Zalo không phải UTF-8 hợp lệ");
}

TEST_F(ZaloMediaRead, TheCachedFileMustStillBeTheDownloadedOne) {
  ZcaMessage grown = cached("g-0123abcd.txt", "abc", "text/plain");
  // The record says 3 bytes and the file now holds 4.
  test::appendFile(grown.media_path, "d");
  ZcaMessage linked = cached("l-0123abcd.txt", "abc", "text/plain");
  // The original has to go first, because a symlink cannot be created over an existing name. The
  // target holds the same three bytes, so the size still agrees and only the link itself can cause
  // the refusal.
  fs::remove(linked.media_path);
  test::writeFile(conv() + "/target.txt", "abc");
  fs::create_symlink(conv() + "/target.txt", linked.media_path);
  ZcaMessage elsewhere = cached("e-0123abcd.txt", "abc", "text/plain", dirOf("1001", "9999"));
  ZcaMessage nested = cached("n-0123abcd.txt", "abc", "text/plain", conv() + "/sub");
  // The other names end in a dash and eight hex digits before the extension; this one lacks that
  // part, though its folder is right.
  ZcaMessage unowned = cached("notes.txt", "abc", "text/plain");
  ZcaMessage huge = cached("h-0123abcd.txt", "abc", "text/plain");
  // The file itself holds only 3 bytes. Expecting the limit message rather than the changed-size
  // one fixes the order: the recorded size is held against the limit before it is compared with
  // the disk.
  huge.media_size = (8 << 20) + 1;
  ZcaMessage negative = cached("m-0123abcd.txt", "abc", "text/plain");
  negative.media_size = -1;
  ZcaMessage gone = cached("v-0123abcd.txt", "abc", "text/plain");
  fs::remove(gone.media_path);

  struct Case {
    const char* what;
    ZcaMessage m;
    std::string error;  // a prefix when it ends in ": "
  };
  const std::vector<Case> cases = {
      {"grown after the download", grown, "tệp Zalo đã đổi kích cỡ sau khi tải"},
      {"replaced by a link", linked, "tệp Zalo không phải tệp thường do TellVane tải"},
      {"another conversation's folder", elsewhere, "tệp Zalo không thuộc hội thoại hiện tại"},
      {"a sub-folder of its own", nested, "tệp Zalo không thuộc hội thoại hiện tại"},
      {"a name the cache never gives", unowned, "tệp Zalo không thuộc hội thoại hiện tại"},
      {"recorded above 8 MiB", huge, "tệp Zalo vượt giới hạn đọc an toàn"},
      {"a negative size", negative, "tệp Zalo vượt giới hạn đọc an toàn"},
      {"swept away", gone, "không đọc được tệp Zalo: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string got = refusal(c.m);
    // The text after ": " is the system's reason and may vary, so only the part before it is
    // compared.
    if (c.error.ends_with(": "))
      EXPECT_TRUE(got.starts_with(c.error)) << got;
    else
      EXPECT_EQ(got, c.error);
  }
}

TEST_F(ZaloMediaRead, TheFolderChainHoldsNoLink) {
  ZcaMessage m;
  // Nothing has been cached in this test yet, so the folder is missing as well as the file, and
  // the error about the folder must come first.
  m.media_path = conv() + "/a-0123abcd.txt";
  EXPECT_TRUE(refusal(m).starts_with("không đọc được thư mục media Zalo: ")) << refusal(m);

  // The account folder swapped for a link to a real one.
  ZcaMessage real = cached("a-0123abcd.txt", "abc", "text/plain", project_.path() + "/elsewhere/" + zcaMediaKey("2002"));
  // Only the parent is created, since the account folder's name has to stay free for the link made
  // next.
  fs::create_directories(project_.path() + "/.tellvane/zalo-media");
  fs::create_symlink(project_.path() + "/elsewhere", project_.path() + "/.tellvane/zalo-media/" + zcaMediaKey("1001"));
  // Through the link this ordinary-looking path leads to a real file of the right name and size. A
  // check of the final file alone would accept it, so each folder on the way has to be looked at.
  real.media_path = conv() + "/a-0123abcd.txt";
  EXPECT_EQ(refusal(real), "thư mục media Zalo không phải thư mục do TellVane quản lý");
}

TEST_F(ZaloMediaRead, OfficeTextComesInEntryNameOrder) {
  // Parts are ordered by the bytes of their names, not by sheet number: "sheet10" sorts before
  // "sheet2" because '1' is less than '2', and sharedStrings precedes worksheets. The .rels entry
  // adds nothing. Within a part, pieces are trimmed and joined by one space, giving "SUM(A1) 10";
  // parts are joined by a line break.
  const std::string sheet = media_kit::makeZip({
      {"[Content_Types].xml", "<Types/>"},
      {"xl/worksheets/sheet2.xml", "<worksheet><c><v>2</v></c></worksheet>"},
      {"xl/worksheets/sheet10.xml", "<worksheet><c><f>SUM(A1)</f><v>10</v></c></worksheet>"},
      {"xl/worksheets/sub/extra.xml", "<w>deep</w>"},
      {"xl/worksheets/_rels/sheet2.xml.rels", "<r>skipped</r>"},
      {"xl/sharedStrings.xml", "<sst><si><t> Xin chào </t></si><si><t>&amp; tạm biệt</t></si></sst>"},
  });
  auto text = extractZcaAttachmentText(kSheet, sheet);
  ASSERT_OK(text);
  EXPECT_EQ(*text, "Xin chào & tạm biệt\nSUM(A1) 10\n2\ndeep");

  // The XML comment must leave no text, while the CDATA content counts as text: it is trimmed and
  // its "<b>" stays literal instead of being parsed as a tag.
  const std::string doc = media_kit::makeZip({{"[Content_Types].xml", "<Types/>"},
                                              {"word/document.xml",
                                               "<?xml version=\"1.0\"?><w:document xmlns:w=\"urn:w\"><w:body>"
                                               "<w:p><w:r><w:t>Một</w:t></w:r></w:p><!-- ghi chú -->"
                                               "<w:p><w:t><![CDATA[ hai <b> ]]></w:t></w:p></w:body></w:document>"}});
  auto word = extractZcaAttachmentText(std::string(kWord) + "; x=1", doc);
  ASSERT_OK(word);
  EXPECT_EQ(*word, "Một hai <b>");

  struct Case {
    const char* what;
    std::string mime, bytes, error;
  };
  // With "yyyy" this makes 262140 + 4 = 262144 bytes, the size plain text may still have. The line
  // break that joins the two parts brings it to 262145, so the separator counts too.
  const std::string big(262140, 'x');
  // The archives here have no "[Content_Types].xml", so these refusals come from extraction
  // itself, which picks parts by the declared type and the entry path. The last rows are refused
  // for their type alone, whatever their bytes are.
  const std::vector<Case> refused = {
      {"shared strings over the cap", kSheet,
       media_kit::makeZip({{"xl/sharedStrings.xml", "<sst><t>" + std::string(262200, 's') + "</t></sst>"}}),
       "nội dung Office Zalo vượt giới hạn đọc an toàn"},
      {"texts that together exceed the cap", kSheet,
       media_kit::makeZip({{"xl/worksheets/a.xml", "<w>" + big + "</w>"}, {"xl/worksheets/b.xml", "<w>yyyy</w>"}}),
       "nội dung Office Zalo vượt giới hạn đọc an toàn"},
      {"malformed XML", kWord, media_kit::makeZip({{"word/document.xml", "<w:document><w:p></w:document>"}}),
       "nội dung Office Zalo không hợp lệ"},
      {"an entity declaration", kWord,
       media_kit::makeZip({{"word/document.xml",
                            "<!DOCTYPE d [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><d>&e;</d>"}}),
       "nội dung Office Zalo không hợp lệ"},
      {"no part to read", kWord, media_kit::makeZip({{"word/other.xml", "<x/>"}}),
       "tệp Office Zalo không có nội dung đọc được"},
      {"parts without text", kWord, media_kit::makeZip({{"word/document.xml", "<d>  </d>"}}),
       "tệp Office Zalo không có văn bản"},
      {"not an archive", kWord, "PK\x03\x04 broken", "tệp Office Zalo không hợp lệ"},
      {"a presentation", "application/vnd.openxmlformats-officedocument.presentationml.presentation", "x",
       "loại tệp này chưa hỗ trợ đọc nội dung"},
      {"xml", "application/xml", "<a/>", "loại tệp này chưa hỗ trợ đọc nội dung"},
      {"yaml", "application/yaml", "a: 1", "loại tệp này chưa hỗ trợ đọc nội dung"},
      {"rtf", "application/rtf", "{\\rtf1}", "loại tệp này chưa hỗ trợ đọc nội dung"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    auto got = extractZcaAttachmentText(c.mime, c.bytes);
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().message(), c.error);
  }
  // The predicate has to agree with the extractor: XML, YAML and RTF are refused in the table
  // above, so they must not be offered as readable either.
  for (const char* mime : {"application/xml", "application/yaml", "application/rtf",
                           "application/vnd.oasis.opendocument.text"})
    EXPECT_FALSE(zcaInspectableAttachmentMIME(mime)) << mime;
}

// The vision ticket through the daemon's doors: real batches in a real turn
// book, the project of a live session from a map.
class ZaloVisionTicket : public ZaloMediaRead {
 protected:
  // The session lookup gives only a project name; the stored row is what ties "web" to the
  // temporary folder. Both must be in place before a claim can find the media.
  void SetUp() override {
    auto opened = store::Store::Open(home_.join("tellvane.db"));
    ASSERT_OK(opened);
    store_ = std::move(*opened);
    ASSERT_OK(store::Projects(*store_).AddProject(test::projectRow("web", project_.path())));
    live_["0001"] = "web";
    // The lookup captures the fixture and reads `live_` at each call, so a test can end a session
    // after the doors are built. The doors also get a bare pointer to the store, which therefore
    // has to outlive them.
    doors_ = std::make_unique<daemon::ZaloTurnBookDoors>(
        book_, daemon::ZaloMediaState{[this](std::string_view sid) -> std::optional<std::string> {
                                        auto it = live_.find(std::string(sid));
                                        if (it == live_.end()) return std::nullopt;
                                        return it->second;
                                      },
                                      store_.get()});
  }
  // A batch of `msgs` for session 0001 in the conversation 1001/2002.
  std::string open(std::vector<ZcaMessage> msgs) {
    ZcaRule rule;
    rule.session = "0001";
    auto batch = book_->begin(std::move(msgs), rule);
    // The conversation is filled in after begin() and before any claim, because it decides which
    // cache folder the claim checks.
    batch->account_id = "1001";
    batch->thread_id = "2002";
    return batch->vision_ticket;
  }
  // `n` names the file and fills its bytes, and the first three bytes become the JPEG signature.
  // `size` must be at least 3, or the replacement would lengthen the string beyond it.
  ZcaMessage jpeg(int n, size_t size) {
    std::string bytes(size, static_cast<char>('0' + n));
    bytes.replace(0, 3, "\xff\xd8\xff");
    // The capitals and the trailing space are deliberate input: claimed images are expected to
    // report plain "image/jpeg".
    return cached("p" + std::to_string(n) + "-0123abcd.jpg", bytes, "IMAGE/JPEG ");
  }

  test::TempDir home_;
  std::unique_ptr<store::Store> store_;
  std::map<std::string, std::string> live_;
  std::shared_ptr<ZcaTurnBook> book_ = std::make_shared<ZcaTurnBook>();
  // Declared last so that it is destroyed first, while the store and the map it reaches are still
  // alive.
  std::unique_ptr<daemon::ZaloTurnBookDoors> doors_;
};

TEST_F(ZaloVisionTicket, ThreeImagesInBatchOrderAndTheTicketOnce) {
  ZcaMessage text;
  text.text = "xem ảnh";
  // The text message and the .txt file between the photos must be passed over without upsetting
  // the order or counting as images.
  const std::string ticket = open({jpeg(1, 10), text, jpeg(2, 20), cached("d-0123abcd.txt", "t", "text/plain"),
                                   jpeg(3, 30)});
  llm::ZcaVisionClaim got = doors_->claimVisionTicket(background(), "0001", ticket);
  ASSERT_TRUE(got.error.ok()) << got.error.message();
  EXPECT_TRUE(got.claimed);
  ASSERT_EQ(got.images.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got.images[i].mime, "image/jpeg");
    // The sizes 10, 20 and 30 identify the photos, so this line checks batch order: index 1 must
    // hold 10 * 2 = 20 bytes.
    EXPECT_EQ(got.images[i].data.size(), 10 * (i + 1));
  }
  // A spent ticket is not an error: the claim reports neither success nor failure. A refusal
  // differs from this by setting `claimed` together with an error.
  llm::ZcaVisionClaim again = doors_->claimVisionTicket(background(), "0001", ticket);
  EXPECT_FALSE(again.claimed);
  EXPECT_TRUE(again.error.ok());
  EXPECT_TRUE(again.images.empty());
  // Another session, or no ticket, claims nothing.
  const std::string other = open({jpeg(4, 10)});
  // A claim from the wrong session must not use up the ticket, which the rightful session still
  // claims two lines below.
  EXPECT_FALSE(doors_->claimVisionTicket(background(), "0002", other).claimed);
  EXPECT_FALSE(doors_->claimVisionTicket(background(), "0001", "").claimed);
  EXPECT_TRUE(doors_->claimVisionTicket(background(), "0001", other).claimed);
}

TEST_F(ZaloVisionTicket, ARefusalSpendsTheTicketAndGivesNoImage) {
  struct Case {
    const char* what;
    // The messages are built per row, not up front, because jpeg() writes to disk and rows reuse
    // names such as p1. Built together, a later row's file would replace an earlier one and no
    // longer match its recorded size.
    std::function<std::vector<ZcaMessage>()> msgs;
    std::string error;  // a prefix when it ends in ": "
  };
  // In the second row each photo fits by itself, but 3 * 3 MiB = 9 MiB exceeds the 8 MiB allowed
  // for the batch.
  const std::vector<Case> cases = {
      {"four images", [&] { return std::vector<ZcaMessage>{jpeg(1, 9), jpeg(2, 9), jpeg(3, 9), jpeg(4, 9)}; },
       "lô Zalo có quá 3 ảnh để gửi tới mô hình"},
      {"three images of 3 MiB",
       [&] { return std::vector<ZcaMessage>{jpeg(1, 3 << 20), jpeg(2, 3 << 20), jpeg(3, 3 << 20)}; },
       "ảnh Zalo vượt tổng giới hạn 8 MiB"},
      {"an image of no bytes",
       [&] {
         ZcaMessage m = jpeg(1, 3);
         // The file still has its 3 bytes; the recorded size alone makes the image invalid.
         m.media_size = 0;
         return std::vector<ZcaMessage>{m};
       },
       "kích cỡ ảnh Zalo không hợp lệ"},
      {"an image grown after the download",
       [&] {
         ZcaMessage m = jpeg(1, 3);
         test::appendFile(m.media_path, "x");
         return std::vector<ZcaMessage>{m};
       },
       "ảnh Zalo đã đổi kích cỡ sau khi tải"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    llm::ZcaVisionClaim got = doors_->claimVisionTicket(background(), "0001", open(c.msgs()));
    EXPECT_TRUE(got.claimed);
    EXPECT_TRUE(got.images.empty());
    EXPECT_EQ(got.error.message(), c.error);
  }
  // 4 MiB + 4 MiB is exactly 8 MiB, so the total limit is inclusive.
  llm::ZcaVisionClaim two = doors_->claimVisionTicket(background(), "0001", open({jpeg(5, 4 << 20), jpeg(6, 4 << 20)}));
  EXPECT_TRUE(two.error.ok()) << two.error.message();
  EXPECT_EQ(two.images.size(), 2u);
}

TEST_F(ZaloVisionTicket, TheFolderChainIsCheckedEvenWithoutImages) {
  ZcaMessage text;
  text.text = "chỉ có chữ";
  // No file has been cached in this test, so the conversation folder does not exist, and a batch
  // of text alone still reports that.
  llm::ZcaVisionClaim missing = doors_->claimVisionTicket(background(), "0001", open({text}));
  EXPECT_TRUE(missing.claimed);
  EXPECT_TRUE(missing.error.message().starts_with("không đọc được thư mục media Zalo: ")) << missing.error.message();
  fs::create_directories(conv());
  llm::ZcaVisionClaim ready = doors_->claimVisionTicket(background(), "0001", open({text}));
  EXPECT_TRUE(ready.claimed);
  EXPECT_TRUE(ready.error.ok()) << ready.error.message();
  EXPECT_TRUE(ready.images.empty());

  // The folder is in order by now, so only the missing session can cause the error. The ticket
  // counts as claimed all the same.
  live_.clear();
  llm::ZcaVisionClaim gone = doors_->claimVisionTicket(background(), "0001", open({text}));
  EXPECT_TRUE(gone.claimed);
  EXPECT_EQ(gone.error.message(), "session đích không còn chạy để đọc media Zalo");
}

TEST_F(ZaloVisionTicket, AClaimedAttachmentIsReadThroughTheDoors) {
  ZcaMessage doc = cached("n-0123abcd.csv", "a,b\n1,2\n", "text/csv");
  ZcaRule rule;
  rule.session = "0001";
  auto batch = book_->begin({doc}, rule);
  batch->account_id = "1001";
  batch->thread_id = "2002";
  // Handles go by the message's index in the batch. An empty one would mean the CSV was not
  // offered for reading.
  ASSERT_FALSE(batch->attachmentHandle(0).empty());
  auto claim = doors_->claimAttachment(batch->attachmentHandle(0), "0001");
  ASSERT_TRUE(claim);
  auto text = doors_->readAttachment(background(), project_.path(), *claim);
  ASSERT_OK(text);
  // There are two levels to check: the call may fail, and a successful call may still hold no
  // text. Hence the double dereference below.
  ASSERT_TRUE(*text);
  EXPECT_EQ(**text, "a,b\n1,2\n");
}

}  // namespace
}  // namespace tv::zalo
