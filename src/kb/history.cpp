/*
 * Keeps earlier versions of pages under the home folder and reads them back. The vault root and
 * page id are hashed into a folder name, which the writing and reading sides both derive through
 * kbHistoryRel. backupKBNode loads a page and hands it to backupKBBytes, which stores the copy and
 * then prunes; kbHistoryVersions parses what remains. File names start with the time, so sorting
 * names is what orders versions.
 */
#include "kb/history.h"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/text.h"
#include "kb/paths.h"
#include "kb/tree.h"
#include "platform/rooted.h"

namespace tv::kb {

namespace {

std::string digestHex(std::string_view bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

// The ending also keeps the writer's ".tmp" files out of the listing, so they are neither pruned
// nor shown as versions.
bool isCopyName(std::string_view n) { return n.size() > 3 && n.substr(n.size() - 3) == ".md"; }

// The names of the regular copies in the open folder, newest first.
Result<std::vector<std::string>> copyNames(const platform::DirFd& dir) {
  auto entries = platform::readDirEntries(dir, SIZE_MAX);
  if (!entries) return fail(entries.error());
  std::vector<std::string> out;
  for (const auto& e : *entries) {
    if (!isCopyName(e.name)) continue;
    // Some file systems do not report an entry's type in the listing, so it has to be asked for
    // separately.
    if (e.kind == platform::DirEntry::Kind::Unknown) {
      auto st = platform::statAt(dir, e.name);
      if (!st || !S_ISREG(st->st_mode)) continue;
    } else if (e.kind != platform::DirEntry::Kind::File) {
      continue;
    }
    out.push_back(e.name);
  }
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

}  // namespace

std::string kbHistoryRel(std::string_view id, const KBVault& vault) {
  std::string key = cleanPath(vault.root);
  // The zero byte marks where the root ends. Without it, root "/v" with id "ab" and root "/va"
  // with id "b" would both hash "/vab" and share one history.
  key += '\0';
  key += id;
  return "kb-history/" + digestHex(key);
}

std::string kbHistoryDir(const std::string& home, std::string_view id, const KBVault& vault) {
  return joinPath(home, kbHistoryRel(id, vault));
}

// Dropping the separators turns a part such as 07:08:09 into 070809 and keeps the digits in order.
// The digest part separates different contents stored at the same instant.
std::string kbHistoryName(Time t, std::string_view bytes) {
  std::string stamp;
  for (char c : formatFixed9(t.utc()))
    if (c != '-' && c != ':' && c != 'Z') stamp += c;
  return stamp + "-" + digestHex(bytes).substr(0, 12) + ".md";
}

Error backupKBBytes(const std::string& home, std::string_view id, const KBVault& vault, std::string_view bytes,
                    Logger& log, Time now) {
  auto root = platform::Root::open(home);
  if (!root) return root.error();
  const std::string rel = kbHistoryRel(id, vault);
  const std::string label = joinPath(home, rel);
  if (Error e = root->mkdirAll(rel, 0700); !e.ok()) return wrap(e, "tạo {}", label);
  auto dir = root->openRead(rel);
  if (!dir) return wrap(dir.error(), "mở {}", label);
  if (Error e = writeKBFileAtomicAt(dir->get(), label, kbHistoryName(now, bytes), bytes); !e.ok()) return e;
  auto names = copyNames(*dir);
  if (!names) return wrap(names.error(), "đọc {}", label);
  // The new copy is written before pruning, so a failed write costs no older version. Names are
  // newest first: with 21 copies, only index 20, the oldest, is removed.
  for (size_t i = kKBHistoryKeep; i < names->size(); ++i)
    if (Error e = platform::removeFileAt(*dir, (*names)[i]); !e.ok())
      log.warn("kb: không dọn được phiên bản cũ", {{"err", e.message()}});
  return Error();
}

Error backupKBNode(const std::string& home, std::string_view id, const std::string& path, const KBVault& vault,
                   Logger& log) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return pathError("stat", path);
  if (S_ISDIR(st.st_mode) || st.st_size > kKBMaxPageBytes)
    return Error("bản cũ không phải tài liệu có kích thước hợp lệ");
  auto bytes = readFileLimited(path, kKBMaxPageBytes);
  if (!bytes) return bytes.error();
  return backupKBBytes(home, id, vault, *bytes, log);
}

Result<std::vector<KBNode>> kbHistoryVersions(const std::string& home, std::string_view id, const KBVault& vault) {
  std::vector<KBNode> out;
  auto root = platform::Root::open(home);
  if (!root) return fail(root.error());
  const std::string rel = kbHistoryRel(id, vault);
  auto dir = root->openRead(rel);
  if (!dir) {
    // A page that was never backed up has no folder; that is an empty history, while other
    // failures are passed on.
    if (errnoOf(dir.error()) == ENOENT) return out;
    return fail(dir.error());
  }
  auto names = copyNames(*dir);
  if (!names) return fail(names.error());
  for (const std::string& name : *names) {
    // Counts parsed versions, not names: a copy that is oversized or unreadable is skipped and an
    // older one can take its place.
    if (out.size() >= kKBHistoryKeep) break;
    auto st = platform::statAt(*dir, name);
    if (!st || !S_ISREG(st->st_mode) || st->st_size > kKBMaxPageBytes) continue;
    auto fd = root->openRead(rel + "/" + name);
    if (!fd) continue;
    auto bytes = platform::readUpTo(*fd, static_cast<size_t>(kKBMaxPageBytes) + 1);
    if (!bytes || bytes->size() > static_cast<size_t>(kKBMaxPageBytes)) continue;
    KBNode n = parseKBNode(id, *bytes);
    // Old versions are for viewing, so they carry neither of the rights that readKBNode takes from
    // a space.
    n.bot_reads = false;
    n.writable = false;
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace tv::kb
