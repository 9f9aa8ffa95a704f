#include "llm/chat_file.h"

#include "base/files.h"

namespace tv::llm {

namespace {

// The chat files are read whole; one far beyond any conversation is refused.
constexpr size_t kChatFileMax = 64u << 20;

bool chatFileName(const std::string& sid) {
  return !sid.empty() && sid != "." && sid != ".." && sid.find('/') == std::string::npos &&
         sid.find('\0') == std::string::npos;
}

}  // namespace

std::string chatStoreDir(const std::string& home) {
  if (home.empty()) return "";
  return home + "/yarrowgate/sessions";
}

std::string chatStorePath(const std::string& home, const std::string& sid) {
  if (home.empty() || !chatFileName(sid)) return "";
  return chatStoreDir(home) + "/" + sid + ".json";
}

std::optional<ChatFile> readChatFile(const std::string& home, const std::string& sid) {
  const std::string path = chatStorePath(home, sid);
  if (path.empty()) return std::nullopt;
  auto text = readFileLimited(path, kChatFileMax);
  if (!text) return std::nullopt;
  auto file = ipc::decode<ChatFile>(*text);
  if (!file) return std::nullopt;
  return std::move(*file);
}

}  // namespace tv::llm

namespace tv::ipc {

template <>
const RecordDesc& describe<llm::ChatMessage>() {
  static const RecordDesc d("chatMessage", {field<&llm::ChatMessage::role>("role"),
                                            field<&llm::ChatMessage::content>("content")});
  return d;
}

template <>
const RecordDesc& describe<llm::ChatFile>() {
  static const RecordDesc d("chatFile", {
                                            field<&llm::ChatFile::yarrow>("__yarrow__"),
                                            field<&llm::ChatFile::model>("model", kOmitEmpty),
                                            list<&llm::ChatFile::messages>("messages"),
                                        });
  return d;
}

}  // namespace tv::ipc
