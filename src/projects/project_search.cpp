// GET /project-search: one bounded pass over a project's hand-off tasks,
// sessions and their recent conversations, Zalo messages and file names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "http/handler.h"
#include "http/request.h"
#include "kb/paths.h"
#include "projects/insights.h"
#include "session/claude_transcripts.h"
#include "store/insights.h"
#include "store/sessions.h"
#include "store/store.h"

namespace tv::projects {

namespace {

using namespace std::chrono_literals;

// The 160 results, 16 conversations, 1 MiB and 40 turns repeat the kSearch constants of the header
// as plain text, so changing one of those means changing this note too.
constexpr std::string_view kSearchNote =
    "Tối đa 160 kết quả: 300 việc đã lưu; 16 hội thoại Claude/Codex gần đây (đuôi 1 MiB, 40 lượt/hội thoại); 40 tin "
    "Zalo có lô thuộc dự án; tên file trong 5.000 mục. Không đọc nội dung file, không tìm toàn bộ lịch sử. Tìm Zalo "
    "SQLite không phân biệt hoa/thường ASCII; dấu tiếng Việt cần nhập đúng.";
constexpr size_t kSearchHitTextMax = 1000;
constexpr size_t kSearchQueryMaxBytes = 240;
constexpr size_t kSearchExcerptBefore = 90;
constexpr size_t kSearchExcerptLength = 600;
constexpr size_t kSearchExcerptMissBytes = 900;

// The hits of one search, capped.
struct SearchHits {
  std::vector<ProjectSearchHit> hits;
  // Drops hits silently once the cap is reached, so the order in which the handler asks its
  // sources decides which results survive: tasks first, file names last.
  void add(std::string kind, std::string title, std::string_view text, std::string url) {
    if (hits.size() >= kSearchHitsMax) return;
    hits.push_back({std::move(kind), std::move(title), kb::kbClip(text, kSearchHitTextMax), std::move(url)});
  }
};

// `lowered_query` must already be lower-cased; only the texts are lowered here.
bool searchMatches(std::initializer_list<std::string_view> texts, const std::string& lowered_query) {
  std::string joined;
  bool first = true;
  for (std::string_view t : texts) {
    // The line feed keeps a match from running over the border of two texts: "ab" and "cd" do not
    // match "bc".
    if (!first) joined.push_back('\n');
    first = false;
    joined += t;
  }
  return toLowerUnicode(joined).find(lowered_query) != std::string::npos;
}

// "02/01 15:04" in the daemon's local time zone.
std::string searchLocalStamp(const Time& t) {
  const std::time_t sec = static_cast<std::time_t>(t.unix());
  std::tm tm{};
  Time local = t;
  // Only the zone offset is taken from localtime_r, for this very instant, so summer time is
  // respected. If the call fails, the time keeps the zone it came with.
  if (::localtime_r(&sec, &tm) != nullptr) local = t.in(static_cast<int32_t>(tm.tm_gmtoff));
  const Time::Civil c = local.civil();
  return fmt::format("{:02}/{:02} {:02}:{:02}", c.day, c.month, c.hour, c.minute);
}

}  // namespace

bool plainConversationID(std::string_view id) {
  return session::plainPathElement(id) && id.find('\\') == std::string_view::npos &&
         id.find(':') == std::string_view::npos;
}

// Searches in a lowered copy but cuts from the original. Lowering can change the number of bytes
// in a character, so a byte position in the copy says nothing about `text`; the two index lists
// lead from a byte of the copy to its character and from there to that character's first byte.
std::string searchExcerpt(std::string_view text, std::string_view query) {
  const std::string lowered_query = toLowerUnicode(query);
  // The lowered text with, for each of its bytes, the index of the
  // character of `text` it came from; and where each character begins.
  std::string lowered;
  std::vector<size_t> char_of_byte;
  std::vector<size_t> char_start;
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    decodeRune(text, i, len);
    // Guarantees that the loop moves on even when nothing is decoded.
    if (len == 0) len = 1;
    const std::string low = toLowerUnicode(text.substr(i, len));
    lowered += low;
    char_of_byte.insert(char_of_byte.end(), low.size(), char_start.size());
    char_start.push_back(i);
    i += len;
  }
  // An empty query would match at 0, where char_of_byte may have no entry, so it is sent to the
  // clipped text together with a miss.
  const size_t at = lowered_query.empty() ? 0 : lowered.find(lowered_query);
  if (lowered_query.empty() || at == std::string::npos) return kb::kbClip(text, kSearchExcerptMissBytes);
  const size_t hit_char = char_of_byte[at];
  // Counted in characters: a hit at character 100 gives 10 to 610, a hit at 50 gives 0 to 600. The
  // match begins at most 90 characters, thus 360 bytes, into the excerpt.
  const size_t from = hit_char > kSearchExcerptBefore ? hit_char - kSearchExcerptBefore : 0;
  const size_t to = std::min(char_start.size(), from + kSearchExcerptLength);
  const size_t begin = char_start[from];
  const size_t end = to < char_start.size() ? char_start[to] : text.size();
  return std::string(text.substr(begin, end - begin));
}

