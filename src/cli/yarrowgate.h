// The `yarrowgate` command (alias `sulmo`): the program a session of the
// built-in gateway agent runs. It holds no provider key and calls no model:
// every question goes to the daemon's ask hook of its session, and the
// client turns answers into terminal output or JSON lines, runs the chat
// loop with its slash commands, Markdown rendering and raw-mode line editor,
// and refuses to run outside a managed session.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "cli/command.h"
#include "cli/line_edit.h"

namespace tv::cli {

// The ask hook's answer.
struct YarrowReply {
  std::string text;      // chu
  std::string provider;  // nha
  std::string model;
  int64_t input_tokens = 0;   // vao_tok
  int64_t output_tokens = 0;  // ra_tok
};

// One turn of the stored conversation.
struct StoredTurn {
  std::string role;  // vai
  std::string text;  // chu
};

// Reply caps and time limits of the three daemon calls.
inline constexpr size_t kYarrowAskReplyCap = 8u << 20;
inline constexpr size_t kYarrowCommandReplyCap = 1u << 20;
inline constexpr size_t kYarrowHistoryReplyCap = 8u << 20;
inline constexpr size_t kYarrowStdinCap = 8u << 20;
std::chrono::milliseconds yarrowAskLimit();
inline constexpr std::chrono::milliseconds kYarrowCommandLimit{20000};
inline constexpr std::chrono::milliseconds kYarrowHistoryLimit{10000};

// The console the chat runs on: the frame writer, its width, and the way to
// wait between login polls. Tests give their own.
struct YarrowConsole {
  FrameWriteFn write_frame;  // one write per frame
  WidthFn columns;           // console columns behind the output; 0: none
  std::function<Error(std::chrono::milliseconds)> sleep;
};

class YarrowAgent {
 public:
  YarrowAgent(Ctx ctx, std::ostream& out);

  std::string host_url;
  std::string sid;
  std::string token;
  bool stream_json = false;
  // Standard output is a terminal: a headless answer is shown without the
  // controls a model may have written (as the chat view shows it).
  bool terminal_out = false;
  std::string system_prompt;
  int64_t max_out = 0;
  std::string task;
  YarrowReply last_reply;
  std::string login_job_id;
  YarrowConsole console;

  // Fills the fields from the environment and the flags; an error naming
  // every missing variable when the process runs outside a managed session.
  Error checkCredentials() const;

  Result<std::string> ask(std::string_view question);
  Result<nlohmann::json> callCommand(const nlohmann::json& request);
  std::vector<StoredTurn> fetchHistory();

  Error runOnce(std::string_view question);
  // The line loop over a text input (a pipe, a file, a test's stream).
  Error runChatLines(std::istream& in);
  // The line loop over a read function (standard input when it is no console).
  Error runChatLines(const ByteReadFn& read);
  // The chat over the line editor (the console in raw mode).
  Error runChatRaw(const ByteReadFn& read);
  // The opening of both chats: status, banner, empty-store warning, replay.
  void openChat();

  // True when the chat is to end.
  bool handleSlashCommand(std::string_view line);

  void printAnswer(std::string_view text);
  void printTurnFooter(const YarrowReply& reply);
  void printLine(const nlohmann::json& obj);
  void replayHistory();

  // Banner and its parts.
  struct RuntimeStatus {
    std::string mode;
    double usable = 0;
    bool read = false;
  };
  RuntimeStatus readRuntimeStatus();
  void printBanner(std::string_view mode);
  void warnKeyStoreEmpty();

  // Views and actions of the slash commands.
  void printCommandBook();
  void peekKeyStore();
  void explainKeys();
  void forgetHistory();
  void showProfiles();
  void setProfile(std::string_view name);
  void showSubProviders();
  void handleLogin(const std::vector<std::string>& words);
  void startLogin(std::string_view code);
  void followLogin(const std::string& job, nlohmann::json reply);
  void pasteCallback(std::string_view link);
  void cancelLogin();

 private:
  void emit(std::string_view text);
  void fail(const Error& e);
  Result<std::string> post(const std::string& path, const std::string& body, std::chrono::milliseconds limit,
                           size_t cap, long& status);

  Ctx ctx_;
  std::ostream& out_;
};

// The quit line's reason for an editor's end.
std::string quitReason(LineEnd end, const Error& read_err);

// The banner's picture: its lines, width and whether it is coloured.
struct BannerArt {
  std::vector<std::string> lines;
  int width = 0;
  bool colored = false;
};
BannerArt pickBannerArt(int width, const std::vector<std::string>& text_lines);
int artWidth(const std::vector<std::string>& lines);
// The banner's text and layout for a session id, a run mode and a width
// (console columns minus 3; 0 when the output is no console).
std::string bannerText(std::string_view sid, std::string_view mode, int width);
std::string modeLabel(std::string_view mode);
std::string keyRow(std::string_view key, std::string_view key_color, std::string_view icon,
                   std::string_view icon_color, std::string_view text);
// The four pictures: coloured 20, 16 and 12 cells wide, and the small plain one.
const std::vector<BannerArt>& bannerPictures();
const BannerArt& smallBannerPicture();

std::unique_ptr<Command> newYarrowgateCmd();

}  // namespace tv::cli
