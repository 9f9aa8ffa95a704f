// The JSON text of the session listing, kept row by row: a row is encoded
// again only when its stored row or one of the fields filled in per request
// (resident memory, checkout, credential, exit and status notes, the rules
// left out) changed, so an unchanged listing costs a comparison and a copy
// per row.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "store/sessions.h"

namespace tv::session {

// What a listing fills in on a stored row before it is sent.
struct ListedExtras {
  int64_t rss = 0;
  const std::string* branch = nullptr;  // null: none
  const std::string* git_root = nullptr;
  bool worktree = false;
  bool credential_failure = false;
  std::string credential_note;
  std::string exit_note;
  std::string status_note;
  std::string first_prompt, first_prompt_note, first_prompt_text;
  std::vector<std::string> rules_left_out;
  std::string rules_left_out_note;
};

class SessionListingText {
 public:
  // The reply body (with its final newline) for `rows` and `extras` (one
  // per row, in order): the same text as encoding the rows with the extras
  // set through the session's field list.
  std::string render(const std::shared_ptr<const std::vector<store::Session>>& rows,
                     const std::vector<ListedExtras>& extras);

 private:
  struct Kept {
    int64_t rss = 0;
    std::string branch, git_root;
    bool worktree = false;
    bool credential_failure = false;
    std::string credential_note, exit_note, status_note, first_prompt, first_prompt_note, first_prompt_text;
    std::vector<std::string> rules_left_out;
    std::string rules_left_out_note;
    std::string text;  // "" until encoded
  };
  static bool same(const Kept& k, const ListedExtras& x);

  std::mutex mu_;  // guards rows_ and kept_
  std::shared_ptr<const std::vector<store::Session>> rows_;
  std::vector<Kept> kept_;
};

}  // namespace tv::session
