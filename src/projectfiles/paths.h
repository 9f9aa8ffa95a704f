// The project-file path rules, shared with the hand-off result store, live
// in the HTTP layer; the file routes use them under their own names.
#pragma once

#include "http/project_paths.h"

namespace tv::projectfiles {

using http::attachmentDisposition;
using http::joinRel;
using http::kEditPrefix;
using http::kTrashDir;
using http::ProjectEntryCheck;
using http::projectFileNoLinks;
using http::projectFilePath;
using http::projectFileRevision;
using http::projectRandomID;

}  // namespace tv::projectfiles
