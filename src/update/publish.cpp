/*
 * Replaces a file in one step by filling a temporary sibling and renaming it over the destination.
 * publishFile runs create, chmod, write, sync, close and rename in that order and wraps the first
 * failure in the words given for its step. The path helpers work on text alone, and replaceFile
 * uses them to turn two paths into two names inside one opened folder.
 */
#include "update/publish.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/random.h"
#include "platform/rooted.h"

namespace tv::update {

std::string folderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  // A trailing slash gives an empty name: "a/b/" yields "", which is why paths go through
  // absoluteClean first where that matters.
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Result<std::string> absoluteClean(const std::string& p) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(p, ec);
  if (ec) return fail(errnoError(ec.value()));
  // Normalizing keeps a final slash, so "/a/b/" is cut to "/a/b" below, while "/" stays whole.
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Only the folder of `dest` is opened; the folder part of `tmp` is dropped, so both must share it.
Error replaceFile(const std::string& tmp, const std::string& dest) {
  auto dir = platform::Root::open(folderOf(dest));
  if (!dir) return dir.error();
  return dir->rename(baseOf(tmp), baseOf(dest));
}

Error publishFile(const std::string& dest, std::string_view tmp_prefix, std::string_view data,
                  const PublishWords& words) {
  auto dir = platform::Root::open(folderOf(dest));
  if (!dir) return wrap(dir.error(), "{}", words.create);
  // A random name made exclusively: a name another writer took is drawn again.
  std::string name;
  platform::DirFd file;
  for (;;) {
    auto digits = randomHex(8);
    if (!digits) return wrap(digits.error(), "{}", words.create);
    name = std::string(tmp_prefix) + *digits;
    auto created = dir->createExclusive(name, 0600);
    if (created) {
      file = std::move(*created);
      break;
    }
    if (errnoOf(created.error()) != EEXIST) return wrap(created.error(), "{}", words.create);
  }
  auto failWith = [&](const Error& e, std::string_view what) {
    (void)file.close();
    (void)dir->remove(name);
    return wrap(e, "{}", what);
  };
  // The umask can narrow the mode given at creation; this sets exactly 0600.
  if (::fchmod(file.get(), 0600) != 0) return failWith(errnoError(), words.chmod);
  if (Error e = platform::writeAll(file, data, false); !e.ok()) return failWith(e, words.write);
  if (Error e = platform::writeAll(file, "", true); !e.ok()) return failWith(e, words.sync);
  // Closing comes before the rename because a late write error may only show up here.
  if (Error e = file.close(); !e.ok()) {
    (void)dir->remove(name);
    return wrap(e, "{}", words.close);
  }
  std::string tmp = folderOf(dest) + "/" + name;
  if (Error e = replaceFile(tmp, dest); !e.ok()) {
    (void)dir->remove(name);
    return wrap(e, "{}", words.publish);
  }
  return Error();
}

}  // namespace tv::update
