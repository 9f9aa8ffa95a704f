/*
 * Reads the release channel's settings, downloads its JSON manifest and judges both the manifest
 * and the release bytes. Fetch calls channelGet and passes the body to decodeManifest, which ends
 * in Manifest::validate, so a manifest it returns has passed the field rules. DownloadURL then
 * derives the release file's address, and verifyWithKey checks the downloaded bytes. Settings are
 * read from the environment again at each use, so nothing is cached between calls.
 */
#include "update/manifest.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/text.h"
#include "ipc/client_http.h"
#include "update/version.h"

#ifndef TELLVANE_UPDATE_MANIFEST_URL
#define TELLVANE_UPDATE_MANIFEST_URL ""
#endif
#ifndef TELLVANE_UPDATE_RELEASE_KEY
#define TELLVANE_UPDATE_RELEASE_KEY ""
#endif

namespace tv::update {
namespace {

// An unset variable and a blank one both give an empty string, so ManifestURL and ReleaseKey fall
// back to the built-in value in either case.
std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v ? trimmed(v) : std::string();
}

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

UrlHandle newUrl() { return UrlHandle(curl_url(), &curl_url_cleanup); }

Error urlError(CURLUcode rc) { return Error(curl_url_strerror(rc)); }

Result<std::string> urlPart(CURLU* h, CURLUPart part) {
  // libcurl allocates the text, which must go back through curl_free, so it is copied into a
  // string first. An absent query or fragment counts as an empty part, not as an error.
  char* out = nullptr;
  CURLUcode rc = curl_url_get(h, part, &out, 0);
  if (rc == CURLUE_NO_QUERY || rc == CURLUE_NO_FRAGMENT) return std::string();
  if (rc != CURLUE_OK) return fail(urlError(rc));
  std::string s(out);
  curl_free(out);
  return s;
}

// Slash-separated path cleaning: no empty, "." or resolvable ".." elements.
std::string cleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  // After a trailing slash i equals the size; substr accepts that and yields an empty element,
  // which is skipped. In "/a//b/../f" the ".." removes "b" and the result is "/a/f".
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    if (el == "..") {
      // A ".." with nothing before it is dropped, so the path cannot climb above the root.
      if (!parts.empty()) parts.pop_back();
    } else if (!el.empty() && el != ".") {
      parts.push_back(el);
    }
    i = j + 1;
  }
  std::string out;
  for (auto el : parts) {
    out += '/';
    out += el;
  }
  return out.empty() ? "/" : out;
}

