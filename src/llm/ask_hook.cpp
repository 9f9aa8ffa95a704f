// The ask hook and the chat hook of the gateway feature.
#include <algorithm>

#include "base/text.h"
#include "http/exchange.h"
#include "http/handler.h"
#include "llm/ask.h"
#include "llm/chat_file.h"
#include "llm/feature.h"
#include "llm/tools.h"
#include "llm/wire.h"
#include "session/hook_auth.h"
#include "session/registry.h"

namespace tv::llm {

namespace {

// Calls cancel on every way out of the handler, so the early returns below need no cancel of their
// own. The destructor calls it without a test, so it must be given a callable function.
struct AskHookLimit {
  CancelFn cancel;
  ~AskHookLimit() { cancel(); }
};

// One candidate made ready for a call: the provider row with its address and
// models, the key, what the logs call it.
struct AskCandidate {
  Provider provider;
  std::string key;
  // For an API key this is the key's fingerprint, which also selects its settings; for a
  // subscription account it is the whole "sub:" id.
  std::string fingerprint;
};

}  // namespace

std::vector<std::string> LlmFeature::candidateChain() const {
  // Subscription accounts first; a daemon without the proxy has none.
  std::vector<std::string> chain = proxy_->subChain();
  for (std::string& id : keys_.chain()) chain.push_back(std::move(id));
  return chain;
}

// The door holds plain pointers to this feature's keys and settings, so it must not outlive the
// feature.
AutomationDoor LlmFeature::automationDoor() {
  AutomationDoor door;
  door.keys = &keys_;
  door.settings = &settings_;
  door.sub_chain = [p = proxy_] { return p->subChain(); };
  // Without a registry the capability function stays unset, and llm::askAutomationLLM then answers
  // that the LLM is unavailable.
  if (reg_)
    door.capability = [reg = reg_](std::string_view sid) -> std::optional<std::string> {
      auto live = reg->Get(sid);
      if (!live) return std::nullopt;
      return live->StopHookCapability;
    };
  door.base_url = "http://127.0.0.1:" + std::to_string(port_);
  return door;
}

// The request goes over HTTP back into this daemon and ends in handleLLMAskHook, while the caller
// waits here for the reply.
Result<std::string> LlmFeature::askAutomationLLM(const Ctx& ctx, std::string_view sid, std::string_view system,
                                                 std::string_view question) {
  AutomationDoor door = automationDoor();
  return llm::askAutomationLLM(ctx, &door, sid, system, question);
}

// Tries each distinct candidate at most once until one replies. A provider failure moves on to the
// next candidate, while an error of an unknown kind ends the search. An unreadable body or empty
// question gives 400, an empty chain 503, and a search without a reply 502, or 503 when only
// vision models were lacking.
Error LlmFeature::handleLLMAskHook(http::Exchange& ex) {
  auto caller = session::authenticateSessionHook(ex, *reg_, "llm-ask");
  if (!caller) return caller.error();
  const std::string& sid = caller->sid;

  AskRequest req;
  auto body = ex.readBody(kAskBodyCap);
  Error bad = body ? ipc::decodeRecordText(ipc::describe<AskRequest>(), *body, &req, ipc::DecodeMode::kLenient)
                   : body.error();
  if (!bad.ok()) return http::clientError(400, "thân JSON không đọc được: " + bad.message());
  if (req.question.empty()) return http::clientError(400, "thiếu trường hoi");

  // This check and the body checks come before the ticket is claimed, so a request refused here
  // leaves its ticket unspent.
  const std::vector<std::string> candidates = candidateChain();
  if (candidates.empty()) return http::statusError(503, std::string(kNoCredentialsText));

  const RunProfile profile = settings_.profile();
  // One time limit covers the ticket claim and all candidates together. With a limit of 60
  // seconds, a first candidate that fails after 50 leaves 10 for the rest.
  auto [ctx, cancel] = withTimeout(ex.ctx(), profile.timeout);
  AskHookLimit release{std::move(cancel)};

  // The ticket is spent here, whatever the call gives; problems with it only
  // drop the images.
  std::vector<ImageInput> images;
  // Stays false when there are no tools, so a ticket sent to such a daemon is reported below as
  // not valid. A claim can also succeed and still carry an error; then only the images are
  // dropped.
  bool ticket_claimed = false;
  if (tools_) {
    ZcaVisionClaim got = tools_->zalo().claimVisionTicket(ctx, sid, req.vision_ticket);
    ticket_claimed = got.claimed;
    if (!got.error.ok())
      log_->warn("llm: không đính kèm được ảnh Zalo", {kv("sid", sid), kv("vi", oneLine(got.error.message()))});
    else
      images = std::move(got.images);
  }
  if (!req.vision_ticket.empty() && !ticket_claimed)
    log_->warn("llm: ticket ảnh Zalo không hợp lệ hoặc đã dùng", {kv("sid", sid)});
  // Must be read before the images are moved into the user turn, because the vector's content
  // can't be relied on afterwards.
  const bool with_images = !images.empty();

  Turn user;
  user.role = std::string(kRoleUser);
  user.text = req.question;
  user.images = std::move(images);
  std::vector<Turn> turns;
  // An automation ask carries its question alone. Otherwise the recalled turns come first and the
  // new question is added last.
  if (!req.automation) turns = chat_.recall(sid, profile.history_turns);
  turns.push_back(std::move(user));

  const RotationMode rotation = settings_.rotationMode();
  std::vector<std::string> untried = candidates;
  Error last;
  bool provider_failed_with_images = false;
  // The bound uses the full chain because untried shrinks on each pass. With 3 ids, comparing
  // attempts with untried.size() would stop after 2, since 2 < 1 fails.
  for (size_t attempts = 0; attempts < candidates.size() && !untried.empty(); ++attempts) {
    auto picked = ledger_.pick(untried, rotation, Time::now());
    if (!picked) {
      last = picked.error();
      break;
    }
    const std::string id = *picked;
    // Removed before anything can fail, so a later continue can't pick the same id again. Every
    // equal copy goes, so an id listed twice is tried once.
    untried.erase(std::remove(untried.begin(), untried.end(), id), untried.end());

    AskCandidate cand;
    std::string model;
    if (id.starts_with("sub:")) {
      // A subscription account: its proxy server, with the models chosen
      // (overrides included) when the candidate was resolved.
      auto sub = proxy_->realSubProvider(ctx, id);
      if (!sub) {
        // Each path that drops a candidate before its model is called takes the pick back and
        // records no state for it. A new early continue in this part needs the same unpick.
        ledger_.unpick();
        last = sub.error();
        log_->warn("llm: không dựng được ứng viên gói sub",
                   {kv("sid", sid), kv("ung_vien", id), kv("err", oneLine(last.message()))});
        continue;
      }
      cand = AskCandidate{std::move(sub->provider), std::move(sub->key), id};
      model = wantsStrongModel(profile.mode, req.task) ? cand.provider.strong_model : cand.provider.cheap_model;
      // An account without a strong model answers a strong request with its cheap one.
      if (model.empty()) model = cand.provider.cheap_model;
    } else {
      std::string code, fingerprint;
      Provider row;
      if (!parseKeyID(id, code, fingerprint)) {
        ledger_.unpick();
        last = errorf("mục {} trong chuỗi khoá không đọc được", quote(id));
        continue;
      }
      if (!findProvider(code, row)) {
        ledger_.unpick();
        last = errorf("nhà {} không có trong sổ nhà", quote(code));
        continue;
      }
      cand = AskCandidate{settings_.resolveProvider(row), keys_.read(row.code, fingerprint), fingerprint};
      // The address is tested on the provider as resolved through the settings, not on the
      // catalogue row.
      if (cand.provider.base_url.empty()) {
        ledger_.unpick();
        last = errorf("nhà {} chưa khai địa chỉ gốc", quote(code));
        continue;
      }
      model = settings_.modelForKey(fingerprint, req.task, profile.mode, cand.provider);
    }

    std::vector<std::string> vision_models;
    if (with_images) {
      if (id.starts_with("sub:")) {
        auto listed = proxy_->visionModelsForSubID(ctx, id, req.task, profile.mode);
        if (!listed) {
          ledger_.unpick();
          last = listed.error();
          log_->warn("llm: không dựng được danh sách model đọc ảnh",
                     {kv("sid", sid), kv("nha", cand.provider.code), kv("vi", oneLine(last.message()))});
          continue;
        }
        vision_models = std::move(*listed);
      } else {
        vision_models = settings_.visionModelsForKey(cand.fingerprint, req.task, profile.mode, cand.provider);
      }
      // An account without a vision model is skipped, not marked as failed. The error kept in last
      // lets the end of the handler tell this case from a provider failure.
      if (vision_models.empty()) {
        ledger_.unpick();
        last = ErrNoVisionModel;
        log_->warn("llm: tài khoản không có model đọc ảnh",
                   {kv("sid", sid), kv("nha", cand.provider.code), kv("khoa", cand.fingerprint)});
        continue;
      }
    }

    Request call;
    call.system = req.system;
    // Copied, not moved, because the next candidate needs the same turns if this one fails.
    call.turns = turns;
    call.max_output = req.max_output;
    call.model = std::move(model);
    // Images take precedence, even for an automation ask. They are filled only when tools_ is set,
    // so the first branch can use tools_ without a test.
    Result<Reply> reply =
        with_images ? tools_->callVisionModels(ctx, caller_, cand.key, sid, cand.provider, profile, call, vision_models)
        : req.automation || !tools_
            ? caller_.call(ctx, cand.provider, cand.key, std::move(call))
            : tools_->callWithTools(ctx, caller_, cand.key, sid, cand.provider, profile, std::move(call));
    if (reply) {
      ledger_.record(id, State::kReady, Time(), "");
      // Automation replies stay out of the session's chat record.
      if (!req.automation) chat_.record(sid, req.system, reply->model, req.question, reply->text);
      log_->info("llm: trả lời", {kv("sid", sid), kv("nha", cand.provider.code), kv("khoa", cand.fingerprint),
                                  kv("model", reply->model), kv("vao_tok", reply->input_tokens),
                                  kv("ra_tok", reply->output_tokens)});
      ex.writeJSON(200, ipc::toJSON(*reply));
      return Error();
    }
    last = reply.error();
    // The call was made, so the pick is not taken back, but the ledger gets no failure for this
    // credential either.
    if (last.is(ErrNoVisionModel)) {
      log_->warn("llm: mọi model đọc ảnh của tài khoản đều từ chối",
                 {kv("sid", sid), kv("nha", cand.provider.code), kv("khoa", cand.fingerprint)});
      continue;
    }
    const ProviderError* pe = last.as<ProviderError>();
    // An error that is not a ProviderError ends the loop at once: the remaining candidates are not
    // tried and the ledger is left as it is.
    if (!pe) break;
    if (with_images) provider_failed_with_images = true;
    ledger_.record(id, pe->state, pe->reopen_at, pe->reason);
    log_->warn("llm: khoá hỏng, thử khoá kế",
               {kv("sid", sid), kv("nha", cand.provider.code), kv("khoa", cand.fingerprint),
                kv("trang", std::string(stateText(pe->state))), kv("vi", oneLine(pe->reason))});
  }
  // The flag matters when failures are mixed. If one account fails at its provider and the next
  // has no vision model, last is ErrNoVisionModel, yet the answer is 502.
  if (with_images && !provider_failed_with_images && last.is(ErrNoVisionModel))
    return http::statusError(503, ErrNoVisionModel.message());
  // Only the latest failure reaches the caller.
  return http::statusError(502, "không nhà nào trả lời: " +
                                    (last.ok() ? std::string("không ứng viên nào dựng được") : last.message()));
}

Error LlmFeature::handleLLMChatHook(http::Exchange& ex) {
  auto caller = session::authenticateSessionHook(ex, *reg_, "llm-chat");
  if (!caller) return caller.error();
  ChatView view;
  // When no chat file can be read, the answer is still 200, with an empty view.
  if (auto file = readChatFile(home_, caller->sid)) {
    view.model = file->model;
    // System messages and messages without text are left out of the view.
    for (ChatMessage& m : file->messages)
      if (m.role != "system" && !m.content.empty()) view.turns.push_back({std::move(m.role), std::move(m.content)});
  }
  ex.writeJSON(200, ipc::toJSON(view));
  return Error();
}

}  // namespace tv::llm
