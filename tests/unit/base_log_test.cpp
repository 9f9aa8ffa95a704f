/*
 * Checks how log records are formatted, how a Logger writes them to several sinks, and how the
 * daemon log file is opened and rotated. Formatting tests call formatRecord with a fixed time
 * text, so whole lines can be compared. The other tests write real files in a TempDir and read
 * them back through slurp or inspect them with stat and fcntl.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <re2/re2.h>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "support/assert_ok.h"
#include "support/temp_dir.h"

namespace tv {
namespace {

using test::TempDir;

// Reads the file byte for byte. A file that can't be opened gives an empty string, just like an
// empty file, so callers can't tell the two apart.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A value is quoted when it is empty or holds a space, an equals sign, a quote, a control, an
// invisible code point or an invalid byte. Printable Vietnamese text and a lone backslash stay
// bare.
TEST(Log, ValuesAreQuotedOnlyWhenNeeded) {
  struct Case {
    std::string value, want;
  } cases[] = {
      {"1234", "1234"},
      {"a\\b", "a\\b"},  // a lone backslash stays as it is
      {"Tiếng_Việt", "Tiếng_Việt"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"tab\t", "\"tab\\t\""},
      {"del\x7f", "\"del\\x7f\""},
      {"nb\u00a0sp", "\"nb\\u00a0sp\""},
      {"zero\u200bwidth", "\"zero\\u200bwidth\""},
      {"bad\xff", "\"bad\\xff\""},
  };
  for (const auto& c : cases) {
    std::string line = Logger::formatRecord("T", LogLevel::Info, "m", {kv("k", c.value)});
    EXPECT_EQ(line, "time=T level=INFO msg=m k=" + c.want) << c.value;
  }
  // Error::join puts a newline between the messages, which is why the err value ends up quoted
  // with an escaped \n.
  EXPECT_EQ(Logger::formatRecord("T", LogLevel::Warn, "session spawned",
                                 {kv("sid", 1234), kv("ok", true), kv("err", Error::join({Error("a"), Error("b c")}))}),
            "time=T level=WARN msg=\"session spawned\" sid=1234 ok=true err=\"a\\nb c\"");
  EXPECT_EQ(Logger::formatRecord("T", LogLevel::Debug, "x", {kv("bad key", "v")}),
            "time=T level=DEBUG msg=x \"bad key\"=v");
  EXPECT_EQ(Logger::formatRecord("T", LogLevel::Error, "x", {}), "time=T level=ERROR msg=x");
}

TEST(Log, WritesWholeLinesToEverySinkAboveTheLevel) {
  TempDir dir;
  FilePtr a(std::fopen(dir.join("a").c_str(), "w")), b(std::fopen(dir.join("b").c_str(), "w"));
  ASSERT_TRUE(a && b);
  // The null entry among the sinks must be tolerated. The logger is given raw FILE pointers, so a
  // and b are declared before it and outlive it.
  Logger log({a.get(), nullptr, b.get()});
  log.debug("hidden");
  log.info("session spawned", {kv("sid", 1234)});
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      // The 200-character pad makes the lines long, so writes that mixed between threads would
      // break the full match below.
      for (int i = 0; i < 100; ++i) log.warn("busy", {kv("thread", t), kv("i", i), kv("pad", std::string(200, 'x'))});
    });
  for (auto& t : ts) t.join();
  Logger::discard()->error("dropped");

  // Both files are still open here and nothing in the test flushes them, so reading the lines back
  // depends on the logger having pushed out each record.
  std::string got = slurp(dir.join("a"));
  EXPECT_EQ(got, slurp(dir.join("b")));
  std::istringstream lines(got);
  std::string line;
  // The first line must be the info record, which also proves that the debug call before it wrote
  // nothing.
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_TRUE(RE2::FullMatch(line, R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=INFO msg="session spawned" sid=1234)"))
      << line;
  int busy = 0;
  while (std::getline(lines, line)) {
    EXPECT_TRUE(RE2::FullMatch(line, R"(time=\S+ level=WARN msg=busy thread=\d i=\d+ pad=x{200})")) << line;
    ++busy;
  }
  // Four threads write 100 records each. The order between threads is left open; only the count
  // and the shape of the lines matter.
  EXPECT_EQ(busy, 400);
}

TEST(Log, DaemonLogRotatesOnlyAboveTheLimit) {
  struct Case {
    off_t size;
    bool rotated;
  } cases[] = {{9000000, true}, {kDaemonLogMaxBytes, false}, {0, false}};
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir.join("daemon.log");
    {
      // An earlier generation already exists, so a rotation has to replace it and a skipped
      // rotation has to leave it alone.
      std::ofstream(path + ".1") << "old generation";
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
      ASSERT_GE(fd, 0);
      // ftruncate gives the file its size without writing that much data.
      ASSERT_EQ(::ftruncate(fd, c.size), 0);
      ::close(fd);
    }
    auto f = openDaemonLog(path);
    ASSERT_OK(f);
    std::fputs("new line\n", f->get());
    EXPECT_OK(closeFile(*f));

    struct stat st{}, old{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    ASSERT_EQ(::stat((path + ".1").c_str(), &old), 0);
    if (c.rotated) {
      // "new line\n" is 9 bytes. After a rotation the fresh file holds only those, and the .1 file
      // has the full old size; otherwise they are appended to the existing content. A file exactly
      // at the limit is not rotated.
      EXPECT_EQ(st.st_size, 9);
      EXPECT_EQ(old.st_size, c.size);
    } else {
      EXPECT_EQ(st.st_size, c.size + 9) << c.size;
      EXPECT_EQ(slurp(path + ".1"), "old generation");
    }
  }
}

TEST(Log, DaemonLogIsPrivateAndNotInherited) {
  TempDir dir;
  std::string path = dir.join("daemon.log");
  auto f = openDaemonLog(path);
  ASSERT_TRUE(f);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // FD_CLOEXEC closes the descriptor on exec, and O_APPEND makes each write land at the current
  // end of the file.
  EXPECT_TRUE(::fcntl(fileno(f->get()), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(fileno(f->get()), F_GETFL) & O_APPEND);

  // The same file opened twice is recognised; another one is not.
  FilePtr again(std::fopen(path.c_str(), "r"));
  FilePtr other(std::fopen(dir.join("other").c_str(), "w"));
  // again has its own FILE and descriptor, so the comparison must look at the file behind them,
  // not at the handles.
  EXPECT_TRUE(sameOpenFile(f->get(), again.get()));
  EXPECT_FALSE(sameOpenFile(f->get(), other.get()));
  EXPECT_FALSE(sameOpenFile(f->get(), nullptr));

  auto missing = openDaemonLog(dir.join("no/such/dir/daemon.log"));
  ASSERT_FALSE(missing);
  // Missing parent folders are not created. The error keeps its ErrNotExist identity and also
  // names the path.
  EXPECT_TRUE(missing.error().is(ErrNotExist));
  EXPECT_NE(missing.error().message().find("no/such/dir/daemon.log"), std::string::npos);
}

}  // namespace
}  // namespace tv