// Characters left as they are in a file name. "%", "?" and "#" are not among them, so a name
// holding one cannot begin an escape, a query or a fragment.
bool keepInPath(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("-_.~$&+,:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

Error hexError(std::string_view s) {
  for (unsigned char c : s)
    if (!std::isxdigit(c)) return errorf("byte không hợp lệ: U+{:04X} {}", c, quote(std::string(1, char(c))));
  return Error();
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

const std::string kHttpsOnly = "chỉ nhận https (http chỉ tới máy này)";

// Whether `url` is plain http to this machine.
bool plainLoopback(const std::string& url) {
  auto parts = ipc::urlParts(url);
  return parts && parts->scheme == "http" && ipc::isLoopbackHost(parts->host);
}

// Whether the channel may fetch from `url`: https, or plain http to this
// machine when the fetch began there (`plain`). A redirect never lowers an
// https fetch to plain http, not even to this machine.
bool allowedURL(const std::string& url, bool plain) {
  auto parts = ipc::urlParts(url);
  if (!parts) return false;
  if (parts->scheme == "https") return true;
  return plain && plainLoopback(url);
}

// The refusal shows the URL for a manifest, but only the file's name for a release.
Error refusedURL(bool manifest, std::string_view what, const std::string& url) {
  if (manifest) return Error("tải manifest: " + kHttpsOnly + ": " + url);
  return errorf("tải {}: {}", what, kHttpsOnly);
}

}  // namespace

std::string ManifestURL() {
  if (std::string v = envTrimmed("TELLVANE_UPDATE_URL"); !v.empty()) return v;
  return trimmed(TELLVANE_UPDATE_MANIFEST_URL);
}

std::string ReleaseKey() {
  std::string text = envTrimmed("TELLVANE_UPDATE_KEY");
  if (text.empty()) text = trimmed(TELLVANE_UPDATE_RELEASE_KEY);
  auto key = decodeBase64(text);
  // A missing, undecodable or wrongly sized key all end as the same empty string: Enabled reads it
  // as no channel, and verifyWithKey refuses it by its length.
  if (!key || key->size() != 32) return {};
  return *key;
}

bool Enabled() {
  // Only "1", after trimming, switches the checks off; "0" or "true" leaves them on.
  if (envTrimmed("TELLVANE_NO_UPDATE_CHECK") == "1") return false;
  return !ManifestURL().empty() && !ReleaseKey().empty();
}

Error Manifest::validate() const {
  if (trimSpace(Version).empty()) return Error("thiếu version");
  if (auto v = parse(Version); !v) return wrap(v.error(), "version {}", quote(Version));
  if (trimSpace(File).empty()) return Error("thiếu file");
  // DownloadURL joins this name to the manifest's folder and cleans the result, so a separator or
  // a dot name could lead to another folder.
  if (File.find('/') != std::string::npos || File.find('\\') != std::string::npos || File == "." || File == "..")
    return errorf("file {} phải là một tên tệp trần, không đường dẫn", quote(File));
  if (SHA256.size() != 64) return errorf("sha256 phải dài {} ký tự hex, có {}", 64, SHA256.size());
  if (Error e = hexError(SHA256); !e.ok()) return wrap(e, "sha256 không phải hex");
  // Zero passes here and makes verifyWithKey skip its size comparison.
  if (Size < 0) return Error("size âm");
  if (trimSpace(Signature).empty()) return Error("thiếu signature");
  if (auto sig = decodeBase64(Signature); !sig || sig->size() != 64) return Error("signature phải là 64 byte base64");
  return Error();
}

Error Manifest::Verify(std::string_view bytes) const { return verifyWithKey(bytes, ReleaseKey()); }

Error Manifest::verifyWithKey(std::string_view bytes, std::string_view key) const {
  // The cast is reached only for a positive Size, so it cannot change the value.
  if (Size > 0 && static_cast<uint64_t>(Size) != bytes.size())
    return errorf("kích thước lệch: manifest nói {} byte, tải về {} byte", Size, bytes.size());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string got = hexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
  // The manifest may spell the digest in either case, so its side is lowered before the
  // comparison.
  if (toLowerASCII(SHA256) != got) return errorf("sha256 lệch: manifest nói {}, tải về {}", SHA256, got);

  const Error mismatch("chữ ký không khớp khóa phát hành");
  auto sig = decodeBase64(Signature);
  // The lengths are tested again because this method can be called on a Manifest that never went
  // through validate. From here on every failure gives the same mismatch error.
  if (!sig || sig->size() != 64 || key.size() != 32) return mismatch;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                  key.size()),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> mctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so the digest argument stays null and the one-shot
  // EVP_DigestVerify below takes the whole message. That call returns 1 only for a valid
  // signature, while 0 and negative values both mean refusal, hence the test against 1.
  if (!pkey || !mctx || EVP_DigestVerifyInit(mctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return mismatch;
  if (EVP_DigestVerify(mctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1)
    return mismatch;
  return Error();
}

Result<std::string> Manifest::DownloadURL(const std::string& manifestURL) const {
  auto h = newUrl();
  if (!h) return fail(Error("cannot create a URL handle"));
  if (CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, manifestURL.c_str(), 0); rc != CURLUE_OK)
    return fail(wrap(urlError(rc), "URL manifest {}", quote(manifestURL)));
  if (Error e = validate(); !e.ok()) return fail(e);
  auto path = urlPart(h.get(), CURLUPART_PATH);
  if (!path) return fail(wrap(path.error(), "URL manifest {}", quote(manifestURL)));
  // Keeps the path up to and including its last slash. For "/rel/m.json" and the file "app" the
  // folder is "/rel/", the joined text "/rel//app", and cleanPath folds it to "/rel/app".
  std::string folder = path->substr(0, path->rfind('/') == std::string::npos ? 0 : path->rfind('/') + 1);
  std::string next = cleanPath(folder + "/" + percentEncode(File, keepInPath));
  // Only the path is replaced, so the manifest's host, port and query carry over to the release
  // URL; the fragment is removed next.
  if (CURLUcode rc = curl_url_set(h.get(), CURLUPART_PATH, next.c_str(), 0); rc != CURLUE_OK)
    return fail(wrap(urlError(rc), "URL manifest {}", quote(manifestURL)));
  (void)curl_url_set(h.get(), CURLUPART_FRAGMENT, nullptr, 0);
  auto out = urlPart(h.get(), CURLUPART_URL);
  if (!out) return fail(wrap(out.error(), "URL manifest {}", quote(manifestURL)));
  return *out;
}

Result<Manifest> decodeManifest(std::string_view body) {
  nlohmann::ordered_json j;
  try {
    j = nlohmann::ordered_json::parse(body);
  } catch (const std::exception& e) {
    return fail(errorf("đọc manifest: {}", e.what()));
  }
  if (!j.is_object()) return fail(Error("đọc manifest: không phải một đối tượng JSON"));
  Manifest m;
  try {
    for (const auto& [key, value] : j.items()) {
      // A null leaves the field at its default, so validate reports it as missing if it is
      // required. Unknown keys are ignored, and a value of the wrong type throws into the handler
      // below.
      if (value.is_null()) continue;
      const std::string k = toLowerASCII(key);
      if (k == "version") m.Version = value.get<std::string>();
      else if (k == "file") m.File = value.get<std::string>();
      else if (k == "sha256") m.SHA256 = value.get<std::string>();
      else if (k == "notes") m.Notes = value.get<std::string>();
      else if (k == "signature") m.Signature = value.get<std::string>();
      else if (k == "size") {
        // The conversion to int64_t would cut a fraction or wrap a large unsigned value without an
        // error, so both are refused first: 1.5 fails here, 9223372036854775808 in the next test.
        if (!value.is_number_integer()) return fail(errorf("đọc manifest: size {} không phải số nguyên", value.dump()));
        if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(INT64_MAX))
          return fail(errorf("đọc manifest: size {} vượt int64", value.dump()));
        m.Size = value.get<int64_t>();
      }
    }
  } catch (const std::exception& e) {
    return fail(errorf("đọc manifest: {}", e.what()));
  }
  if (Error e = m.validate(); !e.ok()) return fail(wrap(e, "manifest không dùng được"));
  return m;
}

Result<ChannelReply> channelGet(const Ctx& ctx, const std::string& start, const ChannelGet& opts, bool manifest,
                                std::string_view what) {
  const std::string label = manifest ? std::string("manifest") : std::string(what);
  std::string url = start;
  const std::string lower = toLowerASCII(url.substr(0, 8));
  if (!lower.starts_with("https://") && !lower.starts_with("http://")) return fail(refusedURL(manifest, what, url));
  if (!ipc::urlParts(url)) {
    auto bad = ipc::urlParts(url);
    if (manifest) return fail(wrap(bad.error(), "dựng yêu cầu manifest"));
    return fail(wrap(bad.error(), "dựng yêu cầu tải"));
  }
  const bool plain = plainLoopback(start);
  for (int hop = 0;; ++hop) {
    if (!allowedURL(url, plain)) return fail(refusedURL(manifest, what, url));
    ipc::HttpRequest req;
    req.url = url;
    req.transport = ipc::Transport::kLong;
    req.headers.emplace_back("Cache-Control", "no-cache");
    if (std::string ca = envTrimmed("TELLVANE_CA_FILE"); !ca.empty()) req.extra_ca_file = ca;
    ipc::HttpLimits lim;
    // Set anew for each request, so the timeout bounds one hop, not the whole chain.
    lim.whole_exchange = opts.timeout;
    lim.body_cap = opts.body_cap;
    lim.error_body_cap = 4096;
    lim.head_check = opts.head;
    auto got = ipc::httpDo(ctx, req, opts.sink, lim);
    if (!got) return fail(wrap(got.error(), "tải {}", label));
    auto loc = got->header("Location");
    // A redirect status without a Location is returned like any other reply, for the caller to
    // judge by its status.
    if (!isRedirect(got->status) || !loc || loc->empty())
      return ChannelReply{got->status, std::move(got->body), got->body_truncated};
    // hop starts at 0, so with a limit of 5 the reply at hop 5 may still be the final one, but a
    // redirect there is refused: six requests at most.
    if (hop + 1 > kMaxRedirects) return fail(errorf("tải {}: dừng sau {} lần chuyển hướng", label, kMaxRedirects));
    auto h = newUrl();
    if (!h) return fail(Error("cannot create a URL handle"));
    if (curl_url_set(h.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return fail(errorf("tải {}: URL hỏng", label));
    // Setting a URL on a handle that already holds one resolves it against that one, so a relative
    // Location works. The result meets allowedURL at the top of the loop before it is requested.
    if (CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, loc->c_str(), 0); rc != CURLUE_OK)
      return fail(wrap(urlError(rc), "tải {}: chuyển hướng tới {}", label, quote(*loc)));
    auto next = urlPart(h.get(), CURLUPART_URL);
    if (!next) return fail(wrap(next.error(), "tải {}", label));
    url = *next;
  }
}

Result<Manifest> Fetch(const Ctx& ctx, std::chrono::milliseconds timeout, const std::string& url) {
  ChannelGet opts;
  opts.timeout = timeout;
  // One byte above the limit is let in, so that a body of exactly 65536 bytes can be told from a
  // longer one.
  opts.body_cap = kManifestLimit + 1;
  auto got = channelGet(ctx, url, opts, true, "manifest");
  if (!got) return fail(got.error());
  if (got->status != 200) return fail(errorf("tải manifest: HTTP {}", got->status));
  if (got->truncated || got->body.size() > kManifestLimit)
    return fail(errorf("manifest lớn hơn {} byte — không phải manifest", kManifestLimit));
  return decodeManifest(got->body);
}

}  // namespace tv::update
