// The JSON forms of the gateway's records: a provider as the settings views
// show it, a tool call, a reply as the ask hook answers it, a stored key (by
// its fingerprint only), a subscription account and a model of the proxy's
// catalogue; the model policy views and the bodies of the settings routes.
#pragma once

#include "ipc/codec.h"
#include "llm/accounts.h"
#include "llm/gateway.h"
#include "llm/keystore.h"
#include "llm/provider.h"
#include "llm/subs.h"

namespace tv::llm {

// Bodies of the settings routes.
struct KeyPutBody {
  std::string code;  // "ma"
  std::string key;   // "khoa"
};
struct KeyRefBody {
  std::string code;         // "ma"
  std::string fingerprint;  // "bam"
};
struct RotationBody {
  std::string how;  // "cach"
};
struct ModeBody {
  std::string mode;  // "che_do"
};
struct CustomBody {
  std::string base;   // "goc"
  std::string model;  // "model"
};
// PUT /llm/cpa: the proxy program's path and its configuration's (empty: search).
struct CpaBody {
  std::string bin;     // "bin"
  std::string config;  // "config"
};
struct ModelBody {
  std::string code;   // "ma"
  std::string model;  // "model"
};
struct AccountModelBody {
  std::string code;         // "ma"
  std::string fingerprint;  // "bam"
  std::string file;         // "tep"
  std::string model;        // "model"
};
struct AccountModelsBody {
  std::string code;  // "ma"
  std::string file;  // "tep"
};

// Bodies of the login and account routes.
struct LoginOpenBody {
  std::string code;  // "ma"
};
struct LoginPasteBody {
  std::string url;  // "url"
};
struct SubAccountRequest {
  std::string file;      // "tep"
  bool disabled = false;  // "tat": the pause only
};
// The command hook's body.
struct CommandHookBody {
  std::string command;   // "lenh"
  std::string mode;      // "che_do"
  std::string profile;   // "nep"
  std::string provider;  // "nha"
  std::string job;       // "job"
  std::string url;       // "url"
};

// The ask hook's body.
struct AskRequest {
  std::string system;        // "he"
  std::string question;      // "hoi": required, not trimmed
  std::string task;          // "viec"
  int64_t max_output = 0;    // "tran_ra"
  std::string vision_ticket;  // "anh_ticket"
  bool automation = false;   // "tu_dong": no history, no memory, no tools
};

// One shown turn of the chat hook's reply.
struct ChatTurnView {
  std::string role;  // "vai": "user" or "assistant"
  std::string text;  // "chu"
};
struct ChatView {
  std::string model;               // "model"
  std::vector<ChatTurnView> turns;  // "luot"
};

// One row of the tools view.
struct ToolView {
  std::string code;  // "ma"
  std::string name;  // "ten"
  std::string desc;  // "mo"
  bool present = false;     // "co"
  std::string dir;          // "duong", left out when empty
  bool has_config = false;  // "co_cau_hinh"
};

}  // namespace tv::llm

namespace tv::ipc {
template <>
const RecordDesc& describe<llm::ModelPolicyView>();
template <>
const RecordDesc& describe<llm::AccountModelPolicyView>();
template <>
const RecordDesc& describe<llm::KeyPutBody>();
template <>
const RecordDesc& describe<llm::KeyRefBody>();
template <>
const RecordDesc& describe<llm::RotationBody>();
template <>
const RecordDesc& describe<llm::ModeBody>();
template <>
const RecordDesc& describe<llm::CustomBody>();
template <>
const RecordDesc& describe<llm::CpaBody>();
template <>
const RecordDesc& describe<llm::ModelBody>();
template <>
const RecordDesc& describe<llm::AccountModelBody>();
template <>
const RecordDesc& describe<llm::AccountModelsBody>();
template <>
const RecordDesc& describe<llm::ToolView>();
template <>
const RecordDesc& describe<llm::AskRequest>();
template <>
const RecordDesc& describe<llm::LoginOpenBody>();
template <>
const RecordDesc& describe<llm::LoginPasteBody>();
template <>
const RecordDesc& describe<llm::SubAccountRequest>();
template <>
const RecordDesc& describe<llm::CommandHookBody>();
template <>
const RecordDesc& describe<llm::ChatTurnView>();
template <>
const RecordDesc& describe<llm::ChatView>();
template <>
const RecordDesc& describe<llm::Provider>();
template <>
const RecordDesc& describe<llm::Reply>();
template <>
const RecordDesc& describe<llm::Key>();
template <>
const RecordDesc& describe<llm::SubAccount>();
template <>
const RecordDesc& describe<llm::ModelCPA>();
}  // namespace tv::ipc
