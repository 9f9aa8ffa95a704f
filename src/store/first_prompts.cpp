#include "store/first_prompts.h"

#include "store/store.h"
#include "store/timecol.h"

namespace tv::store {

Error FirstPrompts::Put(const FirstPrompt& fp) {
  auto c = st_.lock();
  auto r = c.exec(
      "INSERT INTO session_first_prompt(sid, state, note, text, updated_at) VALUES(?, ?, ?, ?, ?) "
      "ON CONFLICT(sid) DO UPDATE SET state = excluded.state, note = excluded.note, text = excluded.text, "
      "updated_at = excluded.updated_at",
      fp.sid, fp.state, fp.note, fp.text, ts(Time::now()));
  if (!r) return wrap(r.error(), "write first prompt {}", fp.sid);
  return {};
}

Result<std::vector<FirstPrompt>> FirstPrompts::All() {
  auto c = st_.lock();
  auto rows = c.queryAll<FirstPrompt>("SELECT sid, state, note, text FROM session_first_prompt ORDER BY sid",
                                      [](const Row& r) -> Result<FirstPrompt> {
                                        FirstPrompt fp;
                                        if (auto err = r.scan(fp.sid, fp.state, fp.note, fp.text); !err.ok())
                                          return fail(err);
                                        return fp;
                                      });
  if (!rows) return fail(wrap(rows.error(), "read first prompts"));
  return rows;
}

Error FirstPrompts::Forget(std::string_view sid) {
  auto c = st_.lock();
  auto r = c.exec("DELETE FROM session_first_prompt WHERE sid = ?", sid);
  if (!r) return wrap(r.error(), "forget first prompt {}", sid);
  return {};
}

}  // namespace tv::store
