/*
 * Builds the listing reply from a shared snapshot of rows and the extras that go with it. render
 * first drops its kept texts if the snapshot is another one, then has same pick out the rows to
 * encode again, and last joins all texts into one array. The kept state lives across calls under
 * one mutex, so concurrent listings take turns.
 */
#include "session/listing.h"

#include "ipc/codec.h"

namespace tv::session {

namespace {

// Needs static lifetime, as orEmpty hands out a reference to it.
const std::string kNoText;

const std::string& orEmpty(const std::string* s) { return s ? *s : kNoText; }

}  // namespace

// A null branch or git_root equals a kept empty string, so going from one to the other encodes
// nothing.
bool SessionListingText::same(const Kept& k, const ListedExtras& x) {
  return k.rss == x.rss && k.worktree == x.worktree && k.credential_failure == x.credential_failure &&
         k.branch == orEmpty(x.branch) && k.git_root == orEmpty(x.git_root) &&
         k.credential_note == x.credential_note && k.exit_note == x.exit_note && k.status_note == x.status_note &&
         k.first_prompt == x.first_prompt && k.first_prompt_note == x.first_prompt_note &&
         k.first_prompt_text == x.first_prompt_text && k.rules_left_out == x.rules_left_out &&
         k.rules_left_out_note == x.rules_left_out_note;
}

std::string SessionListingText::render(const std::shared_ptr<const std::vector<store::Session>>& rows,
                                       const std::vector<ListedExtras>& extras) {
  std::lock_guard<std::mutex> g(mu_);
  // Compares pointers, not contents; holding rows_ keeps the old snapshot's address from being
  // reused by a new one.
  if (rows != rows_) {
    // Another reading of the store: every row's text is made again.
    rows_ = rows;
    // Null rows leave nothing kept, and the reply is "[]\n".
    kept_.assign(rows ? rows->size() : 0, Kept{});
  }
  // Three for the brackets and newline, plus a comma per row: two 10-byte rows reserve 25 and use
  // 24.
  size_t size = 3;
  for (size_t i = 0; i < kept_.size(); ++i) {
    Kept& k = kept_[i];
    // Unchecked index: extras must have at least as many entries as rows.
    const ListedExtras& x = extras[i];
    if (k.text.empty() || !same(k, x)) {
      k.rss = x.rss;
      k.branch = orEmpty(x.branch);
      k.git_root = orEmpty(x.git_root);
      k.worktree = x.worktree;
      k.credential_failure = x.credential_failure;
      k.credential_note = x.credential_note;
      k.exit_note = x.exit_note;
      k.status_note = x.status_note;
      k.first_prompt = x.first_prompt;
      k.first_prompt_note = x.first_prompt_note;
      k.rules_left_out = x.rules_left_out;
      k.rules_left_out_note = x.rules_left_out_note;
      k.first_prompt_text = x.first_prompt_text;
      // A copy, because the snapshot is shared and const.
      store::Session s = (*rows_)[i];
      s.rss = k.rss;
      s.branch = k.branch;
      s.git_root = k.git_root;
      s.worktree = k.worktree;
      s.credential_failure = k.credential_failure;
      s.credential_note = k.credential_note;
      s.exit_note = k.exit_note;
      s.status_note = k.status_note;
      s.first_prompt = k.first_prompt;
      s.first_prompt_note = k.first_prompt_note;
      s.rules_left_out = k.rules_left_out;
      s.rules_left_out_note = k.rules_left_out_note;
      s.first_prompt_text = k.first_prompt_text;
      k.text = ipc::encodeRecordText(ipc::describe<store::Session>(), &s);
    }
    size += k.text.size() + 1;
  }
  std::string out;
  out.reserve(size);
  out += '[';
  for (size_t i = 0; i < kept_.size(); ++i) {
    if (i) out += ',';
    out += kept_[i].text;
  }
  out += "]\n";
  return out;
}

}  // namespace tv::session
