// The office's writers outside the coordinator book: the prompts one session
// sends another, and the receipt of a Zalo batch reaching a session. None
// of them fails or delays the prompt it follows.
#include <atomic>

#include "base/random.h"
#include "coord/office.h"
#include "session/hook_auth.h"
#include "session/registry.h"
#include "store/office.h"
#include "store/sessions.h"

namespace tv::coord {

namespace {

constexpr size_t kOfficeCapabilityMax = 256;
constexpr size_t kOfficeKeyPartMax = 400;
constexpr std::string_view kOriginSessionHeader = "X-Tellvane-Origin-Session";
constexpr std::string_view kOriginCapabilityHeader = "X-Tellvane-Origin-Capability";

}  // namespace

// Reads the origin's id and capability from the request headers, checks them against the live
// session, then captures both stored rows as references. record later compares against these, so
// they must be taken now, at the start of the exchange.
std::shared_ptr<OfficePromptExchange> OfficeFeature::officePromptSource(const http::Exchange& ex,
                                                                        std::string_view target_sid,
                                                                        const std::shared_ptr<session::Live>& target) {
  const std::string origin(ex.header(kOriginSessionHeader));
  const std::string capability(ex.header(kOriginCapabilityHeader));
  // The cheap refusals come first: a session prompting itself is no exchange, and the size limit
  // bounds what reaches the capability comparison.
  if (!deps_.registry || origin.empty() || origin == target_sid || capability.size() > kOfficeCapabilityMax)
    return nullptr;
  std::shared_ptr<session::Live> from_live = deps_.registry->Get(origin);
  if (!from_live || !session::hookCapabilityMatches(from_live->StopHookCapability, capability)) return nullptr;
  store::Sessions rows(st_);
  auto from = rows.Session(origin);
  auto to = rows.Session(target_sid);
  if (!from || !to) return nullptr;
  auto key = randomHex(16);
  if (!key) return nullptr;
  auto x = std::make_shared<OfficePromptExchange>();
  x->office_ = this;
  x->from_ = coordinatorRefOf(*from);
  x->to_ = coordinatorRefOf(*to);
  x->source_capability_ = capability;
  // One random key serves the whole exchange. record appends the step to it, so the steps share a
  // prefix yet stay distinct.
  x->key_ = "send:" + *key;
  x->target_live_ = target;
  return x;
}

void OfficePromptExchange::record(std::string_view kind, std::string_view step, bool reverse) {
  // A default-constructed exchange has no office and records nothing.
  if (!office_) return;
  Coordinators& book = *office_->deps_.book;
  if (!book.coordinatorValid(from_) || !book.coordinatorValid(to_)) return;
  session::Registry& reg = *office_->deps_.registry;
  std::shared_ptr<session::Live> origin = reg.Get(from_.id);
  if (!origin) return;
  // The target must still be the session the prompt went to; only a failed
  // exchange is also told of a target that is no longer live at all.
  if (std::shared_ptr<session::Live> now = reg.Get(to_.id); now != target_live_ &&
                                                            (now || kind != "session_exchange_failed"))
    return;
  // Checked again because the origin may have been replaced by another live session under the same
  // id since officePromptSource ran.
  if (!session::hookCapabilityMatches(origin->StopHookCapability, source_capability_)) return;
  const std::string key_part = key_ + ":" + std::string(step);
  // The reverse direction swaps the parties and passes no speech, so the prompt's text appears
  // only on events towards the target.
  if (reverse)
    office_->recordOfficeSessionEvent(kind, to_.id, from_.id, key_part, "", false);
  else
    office_->recordOfficeSessionEvent(kind, from_.id, to_.id, key_part, speech_, true);
}

void OfficeFeature::recordOfficeSessionEvent(std::string_view kind, std::string_view sender, std::string_view receiver,
                                             std::string_view key_part, std::string_view speech, bool keep_speech) {
  const bool zalo = kind == "zalo_received";
  if (kind != "session_message" && kind != "session_response" && kind != "session_exchange_failed" && !zalo) return;
  if (receiver.empty() || key_part.size() > kOfficeKeyPartMax) return;
  // A Zalo receipt has a receiver only, while the session kinds need both parties. A call that
  // breaks this is dropped silently, as are unknown kinds.
  if (!zalo && sender.empty()) return;
  if (zalo && !sender.empty()) return;
  store::Sessions rows(st_);
  std::optional<store::Session> from;
  if (!sender.empty()) {
    auto r = rows.Session(sender);
    if (!r) return;
    from = std::move(*r);
  }
  auto to = rows.Session(receiver);
  if (!to) return;
  // A message or receipt needs its sessions live at this moment. Responses and failures need only
  // stored rows, so they can still be recorded after a session has ended.
  if (kind == "session_message" || zalo) {
    if (!deps_.registry || !deps_.registry->Get(receiver)) return;
    if (!sender.empty() && !deps_.registry->Get(sender)) return;
  }
  // The caller's part makes the key repeatable; an empty one is replaced by random hex. Kind
  // "session_message" with part "p1" gives "session:session_message:p1".
  std::string part(key_part);
  if (part.empty()) {
    auto hex = randomHex(16);
    if (!hex) return;
    part = *hex;
  }
  store::OfficeEvent ev;
  ev.kind = std::string(kind);
  ev.key = "session:" + ev.kind + ":" + part;
  if (from) ev.from = officeActorOf(*from);
  ev.to = officeActorOf(*to);
  ev.at = Time::now().utc();
  if (keep_speech) ev.speech = officeSpeech(speech);
  if (Error e = store::Office(st_).AddOfficeEvent(std::move(ev)); !e.ok())
    deps_.log->warn("office interaction metadata not recorded", {kv("kind", std::string(kind)), kv("err", e)});
}

// The row's reference and the speech are fixed now, while the liveness and row checks wait until
// the callback runs. The callback holds a plain pointer to this feature, which must therefore
// outlive it.
session::PromptPump::Delivered OfficeFeature::zaloDeliveryReceipt(const std::string& sid,
                                                                  std::shared_ptr<session::Live> live,
                                                                  std::vector<OfficeZaloMessage> messages) {
  auto row = store::Sessions(st_).Session(sid);
  // An empty callable, so the caller can invoke the result without testing it.
  if (!row) return [] {};
  // Held by shared pointer so that copies of the callback share one flag.
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [this, done, sid, live = std::move(live), ref = coordinatorRefOf(*row),
          speech = officeZaloSpeech(messages)] {
    // The flag is taken before the checks, so a first call that fails them also uses up the
    // receipt.
    if (done->exchange(true)) return;
    if (!liveIs(sid, live) || !deps_.book->coordinatorValid(ref)) return;
    recordOfficeZaloDelivery(st_, *deps_.log, speech, ref);
  };
}

}  // namespace tv::coord
