// The media library: the durable index {home}/factory/media.json of finished
// speech and video outputs, so that they can be listed, played and removed
// after the job table is gone. Every record points to its file by a path
// below the factory folder, checked again against the file system at each
// use; files are served from a descriptor opened beneath the folder.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "factory/wire.h"
#include "platform/rooted.h"

namespace tv::factory {

// Whether a relative path stays below the factory folder once cleaned
// lexically ("/" and "\" both separate).
bool pathWithinFactory(std::string_view rel);

// An output file opened for serving: the descriptor, its size and time.
struct OpenedMedia {
  platform::DirFd fd;
  uint64_t size = 0;
  Time mod_time;
};

class FactoryMediaLibrary {
 public:
  // openFactoryMediaLibrary: makes `dir` (0700) and reads its media.json.
  static Result<std::unique_ptr<FactoryMediaLibrary>> open(const std::string& dir);

  // Records a finished job's output (kind "voice" or "video", a regular file
  // below the factory folder), replacing an earlier record of the same id.
  Result<FactoryMediaRecord> saveCompleted(const FactoryJob& job, const std::string& output, std::string_view origin);
  // Every record with `available` as it is now, latest first.
  std::vector<FactoryMediaRecord> list();
  // The record of `id` when its file is usable now.
  std::optional<std::pair<std::string, FactoryMediaRecord>> findFile(const std::string& id);
  // Takes the record out (the file stays); false when there was none.
  Result<bool> remove(const std::string& id);

  const std::string& factoryDir() const { return factory_dir_; }

 private:
  explicit FactoryMediaLibrary(std::string dir);
  Error writeLocked();
  // The resolved path below the factory folder, "/"-separated, of a regular file.
  std::optional<std::pair<std::string, uint64_t>> safeRelativeOutput(const std::string& path) const;
  std::optional<std::string> safeExistingFile(const FactoryMediaRecord& rec) const;

  std::mutex mu_;  // guards records_ and every write of the index file
  const std::string factory_dir_;
  const std::string index_path_;
  std::map<std::string, FactoryMediaRecord> records_;
};

// Opens `rel` below `factory_dir` without following any link on the way or at
// the file, and checks the descriptor: a regular file whose real path is
// inside the folder. nullopt for anything else.
std::optional<OpenedMedia> openBeneathFactory(const std::string& factory_dir, std::string_view rel);

}  // namespace tv::factory
