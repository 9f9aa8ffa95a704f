// The agents' reading doors: the tree, the prompt counter and the entries.
// Each answers plain text for the agent to read whole.
#include "base/text.h"
#include "http/handler.h"
#include "memory/config.h"
#include "memory/doors.h"
#include "memory/feature.h"
#include "session/hook_auth.h"
#include "store/mem_jobs.h"
#include "store/mem_snapshots.h"
#include "store/store.h"

namespace tv::memory {

// Renders the tree of the session's project as the chat may see it and adds the text about the
// doors. Failing to read the tree is a 500, never an empty tree, which the agent would take for a
// project without branches.
Error MemoryFeature::handleMemTreeHook(http::Exchange& ex) {
  auto caller = session::authenticateSessionHook(ex, *registry_, "mem tree");
  if (!caller) return caller.error();
  auto tree = store::memTopicsErr(st_, caller->live->Project, *log_);
  if (!tree) {
    log_->error("đọc cây trụ cột cho agent", {kv("err", tree.error().message())});
    ex.writeErr(500, "không đọc được cây trụ cột");
    return Error();
  }
  // The permissions are applied before rendering, so an empty result covers both a project without
  // a tree and a chat with no branch left to it.
  std::string rendered =
      store::memTopicTree(store::memTopicsForChat(*tree, memChatPerms(caller->sid), false));
  std::string text = rendered.empty() ? "(chưa dựng cây trụ cột — chưa có nhánh nào để ghi vào)\n"
                                      : "CÂY TRỤ CỘT — chép ĐÚNG chuỗi trong ngoặc kép làm topic\n\n" + rendered;
  text += store::memDoorsText(baseAddress(), caller->sid) + "\n";
  ex.writeText(text);
  return Error();
}

Error MemoryFeature::handleMemCounterHook(http::Exchange& ex) {
  auto caller = session::authenticateSessionHook(ex, *registry_, "mem counter");
  if (!caller) return caller.error();
  auto count = store::MemJobs(st_).MemCount(caller->sid);
  if (!count) {
    log_->error("đọc bộ đếm cho agent", {kv("sid", caller->sid), kv("err", count.error().message())});
    ex.writeErr(500, "không đọc được bộ đếm");
    return Error();
  }
  // With a count of 3 and a threshold of 20 the text begins "3/20"; with a threshold of 0 it gives
  // the count alone and says that no automatic batch will come.
  int64_t threshold = memThreshold(st_);
  ex.writeText(threshold > 0
                   ? fmt::format("{}/{} lượt kể từ đợt ghi trước.\n", *count, threshold)
                   : fmt::format("{} lượt kể từ đợt ghi trước. Ngưỡng đang TẮT — sẽ không có đợt ghi tự động.\n",
                                 *count));
  return Error();
}

Error MemoryFeature::handleMemEntriesHook(http::Exchange& ex) {
  auto caller = session::authenticateSessionHook(ex, *registry_, "mem entries");
  if (!caller) return caller.error();
  const std::string& sid = caller->sid;
  store::MemQuery q = memQueryFromURL(ex);
  // Set after the URL is parsed, so an agent reads its own session's project whatever the query
  // says.
  q.project = caller->live->Project;
  // A smaller limit from the query is kept; a larger one is cut to the default.
  q.limit = std::min(q.limit, store::kMemDefaultLimit);

  std::vector<store::MemTopic> tree = memTopics(q.project);
  // A missing or empty permission table narrows nothing: the whole tree is used and the query
  // keeps its topics as parsed.
  if (store::MemPermTable perms = memChatPerms(sid); perms && !perms->empty()) {
    tree = store::memTopicsForChat(tree, perms, false);
    std::vector<std::string> readable;
    for (const store::MemTopic& t : tree) readable.push_back(t.name);
    // The store query and the text builders below must work from the same cut tree, or entries and
    // headings would disagree.
    q.topics = std::move(readable);
  }
  auto records = store::MemRecords(st_).List(q);
  if (!records) {
    log_->error("đọc bản ghi cho agent", {kv("err", records.error().message())});
    ex.writeErr(500, "không đọc được bản ghi");
    return Error();
  }
  // Snaps only accompany the entries, so a failed read is logged and the answer goes out without
  // them.
  std::map<std::string, store::MemSnap> snaps;
  if (auto got = store::MemSnapshots(st_).MemSnaps(q.project)) snaps = std::move(*got);
  else log_->warn("đọc snap cho agent", {kv("sid", sid), kv("err", got.error().message())});

  std::string text = memEntriesText(*records, q, tree);
  text += memSnapText(snaps, q, tree);
  text += hotMemoryContext(q.project, sid, q.topic, q.find);
  ex.writeText(text);
  return Error();
}

}  // namespace tv::memory