// nullopt means that the conversation was not read and is not counted; an empty list means that it
// was read but gave no turns. The id and agent are checked before a path is asked for.
std::optional<std::vector<store::OperationTraceTurn>> ProjectInsightsFeature::projectSearchMaterial(
    const store::Session& s) {
  const std::string& conv = s.claude_session_id;
  if (conv.empty() || !plainConversationID(conv)) return std::nullopt;
  if (s.agent != "claude-code" && s.agent != "codex") return std::nullopt;
  const std::string path = src_.conversation_file(s.agent, s.cwd, conv);
  if (path.empty()) return std::nullopt;
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a named pipe; the fstat
  // below then refuses whatever is not a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // A 3 MiB file is read from offset 2 MiB; a file of up to 1 MiB is read whole.
  const int64_t start = st.st_size > kSearchTailBytes ? st.st_size - kSearchTailBytes : 0;
  std::string data(static_cast<size_t>(std::min<int64_t>(st.st_size, kSearchTailBytes)), '\0');
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::pread(fd, data.data() + got, data.size() - got, start + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    // End of file or an error ends the loop, and what was read so far is used. The size can have
    // changed since fstat.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  std::string_view rest = data;
  // A tail usually begins in the middle of a line, so everything up to the first line feed is
  // dropped. If there is none, nothing usable remains.
  if (start > 0) {
    const size_t nl = rest.find('\n');
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  // The lines are views into `data`, which lives only until this method returns.
  std::vector<std::string_view> lines;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.size() > static_cast<size_t>(kSearchTailBytes)) break;
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  return src_.conversation_turns(s.agent, lines, kSearchTurnsPerConversation);
}

// Asks the sources one after another and gathers their hits in one capped list. Only a failure to
// list the sessions ends the search with an error; failing hand-offs, chats or a shortened file
// walk become notes beside the results that were found.
Error ProjectInsightsFeature::handleProjectSearch(http::Exchange& ex) {
  ex.setHeader("Cache-Control", "no-store");
  auto project = src_.select_project(ex.queryValue("project"));
  if (!project) return http::clientError(400, project.error().message());
  const std::string query(trimSpace(ex.queryValue("q")));
  // The lower bound counts code points and the upper one bytes: a single "ế" is refused although
  // it takes three bytes.
  if (runeCount(query) < 2 || query.size() > kSearchQueryMaxBytes)
    return http::clientError(400, "Nhập từ 2 ký tự, tối đa 240 byte");
  // Tried, not waited for: a second search gets 409 at once. The lock is held until the reply is
  // written.
  std::unique_lock<std::mutex> one(search_mu_, std::try_to_lock);
  if (!one.owns_lock()) return http::clientError(409, "Đang tìm kiếm, chờ lượt hiện tại xong");
  // The budget starts only after the lock is held and is shared by all the sources that take the
  // context.
  auto [ctx, cancel] = withTimeout(ex.ctx(), src_.search_budget);
  InsightCancel cancel_at_end{cancel};

  const std::string lowered = toLowerUnicode(query);
  const std::string& name = project->name;
  SearchHits hits;
  std::vector<std::string> notes;
  int64_t conversations = 0;

  // Hand-off tasks.
  if (auto tasks = src_.handoffs(); !tasks) {
    notes.push_back(tasks.error().message());
  } else {
    for (const ProjectHandoff& t : *tasks) {
      if (t.project != name) continue;
      std::string body = t.request + "\n" + t.result + "\n" + t.progress + "\n";
      std::vector<std::string> paths;
      for (const ProjectHandoff::Version& v : t.versions) paths.insert(paths.end(), v.paths.begin(), v.paths.end());
      body += joinStrings(paths, "\n");
      if (!searchMatches({t.id, t.title, body}, lowered)) continue;
      // When only the id or the title matched, the query is not in the body, and the excerpt falls
      // back to the start of the body.
      hits.add("task", t.title, searchExcerpt(body, query), "/app/handoffs?task=" + http::queryEscape(t.id));
    }
  }

  // Sessions and their conversations.
  auto sessions = store::Sessions(*src_.store).List();
  if (!sessions) return http::internalError("Không đọc được phiên", wrap(sessions.error(), "list sessions"));
  // Newest first, so the limited number of conversation reads goes to the sessions used last;
  // equal times keep the store's order.
  std::stable_sort(sessions->begin(), sessions->end(),
                   [](const store::Session& a, const store::Session& b) { return a.updated_at > b.updated_at; });
  std::set<std::string> seen;
  size_t attempts = 0;
  for (const store::Session& s : *sessions) {
    if (s.project != name) continue;
    const std::string url = "/?conv=" + http::queryEscape(s.id);
    if (searchMatches({s.name, s.id, s.agent}, lowered))
      hits.add("session", s.name, "Session #" + s.id + " · " + s.agent, url);
    // Skips only the conversation. The session's own name, id and agent were matched above, so
    // sessions past the limit can still be found.
    if (attempts >= kSearchConversationsMax || ctx->done()) continue;
    // Sessions that share agent, folder and conversation id lead to the same conversation, which
    // is read once, under the most recently updated of them.
    if (!seen.insert(s.agent + "|" + s.cwd + "|" + s.claude_session_id).second) continue;
    if (s.claude_session_id.empty() || (s.agent != "claude-code" && s.agent != "codex")) continue;
    // Counted before the read, so a conversation that cannot be read uses up one of the 16
    // attempts as well.
    ++attempts;
    auto turns = projectSearchMaterial(s);
    if (!turns) continue;
    ++conversations;
    for (const store::OperationTraceTurn& t : *turns)
      if (searchMatches({t.text}, lowered))
        hits.add("conversation", s.name + " · #" + s.id, searchExcerpt(t.text, query), url);
  }

  // Zalo messages of the project's batches.
  if (auto chats = store::Insights(*src_.store).SearchProjectChats(ctx, name, query); !chats) {
    notes.push_back("Không đọc được nguồn Zalo: " + chats.error().message());
  } else {
    for (const store::ProjectChatHit& c : *chats)
      hits.add("zalo", c.who + " · " + searchLocalStamp(c.created), searchExcerpt(c.text, query),
               "/app/inbox?account_id=" + http::queryEscape(c.account) + "&thread_id=" + http::queryEscape(c.thread));
  }

  // File names.
  ProjectFileWalk walk = src_.search_files(
      ctx, lowered,
      [&](const std::string& rel) {
        // The title is the last path element and the text the whole path: "src/a/b.cpp" is shown
        // as "b.cpp".
        const size_t slash = rel.rfind('/');
        hits.add("file", slash == std::string::npos ? rel : rel.substr(slash + 1), rel,
                 "/app/files?project=" + http::queryEscape(project->id) + "&path=" + http::queryEscape(rel));
      },
      project->path);
  if (!walk.note.empty()) notes.push_back(walk.note);

  // Running out of time is no error: the hits gathered so far are sent with status 200 and this
  // note.
  if (ctx->done()) notes.push_back("Đã chạm thời hạn tìm kiếm; kết quả có thể còn thiếu.");
  nlohmann::ordered_json reply;
  reply["hits"] = ipc::toJSON(hits.hits);
  reply["notes"] = notes;
  reply["native_conversations"] = conversations;
  reply["visited_entries"] = walk.visited;
  reply["note"] = kSearchNote;
  ex.writeJSON(200, reply);
  return Error();
}

}  // namespace tv::projects
