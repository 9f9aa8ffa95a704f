/*
 * Turns a memory job into the Vietnamese text an agent session works from. The journal prompt is
 * the outer text: it embeds the job's labelled source lines and the acknowledgement instructions,
 * so a change to either builder also changes the prompt. The agent name affects nothing but the
 * acknowledgement, where it selects a tool call or an HTTP call. Job and agent data go in as they
 * are given, and no state is kept between calls.
 */
#include "zalo/memory_prompt.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace tv::zalo {

namespace {

// A role other than exactly "user" is labelled as the bot, so an unexpected value is not passed
// off as a person's words. A user line with who "An" gives "NGƯỜI DÙNG (An)".
std::string zcaMemoryLineLabel(const store::ZaloMemoryLine& line) {
  if (line.role != "user") return "BOT";
  if (line.who.empty()) return "NGƯỜI DÙNG";
  return "NGƯỜI DÙNG (" + line.who + ")";
}

}  // namespace

// Nothing is sorted here, so the order of the text is the order of job.events. An event without
// lines still leaves its header.
std::string zcaMemoryMaterial(const store::ZaloMemoryJob& job) {
  std::string out;
  for (const store::ZaloMemoryEvent& ev : job.events) {
    out += "--- Lô nguồn #" + std::to_string(ev.id) + " ---\n";
    for (const store::ZaloMemoryLine& line : ev.lines) out += zcaMemoryLineLabel(line) + ": " + line.text + "\n";
  }
  return out;
}

std::string zcaMemoryAckBlock(std::string_view job_id, std::string_view agent) {
  if (agent == kZcaGatewayAgent)
    return "GỌI TOOL memory_complete với job_id=" + quote(job_id) + ". ĐỪNG gõ curl — tool đó là cửa duy nhất của bạn.";
  nlohmann::ordered_json body;
  body["job_id"] = std::string(job_id);
  // The $ names stay literal in the text, to be filled in where the call is run. The replace
  // handler makes dump write U+FFFD for invalid UTF-8 instead of throwing.
  return "POST $TELLVANE_HOST_URL/hooks/memory/complete/$TELLVANE_SESSION_ID\n"
         "Authorization: Bearer $TELLVANE_STOP_HOOK_TOKEN\n"
         "Content-Type: application/json; charset=utf-8\n" +
         body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string zcaMemoryJournalPrompt(std::string_view tree, std::string_view distill_block, std::string_view agent,
                                   const store::ZaloMemoryJob& job) {
  if (tree.empty() || job.events.empty()) return "";
  // ordered_json keeps insertion order, so the sample record reads from topic to batch; a plain
  // json object would sort the keys by name.
  nlohmann::ordered_json record;
  record["topic"] = "<tên nhánh chính xác>";
  record["title"] = "<một câu ngắn gọi tên bản ghi>";
  record["prompt"] = "<phía người dùng>";
  record["answer"] = "<điều đã chốt>";
  record["tags"] = "<từ khoá>";
  // The one real value among placeholders. The prompt tells the agent to copy it into each record,
  // so that a retry makes no duplicates.
  record["batch"] = job.id;
  // Each empty entry becomes a blank line. An empty distill block keeps its slot, leaving three
  // blank lines in a row there. The material brings its own final line break, which sets it apart
  // from the tree heading.
  const std::vector<std::string> entries = {
      "[BỘ NHỚ TELLVANE — ZALO] Chốt đợt " + job.id + " cho project " + quote(job.project) + ", thread " +
          quote(job.thread_id) + ".",
      "",
      "Nguồn DUY NHẤT là khối dữ liệu đã nhận bên dưới.",
      "KHÔNG dùng scrollback terminal, trí nhớ riêng của phiên, nhóm khác, chat riêng khác hay phỏng đoán ngoài khối.",
      "KHÔNG trả lời Zalo và KHÔNG gọi route reply: đây chỉ là cập nhật nền cho bộ nhớ TellVane.",
      "",
      "DỮ LIỆU ĐÃ NHẬN:",
      zcaMemoryMaterial(job),
      "CÂY MEMORY CỦA PROJECT:",
      std::string(tree),
      "Đi qua MỌI nhánh lá từ trên xuống dưới, so TOÀN BỘ dữ liệu với từng lá; không dừng ở chỗ khớp đầu tiên.",
      "\"↳ GOM\" của nhánh quyết định phạm vi; chế độ \"[NGUYÊN VĂN]/[CHẮT LỌC]\" cùng \"↳ LUẬT GHI\" quyết định "
      "nội dung; \"↳ LUẬT ĐỌC\" chỉ dùng cho lần tra sau.",
      "Chọn nhánh cụ thể nhất.",
      "Không nhánh nào khớp thì không ghi gì.",
      "",
      distill_block.empty() ? std::string() : std::string(distill_block),
      "",
      "Mỗi bản ghi gọi:",
      "POST $TELLVANE_HOST_URL/hooks/memory/record/$TELLVANE_SESSION_ID",
      "Authorization: Bearer $TELLVANE_STOP_HOOK_TOKEN",
      "Content-Type: application/json; charset=utf-8",
      record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
      "",
      "title là nhãn cho biết ngay bản ghi nói gì: một câu dưới hai mươi chữ.",
      "title không được lặp lại answer.",
      "Chép batch y nguyên vào mọi bản ghi. TellVane dùng mã này để retry không tạo bản sao.",
      "Nếu dữ liệu mới trái bản cũ, ghi bản mới và nói rõ nó thay #id nào; không ghi đè im lặng.",
      "Sau khi đã xử lý TOÀN BỘ cây, luôn xác nhận hoàn tất, kể cả khi không có bản ghi nào:",
      zcaMemoryAckBlock(job.id, agent),
      "Không gọi cửa xác nhận trước khi mọi bản ghi của đợt này đã trả kết quả thành công.",
      "Kết thúc ngắn gọn trong terminal: số bản đã ghi, nhánh đã dùng và phần cố ý bỏ.",
  };
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += '\n';
    out += entries[i];
  }
  return out;
}

}  // namespace tv::zalo
