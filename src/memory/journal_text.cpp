/*
 * Builds the texts that ask an agent to save its conversation to memory, and measures how full the
 * agent's context is. A delivery prompt is made of a header that gives the reason, the batch id,
 * the doors to call and the topic tree; the long procedure is kept apart in the brief, which the
 * agent fetches through the door named in the prompt. The digest ties a batch to its stretch of
 * conversation so that a redelivery can check it. The context reader walks the end of a Claude
 * transcript backwards to the newest usable usage entry. Apart from that file read and the random
 * id suffix, the functions depend only on their arguments and keep no shared state.
 */
#include "memory/journal_text.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "session/agent_data.h"
#include "session/claude_transcripts.h"

namespace tv::memory {

namespace {

// Each header built here opens with these words. The brief tells the agent to recognise the
// daemon's messages by how they open, so a change here has to agree with the markers handed to
// memJournalBrief.
constexpr std::string_view kHeaderOpen = "[BỘ NHỚ TELLVANE — ";
// 524288 bytes. A usage entry further from the end of the transcript than this is not seen, and
// readClaudeContext then reports nothing.
constexpr int64_t kClaudeTailLimit = 512 * 1024;

std::string journalHeaderLine(std::string_view label, std::string_view rest) {
  return std::string(kHeaderOpen) + std::string(label) + "] " + std::string(rest);
}

}  // namespace

// Built during static initialisation, so it must not be read from the static initialisers of other
// source files, whose order is not fixed. The text tells the agent to keep the old batch id, since
// a new one would defeat the duplicate check on records already saved.
const std::string kJournalRedeliveryHeader = journalHeaderLine(
    "GIAO LẠI ĐỢT CHƯA XÁC NHẬN",
    "Daemon đã dừng sau khi giao đợt này và trước khi nhận được xác nhận. Dùng ĐÚNG mã đợt bên dưới, kiểm tra những "
    "gì đã lưu rồi lưu tiếp cho an toàn, sau đó xác nhận; KHÔNG tạo đợt mới.");

// Session "s1" at count 12 gives "s1-12-" followed by random hex. The counter starts over after an
// acknowledged batch, so the same session and count can come round again, and the suffix keeps
// those ids apart. If no random bytes can be had, the id is just "s1-12".
std::string newMemBatchID(std::string_view sid, int64_t count, const RandomSource& source) {
  std::string id = fmt::format("{}-{}", sid, count);
  if (auto hex = randomHex(4, source)) id += "-" + *hex;
  return id;
}

// Returns the SHA-256 of the five source fields as lower-case hex. The stored source_digest is not
// part of the input. Field order, separator and number format must stay as they are, because
// retrySessionJournalJob compares the result with digests already stored and fails a batch that
// differs.
std::string memJournalSourceDigest(const store::MemChatBatch& src) {
  std::string input;
  for (const std::string& part : {src.sid, src.conv, src.cwd, std::to_string(src.first_off),
                                  std::to_string(src.last_off)}) {
    // The zero byte marks where one field ends. Without it, offsets 1 and 23 would give the same
    // input as offsets 12 and 3.
    if (!input.empty()) input.push_back('\0');
    input += part;
  }
  // The buffer has room for the largest digest OpenSSL produces; len receives the real size, 32
  // bytes for SHA-256, which makes 64 hex characters.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// Chooses the opening line by the reason for the batch. The count appears only in the last,
// automatic case, which also takes any reason not named above it.
std::string memJournalHeader(int64_t count, std::string_view why) {
  if (why == kJournalClose)
    return journalHeaderLine("ĐỢT GHI CUỐI, CUỘC CHAT ĐANG ĐÓNG",
                             "Đây là lượt cuối của cuộc chat, sau lượt này không sửa được gì nữa: chốt đợt ghi, báo "
                             "cáo ngắn gọn, đừng bắt đầu việc gì mới.");
  if (why == kJournalManual)
    return journalHeaderLine("NGƯỜI TRỰC BẤM GHI NGAY",
                             "Người trực vừa chốt một điều và muốn lưu ngay, không chờ đủ số lượt: chốt một đợt ghi "
                             "rồi báo cáo ngắn gọn.");
  // This case and the next both come ahead of a compaction. Here the agent is told that its
  // context is nearly full; in the next it is told that it announced the compaction itself.
  if (why == kJournalContext)
    return journalHeaderLine("ĐỢT GHI TRƯỚC KHI TRÀN NGỮ CẢNH",
                             "Ngữ cảnh của bạn sắp đầy và sắp bị nén; sau cú nén, chi tiết chỉ còn lại trong bản tóm "
                             "của chính bạn. Ghi NGAY, trước mọi việc khác.");
  if (why == kJournalPreCompact)
    return journalHeaderLine("AGENT BÁO SẮP NÉN NGỮ CẢNH",
                             "Chính bạn vừa báo sắp nén ngữ cảnh; sau cú nén, chi tiết chỉ còn lại trong bản tóm của "
                             "chính bạn. Ghi NGAY, trước mọi việc khác.");
  return journalHeaderLine("ĐỢT GHI TỰ ĐỘNG",
                           fmt::format("Đã {} lượt kể từ đợt ghi trước. Chốt một đợt ghi, KHÔNG làm gián đoạn việc "
                                       "chính.",
                                       count));
}

std::string memJournalPrompt(const std::vector<store::MemTopic>& tree, int64_t count, std::string_view batch,
                             std::string_view why, bool compacted, std::string_view base, std::string_view sid) {
  // A compaction that has already happened replaces the usual header, and with it the reason and
  // the count. The agent must be told that part of the talk survives only as a summary, or it
  // could record rebuilt details as fact.
  std::string header =
      compacted ? journalHeaderLine("CẢNH BÁO: NGỮ CẢNH ĐÃ BỊ NÉN",
                                    "Một phần khúc hội thoại này giờ chỉ còn là bản tóm trong ngữ cảnh của bạn. Phần "
                                    "còn nhớ nguyên văn thì ghi như thường; phần đã bị tóm chỉ ghi điều bạn chắc chắn và "
                                    "nói rõ trong câu trả lời rằng nó lấy từ bản tóm sau cú nén; đừng dựng lại chi tiết "
                                    "không còn nữa.")
                : memJournalHeader(count, why);
  return memJournalPromptWithHeader(tree, batch, header, base, sid);
}

// Joins the header to the fixed instructions, the batch id and the tree. It is shared by first
// deliveries and redeliveries, which differ only in the header they pass.
std::string memJournalPromptWithHeader(const std::vector<store::MemTopic>& tree, std::string_view batch,
                                       std::string_view header, std::string_view base, std::string_view sid) {
  std::string treeText = store::memTopicTree(tree);
  // An empty result means there is no branch to write to, and callers must check for it and send
  // nothing. The redelivery path turns it into a failed batch.
  if (treeText.empty()) return "";
  const std::string b(base), s(sid), id(batch);
  // The brief door leads to memJournalBrief, and the complete door takes the job_id body shown
  // here. The body is produced by the JSON library, so quotes in an id would be escaped. The token
  // is given as a variable name, which keeps its value out of the prompt. The tree must stay last,
  // because the brief tells the agent to look for it at the end of the message.
  const std::vector<std::string> lines = {
      std::string(header),
      "",
      "Quy trình đầy đủ nằm sau cửa dưới đây — ĐỌC NÓ TRƯỚC mọi việc khác:",
      "",
      "    GET " + b + "/hooks/memory/brief/" + s,
      "    Authorization: Bearer $TELLVANE_STOP_HOOK_TOKEN",
      "",
      "Nếu không đọc được cửa đó thì báo ngay và DỪNG, đừng làm theo trí nhớ: một đợt ghi đoán mò",
      "sẽ ghi sai nhánh, sai khuôn, cửa record trả 400 hàng loạt và cả khúc hội thoại",
      "của các lượt vừa qua bị mất.",
      "",
      "MÃ ĐỢT NÀY: " + id,
      "Chép NGUYÊN mã này vào trường \"batch\" của MỌI bản ghi. Nó chống trùng: một bản ghi",
      "gửi lại được trả 200 và không sinh bản sao, nên thử lại là an toàn.",
      "",
      "SAU KHI ghi xong mọi bản ghi (hoặc đã kết luận không có gì đáng ghi) BẮT BUỘC xác nhận đợt:",
      "    POST " + b + "/hooks/memory/complete/" + s,
      "    Authorization: Bearer $TELLVANE_STOP_HOOK_TOKEN",
      "    " + nlohmann::json{{"job_id", id}}.dump(),
      "Chỉ xác nhận sau khi các bản ghi đã được thử hoặc đã sửa xong. Không xác nhận thì bộ đếm",
      "không về 0 và sau một lần khởi động lại daemon sẽ giao LẠI ĐÚNG đợt này để không mất tri thức.",
      "",
      treeText,
  };
  return joinStrings(lines, "\n");
}

// Returns at most the last limit bytes of a file, starting at the beginning of a line. The final
// line may be incomplete if another process is still writing it, so callers must cope with a
// broken last line.
Result<std::string> tailFile(const std::string& path, int64_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(wrap(errnoError(), "open {}", path));
  // Closes the descriptor on each return after the open. The errno value has already been turned
  // into an Error by then, because the return value is built before locals are destroyed.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) return fail(wrap(errnoError(), "stat {}", path));
  const int64_t size = sb.st_size;
  // A file of 600000 bytes with a limit of 524288 is read from offset 75712. A file shorter than
  // the limit gives a negative difference, which is raised to 0, so the whole file is read.
  const int64_t start = std::max<int64_t>(size - limit, 0);
  std::string out(static_cast<size_t>(size - start), '\0');
  size_t got = 0;
  while (got < out.size()) {
    // pread may return fewer bytes than asked for, so the loop goes on from what it already has. A
    // call interrupted by a signal is simply repeated.
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, start + static_cast<int64_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(wrap(errnoError(), "read {}", path));
    }
    // End of file before the expected size means the file shrank after fstat. The resize below
    // then cuts off the zero bytes that were never filled.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  // A start in mid-file usually falls inside a line, so everything up to and including the first
  // newline is dropped. If the tail holds no newline at all, it is one fragment and the result is
  // empty. A read from offset 0 keeps its first line.
  if (start > 0) {
    size_t nl = out.find('\n');
    out.erase(0, nl == std::string::npos ? out.size() : nl + 1);
  }
  return out;
}

// Judges the window by the model name alone, ignoring case: a name containing "[1m]" or "-1m"
// gives 1000000 tokens, and anything else, an empty name included, gives 200000.
int64_t claudeContextWindow(std::string_view model) {
  std::string m = toLowerASCII(model);
  return m.find("[1m]") != std::string::npos || m.find("-1m") != std::string::npos ? 1000000 : 200000;
}

// Finds how many tokens the newest usable assistant entry accounts for, and the window they count
// against. No value means that nothing could be learned, whether from an unusable id, an
// unreadable file or a tail without such an entry; it does not mean an empty context.
std::optional<ClaudeContext> readClaudeContext(const std::string& configDir, const std::string& cwd,
                                               const std::string& conv) {
  // The conversation id becomes a file name in the path below, so it has to be a single plain path
  // element.
  if (conv.empty() || !session::plainPathElement(conv)) return std::nullopt;
  // An empty configDir means the default Claude data folder. If that is empty as well, there is
  // nowhere to look.
  const std::string root = configDir.empty() ? session::claudeDataDir() : configDir;
  if (root.empty()) return std::nullopt;
  const std::string path = root + "/projects/" + session::claudeTranscriptDir(cwd) + "/" + conv + ".jsonl";
  auto tail = tailFile(path, kClaudeTailLimit);
  if (!tail) return std::nullopt;
  std::string_view rest(*tail);
  while (!rest.empty()) {
    // Takes lines from the end, so the first match is the newest. For "a\nb\n" the lines come out
    // as an empty one, then "b", then "a". rest is not empty here, so size minus one cannot wrap,
    // and it gets shorter on each pass, so the loop ends.
    size_t nl = rest.rfind('\n', rest.size() - 1);
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(0, nl);
    line = trimSpace(line);
    // A cheap text search that spares parsing most other lines. Both words may also turn up inside
    // a message, so the parsed fields are still checked below.
    if (line.find("\"usage\"") == std::string_view::npos || line.find("\"assistant\"") == std::string_view::npos)
      continue;
    // Parsing without exceptions turns a half-written or broken line into a discarded value. That
    // is not an object, so the line is skipped and the walk goes on to an older one.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || j.value("type", "") != "assistant") continue;
    // Entries flagged as a side chain are passed over, so that their usage is not taken for that
    // of the main conversation.
    if (auto side = j.find("isSidechain"); side != j.end() && side->is_boolean() && side->get<bool>()) continue;
    auto msg = j.find("message");
    if (msg == j.end() || !msg->is_object()) continue;
    auto usage = msg->find("usage");
    if (usage == msg->end() || !usage->is_object()) continue;
    int64_t sum = 0;
    // Cached input still takes up context, so it is added to the fresh input and the output: 10 +
    // 2000 + 50000 + 500 gives 52510. A key that is missing or not an integer counts as 0.
    for (const char* key : {"input_tokens", "cache_creation_input_tokens", "cache_read_input_tokens", "output_tokens"})
      if (auto v = usage->find(key); v != usage->end() && v->is_number_integer()) sum += v->get<int64_t>();
    // An entry that adds up to nothing says nothing about the context, so the search moves on to
    // an older one.
    if (sum <= 0) continue;
    std::string model;
    // Without a model name the string stays empty, and claudeContextWindow falls back to 200000.
    if (auto m = msg->find("model"); m != msg->end() && m->is_string()) model = m->get<std::string>();
    return ClaudeContext{sum, claudeContextWindow(model)};
  }
  return std::nullopt;
}

}  // namespace tv::memory

namespace tv::memory {

// Builds the procedure that is the same for each batch; whatever belongs to one batch stays in the
// delivery prompt. distill is the operator's guidance, placed between steps 3 and 4, where an
// empty value leaves only a blank line. injected describes how the daemon's own messages open, so
// the agent can leave them and its replies to them out of what it saves.
std::string memJournalBrief(std::string_view distill, std::string_view injected) {
  // The steps refer to each other by number (step 3 sends leftovers to step 5, and step 5 looks
  // back at step 3), so renumbering one means changing the other. The text also leans on the
  // delivery prompt for the tree at its end, the batch id and the final acknowledgement. The doors
  // are written with variables that the agent fills in, so the brief needs neither an address nor
  // a session id.
  const std::vector<std::string> lines = {
      // 1-2
      "QUY TRÌNH ĐỢT GHI BỘ NHỚ",
      "Quy trình này giống nhau cho mọi đợt; phần riêng của đợt này (nhịp ghi, cây chủ đề, mã đợt) nằm trong tin vừa gửi.",
      "",
      // 4-6: step 1
      "BƯỚC 1 — Lấy TOÀN BỘ dữ liệu mới của cuộc hội thoại kể từ đợt ghi trước cho tới ngay trước yêu cầu này:",
      "   không chỉ vài lượt cuối, và không lấy lại những gì đã lưu ở các đợt trước.",
      "   Giữ nguyên tập ấy làm đầu vào chung cho mọi bước sau.",
      "",
      // 8-11
      "   BỎ RA NGOÀI tập ấy hai thứ: những tin nhắn do CHÍNH TELLVANE bơm vào — mở đầu bằng " + std::string(injected) +
          " —",
      "   và những báo cáo của chính bạn trả lời các tin ấy. Đó là lệnh của daemon, không phải hội thoại;",
      "   chắt chúng sẽ thành tóm tắt của một bản tóm tắt, và việc của đợt này lại bị đẩy sang đợt sau.",
      "   Chỉ chắt những gì người dùng và bạn thực sự trao đổi với nhau.",
      "",
      // 13-25: step 2
      "BƯỚC 2 — Đi qua TỪNG NHÁNH LÁ của cây, từ trên xuống dưới, và so CẢ tập đầu vào với từng nhánh.",
      "   Nhánh cha chỉ để dựng cấu trúc: luôn ghi vào nhánh con cụ thể nhất.",
      "   Dùng \"↳ GOM\" để quyết định điều gì thuộc nhánh, nhãn chế độ và \"↳ LUẬT GHI\" để biết ghi thế nào;",
      "",
      "   \"↳ LUẬT ĐỌC\" chỉ dành cho lúc tra cứu về sau, không dùng khi ghi.",
      "   Khi một điểm mới MÂU THUẪN với bản ghi đã có của cùng nhánh: vẫn GHI điểm mới, và nói rõ trong",
      "   answer rằng nó thay cho bản ghi cũ, kèm #id của bản cũ.",
      "",
      "   Ví dụ: \"Giá gói Pro là 450k/tháng (thay cho #12: 400k/tháng).\"",
      "   Không bao giờ ghi đè lặng lẽ, và không bỏ một điểm chỉ vì \"hình như đã có rồi\".",
      "   Nếu chưa chắc nhánh đã có gì, đọc cửa entries với ?topic=<tên nhánh> trước khi ghi.",
      "   Một điểm đã có y hệt thì không ghi lại; một điểm đã đổi thì ghi bản mới như trên.",
      "   Đi hết cây rồi mới sang bước 3.",
      "",
      // 27-48: step 3
      "BƯỚC 3 — CÂY quyết định ghi gì. Mỗi mẩu khớp một nhánh thành MỘT bản ghi riêng;",
      "   mẩu không khớp nhánh nào thì KHÔNG ghi (xem bước 5).",
      "",
      "   Cây nằm ở CUỐI tin vừa gửi, vì nó tuỳ dự án và tuỳ quyền ghi của cuộc chat này;",
      "   chỉ những nhánh có trong cây ấy mới ghi được.",
      "",
      "   \"[NGUYÊN VĂN]\" nghĩa là LỌC và XẾP NHÁNH, không tóm tắt:",
      "      giữ đúng lời của người hỏi và người trả lời,",
      "      chỉ cắt những đoạn lạc đề; câu trả lời dài thì chép đủ, không rút gọn.",
      "   \"[CHẮT LỌC]\" nghĩa là cô lại thành những câu ngắn và đúng sự thật,",
      "      và GỘP các lượt cùng bàn một ý thành MỘT bản ghi,",
      "      giữ lời chốt sau cùng khi một ý được nói lại nhiều lần.",
      "",
      "   \"↳ LUẬT GHI\" riêng của một nhánh là bắt buộc, nó đứng trên mọi hướng dẫn chung ở đây.",
      "   Chọn nhánh CỤ THỂ NHẤT khớp với nội dung.",
      "   Một trao đổi có thể thuộc nhiều nhánh: khi ấy `topic` ghi nhiều tên, MỖI TÊN MỘT DÒNG,",
      "",
      "   nhưng chỉ ở những nhánh mà nội dung thực sự trả lời cho nhánh đó.",
      "   Đừng rải một câu bình thường thành nhiều bản ghi khắp cây.",
      "   Đừng ghi chuyện vặt của phiên (lệnh đã chạy, tệp đã mở, lỗi đã sửa mà không để lại bài học).",
      "   Số liệu, tên riêng, thuật ngữ và ngày tháng giữ ĐÚNG như nguồn.",
      "   Một quyết định thì ghi kèm thời điểm của nó.",
      "",
      std::string(distill),
      "",
      "BƯỚC 4 — Mỗi bản ghi MỘT lời gọi:",
      "",
      "    POST $TELLVANE_HOST_URL/hooks/memory/record/$TELLVANE_SESSION_ID",
      "    Authorization: Bearer $TELLVANE_STOP_HOOK_TOKEN",
      "    Content-Type: application/json",
      "",
      "    {\"topic\": \"<tên nhánh ĐÚNG như trong ngoặc kép ở cây; nhiều nhánh thì mỗi tên một dòng>\",",
      "     \"title\": \"<một câu ngắn gọi tên bản ghi>\",",
      "     \"prompt\": \"<phía hỏi>\",",
      "     \"answer\": \"<phía đã chốt>\",",
      "     \"tags\": \"<vài từ khoá, cách nhau bằng dấu phẩy>\",",
      "     \"batch\": \"<mã đợt trong tin vừa gửi, chép NGUYÊN>\"}",
      "",
      "   `batch` là mã của đợt này và có trong MỌI bản ghi: nó chống trùng —",
      "   một bản ghi gửi lại được trả 200 và không sinh bản sao.",
      "   Đừng tự đặt mã đợt khác.",
      "",
      "   `topic` sai một chữ là bị từ chối với 400: không kèm nhãn chế độ, không kèm thụt đầu dòng.",
      "   `title` là một nhãn dưới hai mươi chữ, không phải bản sao của `answer`.",
      "",
      "   Đọc mã trạng thái của từng lời gọi:",
      "   400 là lỗi của bạn (nhánh không có trong cây, thân rỗng): sửa rồi gửi lại đúng bản ghi đó, rồi làm tiếp các bản khác.",
      "   Nếu có vẻ các nhánh đã đổi, lấy lại cây ở $TELLVANE_HOST_URL/hooks/memory/tree/$TELLVANE_SESSION_ID",
      "",
      "   500 là lỗi của máy chủ: thử lại MỘT lần; hỏng nữa thì DỪNG và nói trong báo cáo cuối",
      "   rằng đợt ghi này CHƯA được lưu.",
      "   Muốn xem một nhánh đang có gì trước khi ghi, dùng cửa entries với ?topic=<tên nhánh>.",
      "   Mọi lời gọi đều cần header Authorization như trên.",
      "   Đừng gộp nhiều bản ghi vào một lời gọi.",
      "   Gửi lần lượt, đọc trạng thái xong mới gửi bản kế.",
      "",
      "   Ghi xong thì sang bước 5.",
      "   (Việc xác nhận đợt làm theo đúng tin vừa gửi, sau khi mọi bản ghi đã được thử.)",
      "",
      "BƯỚC 5 — Nhìn lại những mẩu đã bỏ ở bước 3.",
      "",
      "   Khi MỘT LOẠI nội dung xuất hiện từ HAI lần trở lên mà không có nhánh nào chứa, đề xuất một nhánh;",
      "   đề xuất không thêm gì vào cây ngay: người trực duyệt rồi nhánh mới có.",
      "",
      "    POST $TELLVANE_HOST_URL/hooks/memory/propose/$TELLVANE_SESSION_ID",
      "    Authorization: Bearer $TELLVANE_STOP_HOOK_TOKEN",
      "    Content-Type: application/json",
      "    {\"name\":\"<tên nhánh>\",\"desc\":\"<nhánh gom gì>\",\"note\":\"<luật ghi, tuỳ chọn>\",",
      "     \"why\":\"<BẮT BUỘC: vì sao cần nhánh này, kèm 2–3 ví dụ THẬT vừa gặp>\"}",
      "",
      "   `why` là thứ người trực đọc để quyết định, nên phải có ví dụ thật.",
      "   Luật:",
      "",
      "      NHIỀU NHẤT 2 đề xuất mỗi đợt;",
      "      chỉ cho nội dung lặp lại, không cho một lần lẻ;",
      "      không đề xuất thứ một nhánh có sẵn đã bao;",
      "      đề xuất không phải bản ghi: đợt này KHÔNG ghi gì dưới tên vừa đề xuất (lời gọi ấy sẽ nhận 400).",
      "   Không có gì lặp lại thì bỏ qua bước này.",
      "   Mỗi đề xuất một lời gọi.",
      "",
      "BƯỚC 6 — Báo cáo NGẮN: bao nhiêu bản ghi vào những nhánh nào, đã đề xuất nhánh nào,",
      "   những gì cố ý bỏ ra ngoài, và những bản ghi nào KHÔNG lưu được.",
  };
  // Guidance of several lines goes in as one element and keeps its own line breaks. The result has
  // no newline at the end; handleMemBriefHook adds it.
  return joinStrings(lines, "\n");
}

}  // namespace tv::memory
