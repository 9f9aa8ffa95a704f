// The two daemon writers of memory batches: one request to an
// OpenAI-compatible chat-completions endpoint, or one headless run of another
// installed agent in a private folder, which reads the brief from a file and
// writes its answer to another.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "ipc/client_http.h"
#include "platform/process.h"
#include "memory/feature.h"
#include "session/launch_env.h"
#include "session/registry.h"

// POSIX leaves the declaration of environ to the program; memWriterEnv walks it up to its null
// end.
extern char** environ;

namespace tv::memory {

namespace {

using namespace std::chrono_literals;

constexpr auto kLLMWriterLimit = 120s;
// 4u << 20 is 4 × 1,048,576 = 4,194,304 bytes, and it limits error bodies as well as good ones.
constexpr size_t kLLMWriterBodyCap = 4u << 20;
constexpr size_t kAgentAnswerCap = 4u << 20;
// After killing a timed-out run, the reaper waits this long for its exit, then removes the folder
// either way.
constexpr auto kAgentReaperWait = 5s;
constexpr std::string_view kBriefFile = "hoi-thoai.txt";
constexpr std::string_view kAnswerFile = "ban-ghi.json";

// The chat-completions reply as far as the writer reads it; false when the
// body is not such a reply.
struct ChatCompletionReply {
  // An empty optional means the reply had no choices; an empty string means the first choice came
  // without content.
  std::optional<std::string> first_content;  // set when there is a choice
  std::string error_message;
};

// A field that is absent or null counts as left out, while one of the wrong type rejects the whole
// reply. An "error" object and "choices" may both be present; the caller decides which one counts.
Result<ChatCompletionReply> decodeChatCompletion(std::string_view body) {
  auto j = parseJSONStrict(body);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail(Error("not a JSON object"));
  ChatCompletionReply r;
  if (auto e = j->find("error"); e != j->end() && !e->is_null()) {
    if (!e->is_object()) return fail(Error("error is not an object"));
    if (auto m = e->find("message"); m != e->end() && !m->is_null()) {
      if (!m->is_string()) return fail(Error("error.message is not a string"));
      r.error_message = m->get<std::string>();
    }
  }
  if (auto c = j->find("choices"); c != j->end() && !c->is_null()) {
    if (!c->is_array()) return fail(Error("choices is not a list"));
    for (const auto& choice : *c) {
      if (!choice.is_object()) return fail(Error("a choice is not an object"));
      std::string content;
      if (auto m = choice.find("message"); m != choice.end() && !m->is_null()) {
        if (!m->is_object()) return fail(Error("message is not an object"));
        if (auto t = m->find("content"); t != m->end() && !t->is_null()) {
          if (!t->is_string()) return fail(Error("content is not a string"));
          content = t->get<std::string>();
        }
      }
      // Only the first choice is kept, but the loop goes on, so a malformed later choice still
      // makes the reply fail.
      if (!r.first_content) r.first_content = std::move(content);
    }
  }
  return r;
}

// The system's temporary folder: TMPDIR when it is an absolute path.
std::string memTempRoot() {
  const char* t = std::getenv("TMPDIR");
  if (t && t[0] == '/') return t;
  return "/tmp";
}

// The daemon's environment as the profile adjusts it, without a variable of
// this daemon's own (TELLVANE_ in any case): a writer run gets no door.
std::vector<std::string> memWriterEnv(const agent::Profile& profile) {
  std::vector<std::string> all;
  for (char** e = environ; e && *e; ++e) all.emplace_back(*e);
  std::vector<std::string> out;
  // The filter runs on the result of profile.Env, so a matching variable that the profile itself
  // adds is dropped too. "tellvane_" has nine characters, hence the substr: "TellVane_X=1" is cut
  // to "TellVane_", lowered and left out.
  for (std::string& kv : profile.Env(all))
    if (!toLowerASCII(std::string_view(kv).substr(0, 9)).starts_with("tellvane_")) out.push_back(std::move(kv));
  return out;
}

// What the waiter of one agent run hands over.
struct MemAgentRunState {
  // Guards exit and pid, which the waiter's thread writes while the asking thread or the reaper
  // reads them. ctx and cancel are set before the waiter starts.
  std::mutex mu;
  std::condition_variable cv;
  // Stays empty while the run goes on. A run that ended well holds an Error whose ok() is true, so
  // test has_value() first.
  std::optional<Error> exit;
  // 0 until the runner reports the process it started.
  int64_t pid = 0;
  Ctx ctx;
  CancelFn cancel;
};

// The error_code overload reports file-system errors through ec instead of throwing, which matters
// because a destructor calls this. Removal is best effort.
void removeMemWriterFolder(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

// The text becomes the agent's input. It carries only the paths; the brief itself stays in its
// file, and the answer is expected in the other one.
std::string memAgentTask(std::string_view brief_path, std::string_view result_path, std::string_view folder) {
  const std::vector<std::string> lines = {
      "THƯ MỤC LÀM VIỆC: " + std::string(folder),
      "Mọi tệp bạn tạo ra hay sửa đều PHẢI nằm trong thư mục đó.",
      "KHÔNG đụng tới bất cứ gì bên ngoài: không sửa mã nguồn, không chạy git, không cài đặt gì.",
      "",
      "1. Đọc tệp " + std::string(brief_path) + " — toàn bộ việc của bạn nằm trong đó.",
      "2. Làm theo đúng bài giao trong tệp ấy.",
      "3. Ghi kết quả ra tệp " + std::string(result_path) + " rồi DỪNG.",
      "",
      "Bạn đang chạy ngầm, không ai theo dõi: đừng hỏi lại, đừng viết báo cáo dài.",
      "Chỉ tệp kết quả được đọc.",
      "",
      "KHÔNG ĐẨY GÌ LÊN MÀN HÌNH CỦA NGƯỜI TRỰC: không gọi cửa xem tệp của TellVane, không mở ảnh, không bật cửa sổ.",
      "Người trực đang làm việc khác và không ra lệnh cho đợt này;",
      "một tệp bỗng hiện giữa màn hình trông như ứng dụng bị hỏng.",
  };
  return joinStrings(lines, "\n");
}

// Sends one request without retrying and turns each kind of failure into a message for the
// operator. The first choice's content is returned as it came, so it may be empty or not be JSON;
// the caller has to check it.
Result<std::string> MemoryFeature::askMemWriterLLM(const Ctx& ctx, std::string_view brief) {
  std::string base = writer_.memLLMBaseURL();
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string model = writer_.memLLMModel();
  const std::string key = writer_.memLLMKey();
  if (base.empty() || model.empty() || key.empty())
    return fail(Error("chưa cấu hình đủ endpoint, model và khoá API"));
  // A stored base may predate the rule, or have been written around it: the
  // key never goes over plain http to another machine.
  auto parts = ipc::urlParts(base + "/chat/completions");
  if (!parts || parts->host.empty() || (parts->scheme != "http" && parts->scheme != "https"))
    return fail(Error("địa chỉ endpoint phải là một URL http hoặc https"));
  if (parts->scheme == "http" && !ipc::isLoopbackHost(parts->host))
    return fail(Error(std::string(ipc::kHttpOnlyLoopback)));
  // Only the host and the model are logged; the key and the brief stay out of the log.
  log_->info("bộ nhớ: gọi thẳng LLM", {kv("host", llmHost(base)), kv("model", oneLine(model))});

  nlohmann::ordered_json body;
  body["model"] = model;
  body["temperature"] = 0;
  // The explicit array() keeps messages a list although it has one entry:
  // [{"role":"user","content":...}].
  body["messages"] = nlohmann::ordered_json::array({{{"role", "user"}, {"content", std::string(brief)}}});
  body["response_format"] = {{"type", "json_object"}};
  ipc::HttpRequest req;
  req.method = "POST";
  req.url = base + "/chat/completions";
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + key}};
  req.has_body = true;
  req.body = encodeJSON(body);
  req.transport = ipc::Transport::kLong;
  ipc::HttpLimits limits;
  limits.body_cap = kLLMWriterBodyCap;
  // Error bodies get the same room as good ones because they are decoded too, for the endpoint's
  // own message.
  limits.error_body_cap = kLLMWriterBodyCap;
  limits.whole_exchange = std::chrono::duration_cast<std::chrono::milliseconds>(kLLMWriterLimit);
  auto reply = ipc::httpDo(ctx, req, nullptr, limits);
  if (!reply) return fail(Error("không gọi được endpoint: " + reply.error().message()));
  const long status = reply->status;
  // These statuses are answered before decoding, so the operator gets a plain cause whatever the
  // body holds.
  if (status == 401 || status == 403)
    return fail(errorf("endpoint từ chối khoá API (HTTP {}) — kiểm tra lại khoá", status));
  if (status == 429) return fail(Error("endpoint báo quá hạn mức (HTTP 429)"));
  auto decoded = decodeChatCompletion(reply->body);
  // An undecodable body is reported by its status when that is not 200: a 502 with an HTML page
  // gives "HTTP 502", while a 200 with the same page gives the decoding error.
  if (!decoded) {
    if (status != 200) return fail(errorf("endpoint trả HTTP {}", status));
    return fail(Error("câu trả lời không phải JSON: " + decoded.error().message()));
  }
  // An error message in the body wins over any choices beside it, even under status 200.
  if (!decoded->error_message.empty()) return fail(Error("endpoint báo lỗi: " + decoded->error_message));
  if (!decoded->first_content) return fail(Error("endpoint không trả về lựa chọn nào"));
  return *decoded->first_content;
}

// The registry's answer comes first. If it fails or gives an empty path, its error is dropped and
// look_path_ is tried; only that second lookup's error can reach the final message.
Result<std::string> MemoryFeature::memWriterBinary(const Ctx& ctx, const agent::Profile& profile) {
  if (registry_) {
    auto path = registry_->resolveRuntimeAgentBinary(ctx, profile.Name, profile.Binary);
    if (path && !path->empty()) return *path;
  }
  Error cause("không có cách tìm chương trình");
  if (look_path_) {
    auto path = look_path_(profile.Binary);
    if (path && !path->empty()) return *path;
    if (!path) cause = path.error();
  }
  return fail(Error(fmt::format("không thấy {} trên máy: {}", quote(profile.Binary), cause.message())));
}

// Prepares a private folder, starts the agent on a waiter, and blocks until the run exits or its
// context ends. After an exit the answer is read here and the folder removed on return; after a
// cut-off, folder and process tree pass to a reaper and the call fails at once.
Result<std::string> MemoryFeature::askMemWriterAgent(const Ctx& ctx, std::string_view brief) {
  const std::string name = writer_.memWriterAgentName();
  auto it = profiles_.find(name);
  if (it == profiles_.end()) return fail(errorf("agent {} không có trong danh sách agent của máy", quote(name)));
  const agent::Profile& profile = it->second;
  auto binary = memWriterBinary(ctx, profile);
  if (!binary) return fail(binary.error());
  if (!agent_run_) return fail(Error("daemon này không chạy được agent nền"));

  std::string tmpl = memTempRoot() + "/tellvane-memwriter-XXXXXX";
  // mkdtemp replaces the six X characters in place, so the path is copied to dir only after the
  // call.
  if (::mkdtemp(tmpl.data()) == nullptr) return fail(pathError("mkdtemp", tmpl));
  const std::string dir = tmpl;
  // Removes the folder on every return, early failures included, unless the reaper has taken it
  // over.
  struct Folder {
    std::string dir;
    bool handed_off = false;
    ~Folder() {
      if (!handed_off) removeMemWriterFolder(dir);
    }
  } folder{dir};
  if (::chmod(dir.c_str(), 0700) != 0) return fail(pathError("chmod", dir));
  const std::string brief_path = dir + "/" + std::string(kBriefFile);
  const std::string answer_path = dir + "/" + std::string(kAnswerFile);
  // The brief must be in place before the run starts, since the task text sends the agent straight
  // to it.
  if (Error e = writeFileAtomic(brief_path, brief, 0600); !e.ok()) return fail(e);

  // The feature's own limit, when set, replaces the profile's MaxTurn.
  const agent::Millis limit = writerAgentLimit ? *writerAgentLimit : profile.MaxTurn;
  auto id = session::newUUID();
  if (!id) return fail(id.error());
  auto args = profile.HeadlessWriteArgv(*id);
  if (!args) return fail(args.error());

  MemAgentRun run;
  run.binary = *binary;
  run.args = std::move(*args);
  run.dir = dir;
  run.env = memWriterEnv(profile);
  run.input = memAgentTask(brief_path, answer_path, dir);

  // Shared ownership, because the waiter and the reaper can still use the state after this call
  // has returned.
  auto state = std::make_shared<MemAgentRunState>();
  // Derived from the caller's context, so a cancelled caller ends the run as well as the time
  // limit does.
  std::tie(state->ctx, state->cancel) = withTimeout(ctx, limit);
  const auto started = Clock::now();
  // A copy, so that the waiter's lambda need not capture this.
  auto runner = agent_run_;
  if (Error e = writer_runs_.run("mem-writer waiter",
                                 [state, runner, run = std::move(run)](const Ctx&) {
                                   // The pid is stored while the runner is still blocked; the
                                   // reaper needs it before any exit is known.
                                   Error exit = runner(state->ctx, run, [state](int64_t pid) {
                                     std::lock_guard<std::mutex> g(state->mu);
                                     state->pid = pid;
                                   });
                                   {
                                     // Set under the lock so that the wait below cannot miss the
                                     // change between testing its condition and going to sleep.
                                     std::lock_guard<std::mutex> g(state->mu);
                                     state->exit = std::move(exit);
                                   }
                                   state->cv.notify_all();
                                 });
      !e.ok()) {
    // No waiter exists to use the context, so it is released here; the folder guard removes the
    // directory.
    state->cancel();
    return fail(e);
  }

  std::optional<Error> exit;
  {
    std::unique_lock<std::mutex> lk(state->mu);
    (void)waitUntil(state->ctx, lk, state->cv, [&] { return state->exit.has_value(); });
    // The copied exit, not the wait's result, decides what follows: a run that finished just as
    // its time ran out still has its answer read.
    exit = state->exit;
  }
  if (!exit) {
    // The run's context ended first: the run kills its tree on its own; the
    // reaper waits for that and then removes the folder.
    const auto ran = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started +
                                                                      std::chrono::milliseconds(500));
    // From here the guard leaves the directory alone, as the agent may still be writing into it.
    // If the reaper cannot start, the branch below removes it instead.
    folder.handed_off = true;
    auto log = log_;
    Error reaper = writer_runs_.run("mem-writer reaper", [state, log, dir](const Ctx&) {
      // The run kills its tree as its context ends, but may give up waiting
      // for its supervisor: the agent's own tree is killed here as well, so
      // that nothing writes into the folder while it is removed.
      auto killAgent = [&] {
        // The pid is copied under the lock and the kill happens outside it, so the waiter can
        // store its exit meanwhile.
        int64_t pid;
        {
          std::lock_guard<std::mutex> g(state->mu);
          pid = state->pid;
        }
        if (pid > 0) (void)platform::killPidTree(static_cast<pid_t>(pid), "mem-writer", *log);
      };
      killAgent();
      {
        // wait_for releases the mutex while it sleeps, which lets the waiter record the exit. The
        // warning is logged with the lock held because it reads pid.
        std::unique_lock<std::mutex> lk(state->mu);
        if (!state->cv.wait_for(lk, kAgentReaperWait, [&] { return state->exit.has_value(); }))
          log->warn("bộ nhớ: agent nền không chết sau khi giết cây tiến trình", {kv("pid", state->pid)});
      }
      state->cancel();
      // A process that dies late may write files again during removal. Each round removes, checks,
      // kills once more and waits 200 ms; after three rounds the reaper gives up.
      for (int round = 0; round < 3; ++round) {
        removeMemWriterFolder(dir);
        if (!std::filesystem::exists(dir)) break;
        killAgent();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
    if (!reaper.ok()) {
      state->cancel();
      removeMemWriterFolder(dir);
    }
    // The time shown is rounded to the nearest second: 61.6 s plus 0.5 s is 62.1 s, cut to 62.
    return fail(errorf("agent nền bị cắt sau {} (MaxTurn của nó là {}) — đợt ghi này không có bản nào",
                       goDuration(ran), goDuration(limit)));
  }
  state->cancel();
  // The file decides, not the exit: a non-blank answer counts even when the agent ended with an
  // error. It must be read before returning, because the guard then deletes the folder.
  auto answer = readFileLimited(answer_path, kAgentAnswerCap);
  if (answer && !trimmed(*answer).empty()) return *answer;
  if (exit->ok()) return fail(Error("agent nền không ghi tệp kết quả"));
  return fail(Error(fmt::format("agent nền dừng ({}) mà không ghi tệp kết quả", exit->message())));
}

}  // namespace tv::memory
