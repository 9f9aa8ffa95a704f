// The office events of the coordinator book's task changes, and the text
// forms the office speaks them in. Pure functions: the book's save stores
// what they return in its own transaction.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "coord/book.h"
#include "store/office.h"
#include "store/sessions.h"

namespace tv::coord {

// The events of the change from `prev` to `next`, in the order of next's
// tasks: a task known before yields one when its state or its number of
// review entries changed, a new one only in "queued". Only tasks are read.
std::vector<store::OfficeEvent> coordinatorOfficeEvents(const CoordinatorBook& prev, const CoordinatorBook& next);

// Stores the "review_started" event of a task whose review prompt reached
// its reviewer; a task without reviewer gives none. A failure is logged,
// never returned: the office only observes.
void recordOfficeReviewDelivery(store::Store& st, Logger& log, const CoordinatorTask& task);

// The speech line of `kind` for a task.
std::string officeTaskSpeech(std::string_view kind, const CoordinatorTask& task);
// Words joined by single spaces, then officeText with the limit 160.
std::string officeSpeech(std::string_view text);
// Latin-1 controls and format characters (Cf) become spaces; beyond `limit`
// code points the first `limit` stay, followed by "…". Nothing is trimmed.
std::string officeText(std::string_view text, size_t limit);

// A control character of the Latin-1 range (U+0000-U+001F, U+007F-U+009F).
bool latin1Control(char32_t cp);
// A Unicode format character (general category Cf).
bool formatRune(char32_t cp);
// The words of a text (split at runs of Unicode white space) joined by
// single spaces.
std::string singleSpaced(std::string_view text);

// The office actor of a reference (its name is not carried).
store::OfficeActor officeActorOf(const CoordinatorRef& ref);
// The office actor of a stored session row.
store::OfficeActor officeActorOf(const store::Session& row);

// One message of a Zalo batch as the office speaks it.
struct OfficeZaloMessage {
  std::string sender_name;  // the sender's display name
  std::string text;
};
// The line of the first message whose text is not blank: the trimmed sender
// name, ": " and the text (the text alone without a name), as officeSpeech;
// "" when no message has text.
std::string officeZaloSpeech(const std::vector<OfficeZaloMessage>& messages);

// Every stored session by id, as one read of the store.
using OfficeSessions = std::map<std::string, store::Session, std::less<>>;
OfficeSessions officeSessionsByID(std::vector<store::Session> rows);
// Whether a stored row has the reference's agent, project, folder and
// creation instant.
bool officeRowMatches(const store::Session& row, std::string_view agent, std::string_view project,
                      std::string_view cwd, const Time& created);
// Whether the actor still names a stored session: an empty actor always
// does; else the row of its id must match it.
bool officeActorValid(const OfficeSessions& sessions, const store::OfficeActor& actor);
bool officeRefValid(const OfficeSessions& sessions, const CoordinatorRef& ref);

// Whether a client whose cursor is `after` lost events: the journal is
// behind it (recreated), its oldest kept event is past after + 1 (pruned), or
// the first event read (`first`) is past after + 1 (cut by the page). Never
// adds to `after`, so the largest cursor compares soundly too.
bool officeEventGap(int64_t after, int64_t floor, int64_t highest, std::optional<int64_t> first);

// Stores one "zalo_received" event towards the referenced session under a
// fresh "zalo:" key; failures are logged, never returned.
void recordOfficeZaloDelivery(store::Store& st, Logger& log, std::string_view speech, const CoordinatorRef& ref);

}  // namespace tv::coord
