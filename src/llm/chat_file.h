// The gateway agent's stored conversation of one session: the file
// <home>/yarrowgate/sessions/<sid>.json, a JSON object with the marker
// "__yarrow__", the model of the latest answer and the messages oldest
// first. Readers (the chat hook, the bubble view) take no lock: the file is
// only ever replaced whole, by a rename.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "ipc/codec.h"

namespace tv::llm {

struct ChatMessage {
  std::string role;  // "system", "user" or "assistant"
  std::string content;
};

struct ChatFile {
  int64_t yarrow = 0;  // the marker; 1 when written, not checked when read
  std::string model;
  std::vector<ChatMessage> messages;
};

// <home>/yarrowgate/sessions; "" without a home.
std::string chatStoreDir(const std::string& home);
// The chat file of `sid`; "" without a home or when `sid` is not one plain
// file name.
std::string chatStorePath(const std::string& home, const std::string& sid);

// The decoded chat file; nothing when home or sid is empty, the file cannot
// be read, or it does not decode.
std::optional<ChatFile> readChatFile(const std::string& home, const std::string& sid);

// Writes the chat file of `sid` through "<file>.tmp" (mode 0600) and a rename
// over it, making the folder (0700) first; nothing without a home or sid.
Error writeChatFile(const std::string& home, const std::string& sid, const ChatFile& file);
// The same with the file's JSON text given; `written` (when set) receives the
// status of the file written.
Error writeChatText(const std::string& home, const std::string& sid, std::string_view text,
                    struct stat* written = nullptr);

// Deletes the chat file of `sid`; a file that is not there is no failure.
Error removeChatFile(const std::string& home, const std::string& sid);

}  // namespace tv::llm

namespace tv::ipc {
template <>
const RecordDesc& describe<llm::ChatMessage>();
template <>
const RecordDesc& describe<llm::ChatFile>();
}  // namespace tv::ipc
