// The checks on the operator's own paths of cli-proxy-api and of its
// configuration before they are stored: each refusal in its words, the
// stand-in program accepted as the real one is, and a program another user
// can change refused before it runs, there and wherever the proxy starts.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "llm/accounts.h"
#include "llm/cpa_paths.h"
#include "support/assert_ok.h"
#include "support/needs_root.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"

namespace tv::llm {
namespace {

using namespace std::chrono_literals;

const std::string kStandIn = std::string(TV_SOURCE_DIR) + "/tests/fakecpa/cli-proxy-api";
constexpr uid_t kNobody = 65534;

std::string script(test::TempDir& tmp, const std::string& name, const std::string& body, mode_t mode = 0755) {
  const std::string path = tmp.join(name);
  test::writeFile(path, body);
  ::chmod(path.c_str(), mode);
  return path;
}

TEST(CpaPaths, TheProgramMustRunAndAnswerLikeTheProxy) {
  test::TempDir tmp;
  struct Case {
    const char* what;
    std::string path;
    std::string refusal;  // a part of it; empty: accepted
  };
  const Case cases[] = {
      {"the stand-in of cli-proxy-api", kStandIn, ""},
      {"a relative path", "bin/cli-proxy-api", "phải là đường dẫn đầy đủ"},
      {"nothing there", tmp.join("missing"), "không thấy cli-proxy-api tại " + tmp.join("missing")},
      {"a folder", tmp.path(), tmp.path() + " là một thư mục"},
      {"not executable", script(tmp, "plain", "#!/bin/sh\nexit 0\n", 0644), "không có quyền chạy"},
      {"another program", script(tmp, "other", "#!/bin/sh\necho 'usage: other [-v]' >&2\nexit 0\n"),
       "không giống cli-proxy-api (không thấy cờ -config trong phần trợ giúp nó in ra): usage: other [-v]"},
      {"a failing program", script(tmp, "failing", "#!/bin/sh\necho 'bad -config' >&2\nexit 3\n"),
       "không giống cli-proxy-api (exit status 3): bad -config"},
      {"not a program at all", script(tmp, "garbage", "\x7f" "ELF nonsense"), "không chạy được"},
  };
  for (const Case& c : cases) {
    Error e = checkCPAProgram(background(), c.path, 10s);
    if (c.refusal.empty()) {
      EXPECT_OK(e) << c.what;
    } else {
      EXPECT_NE(e.message().find(c.refusal), std::string::npos) << c.what << ": " << e.message();
    }
  }
}

TEST(CpaPaths, AProgramThatDoesNotEndIsStoppedAtTheLimit) {
  test::TempDir tmp;
  const std::string hang = script(tmp, "hang", "#!/bin/sh\nexec sleep 60\n");
  auto started = std::chrono::steady_clock::now();
  Error e = checkCPAProgram(background(), hang, 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_NE(e.message().find(hang + " chạy với -h mà không xong trong 300ms"), std::string::npos) << e.message();
}

// What `check` says when run by a user to whom the files of the test are
// closed: this one, or, as root (who reads any file), a child that has
// become nobody. `tmp` is opened for passing through, as it must be for
// that user.
std::string asAnotherUser(test::TempDir& tmp, const std::function<std::string()>& check) {
  if (::geteuid() != 0) return check();
  EXPECT_EQ(::chmod(tmp.path().c_str(), 0711), 0);
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    const std::string said = check();
    (void)!::write(fds[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child as nobody: " << status;
  return said;
}

TEST(CpaPaths, TheConfigurationMustBeAFileThatOpens) {
  test::TempDir tmp;
  const std::string config = script(tmp, "config.yaml", "port: 8317\n", 0600);
  const std::string locked = script(tmp, "locked.yaml", "port: 1\n", 0000);
  EXPECT_OK(checkCPAConfig(config));
  EXPECT_NE(checkCPAConfig("config.yaml").message().find("phải là đường dẫn đầy đủ"), std::string::npos);
  EXPECT_EQ(checkCPAConfig(tmp.join("none.yaml")).message(),
            "không thấy tệp cấu hình của cli-proxy-api tại " + tmp.join("none.yaml"));
  EXPECT_NE(checkCPAConfig(tmp.path()).message().find("là một thư mục"), std::string::npos);
  const std::string said = asAnotherUser(tmp, [&] { return checkCPAConfig(locked).message(); });
  EXPECT_EQ(said.rfind("không mở được tệp cấu hình " + locked + ": Permission denied", 0), 0u) << said;
}

// A program that answers "-h" the way the proxy does and leaves `mark` each
// time it runs.
std::string markingProgram(const std::string& path, const std::string& mark, mode_t mode = 0755) {
  test::writeFile(path, "#!/bin/sh\necho ran >> '" + mark + "'\necho '  -config string' >&2\nexit 0\n");
  EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  return path;
}

std::string folder(const std::string& path, mode_t mode) {
  EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
  return path;
}

struct OwnerCase {
  std::string what;
  // Lays the case out in `tmp` and gives the program's path.
  std::function<std::string(const test::TempDir& tmp, const std::string& mark)> make;
  // The refusal in full, with {p} the program's path, {t} the test's folder
  // and {me} this user's uid; empty: accepted.
  std::string refusal;
};

// Each case's program is checked as PUT /llm/cpa checks it, and looked for
// as every start of the proxy and every login looks for it.
void checkOwners(const std::vector<OwnerCase>& cases) {
  for (const OwnerCase& c : cases) {
    test::TempDir tmp;
    const std::string mark = tmp.join("ran");
    const std::string p = c.make(tmp, mark);
    Error e = checkCPAProgram(background(), p, 10s);
    auto found = findCPA({p, tmp.join("config.yaml")});
    if (c.refusal.empty()) {
      EXPECT_OK(e) << c.what;
      EXPECT_OK(found) << c.what;
      EXPECT_TRUE((::access(mark.c_str(), F_OK) == 0)) << c.what;
      continue;
    }
    const std::string want =
        fmt::format(fmt::runtime(c.refusal), fmt::arg("p", p), fmt::arg("t", tmp.path()), fmt::arg("me", ::geteuid()));
    EXPECT_EQ(e.message(), want) << c.what;
    EXPECT_EQ(found ? "found" : found.error().message(), want) << c.what;
    EXPECT_FALSE((::access(mark.c_str(), F_OK) == 0)) << c.what << ": the program ran";
  }
}

// The program cli-proxy-api in a folder "bin" of `dir_mode`.
auto inBin(mode_t dir_mode, mode_t mode = 0755) {
  return [=](const test::TempDir& tmp, const std::string& mark) {
    test::writeFile(tmp.join("config.yaml"), "port: 8317\n");
    return markingProgram(folder(tmp.join("bin"), dir_mode) + "/cli-proxy-api", mark, mode);
  };
}

// A link bin/cli-proxy-api (bin of `link_dir_mode`) to the program in a
// folder "real" of `real_dir_mode`.
auto throughLink(mode_t link_dir_mode, mode_t real_dir_mode) {
  return [=](const test::TempDir& tmp, const std::string& mark) {
    test::writeFile(tmp.join("config.yaml"), "port: 8317\n");
    markingProgram(folder(tmp.join("real"), real_dir_mode) + "/cli-proxy-api", mark);
    const std::string link = folder(tmp.join("bin"), link_dir_mode) + "/cli-proxy-api";
    EXPECT_EQ(::symlink("../real/./cli-proxy-api", link.c_str()), 0);
    return link;
  };
}

// The name of the group this test's files get (a umask of 002 gives a user's
// files the group of the user's own name, with the user its only member).
std::string ownGroup() {
  const struct group* g = ::getgrgid(::getegid());
  return g ? g->gr_name : "gid " + std::to_string(::getegid());
}

const std::string kWritable =
    "{p} để người dùng khác ghi vào được: họ sửa được cli-proxy-api rồi nó chạy dưới quyền của bạn — chạy chmod go-w {p}";
const std::string kGroupWritable = "{p} để nhóm " + ownGroup() +
                                   " ghi vào được: ai trong nhóm ấy sửa được cli-proxy-api rồi nó chạy dưới quyền của "
                                   "bạn — chạy chmod g-w {p}";
// The refusal of `dir` that every user, or with `group` only its group, may write.
std::string openFolder(const std::string& dir, bool group = false) {
  return fmt::format(
      "thư mục {0} (trên đường tới {{p}}) để {1} ghi vào được (không có bit sticky): {2} thay được "
      "cli-proxy-api rồi nó chạy dưới quyền của bạn — chạy chmod {3} {0} hoặc đặt cli-proxy-api vào thư mục của "
      "riêng bạn",
      dir, group ? "nhóm " + ownGroup() : "người dùng khác", group ? "ai trong nhóm ấy" : "họ", group ? "g-w" : "go-w");
}

TEST(CpaPaths, AProgramThatOthersCanWriteIsRefusedBeforeItRuns) {
  checkOwners({
      {"one's own, in one's own folder", inBin(0755), ""},
      {"writable by all", inBin(0755, 0757), kWritable},
      {"writable by the group", inBin(0755, 0775), kGroupWritable},
      {"writable by the group and all", inBin(0755, 0777), kWritable},
      {"in a folder all can write", inBin(0777), openFolder("{t}/bin")},
      {"in a folder the group can write", inBin(0775), openFolder("{t}/bin", true)},
      {"in a folder all but the group can write", inBin(0757), openFolder("{t}/bin")},
      // In a sticky folder (as /tmp is) only a file's owner may replace it.
      {"in a sticky folder all can write", inBin(01777), ""},
      {"through a link, to a program of one's own", throughLink(0755, 0755), ""},
      {"through a link, to a program in an open folder", throughLink(0755, 0777), openFolder("{t}/real")},
      {"through a link in an open folder", throughLink(0777, 0755), openFolder("{t}/bin")},
  });
}

TEST(CpaPaths, AProgramOfAnotherUserIsRefusedBeforeItRuns) {
  TV_REQUIRE_ROOT("to give the program and its folder away");
  auto given = [](mode_t dir_mode, bool program_away) {
    return [=](const test::TempDir& tmp, const std::string& mark) {
      std::string p = inBin(dir_mode)(tmp, mark);
      EXPECT_EQ(::chown(program_away ? p.c_str() : tmp.join("bin").c_str(), kNobody, kNobody), 0);
      return p;
    };
  };
  const std::string away =
      " thuộc về uid 65534, không phải của bạn (uid {me}) hay root: người đó sửa được cli-proxy-api rồi nó chạy dưới "
      "quyền của bạn — chạy chown {me} ";
  checkOwners({
      {"the program given away", given(0755, true), "{p}" + away + "{p} hoặc dùng một bản cli-proxy-api của riêng bạn"},
      // In a sticky folder its owner may still replace it.
      {"given away in a sticky folder", given(01777, true),
       "{p}" + away + "{p} hoặc dùng một bản cli-proxy-api của riêng bạn"},
      {"its folder given away", given(0755, false),
       "thư mục {t}/bin (trên đường tới {p})" + away + "{t}/bin hoặc dùng một bản cli-proxy-api của riêng bạn"},
  });
}

TEST(CpaPaths, TheConfigurationIsLookedForBesideTheProgramAsNamedThenBesideTheRealOne) {
  struct Case {
    const char* what;
    bool beside_link, beside_real;
    std::string want;  // "{bin}" or "{opt}": the file found there; else the refusal
  };
  const std::string none = "không thấy tệp cấu hình của cli-proxy-api tại {bin}/config.yaml hay {opt}/config.yaml — "
                           "khai đường dẫn ở cấu hình LLM";
  const Case cases[] = {
      {"beside the link only", true, false, "{bin}"},
      {"beside the program only", false, true, "{opt}"},
      {"beside both", true, true, "{bin}"},
      {"beside neither", false, false, none},
  };
  for (const Case& c : cases) {
    test::TempDir tmp;
    const std::string real = markingProgram(folder(tmp.join("opt"), 0755) + "/cli-proxy-api", tmp.join("ran"));
    const std::string link = folder(tmp.join("bin"), 0755) + "/cli-proxy-api";
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    if (c.beside_link) test::writeFile(tmp.join("bin/config.yaml"), "port: 8317\n");
    if (c.beside_real) test::writeFile(tmp.join("opt/config.yaml"), "port: 8317\n");
    const std::string want = fmt::format(fmt::runtime(c.want), fmt::arg("bin", tmp.join("bin")), fmt::arg("opt", tmp.join("opt")));
    auto found = findCPA({link, ""});
    if (c.want.starts_with("{")) {
      ASSERT_OK(found) << c.what;
      EXPECT_EQ(found->program, link) << c.what;
      EXPECT_EQ(found->config, want + "/config.yaml") << c.what;
    } else {
      EXPECT_EQ(found ? "found " + found->config : found.error().message(), want) << c.what;
    }
  }
  // A program named as it is, not through a link, names the one place.
  test::TempDir tmp;
  const std::string p = markingProgram(folder(tmp.join("opt"), 0755) + "/cli-proxy-api", tmp.join("ran"));
  auto found = findCPA({p, ""});
  EXPECT_EQ(found ? "found" : found.error().message(), "không thấy tệp cấu hình của cli-proxy-api tại " +
                                                           tmp.join("opt/config.yaml") + " — khai đường dẫn ở cấu hình LLM");
}

struct ConfigCase {
  std::string what;
  // Lays the configuration out in `tmp` and gives its path.
  std::function<std::string(const test::TempDir& tmp)> make;
  // The refusal in full, with {t} the test's folder, {g} the test's group,
  // {me} this user's uid and {via} where the path given leads through the
  // file at fault; empty: accepted.
  std::string refusal;
};

// Each case's configuration is checked as PUT /llm/cpa checks it, and looked
// for, named and (through a link) beside the program, as every start and
// login looks for it.
void checkConfigs(const std::vector<ConfigCase>& cases) {
  for (const ConfigCase& c : cases) {
    test::TempDir tmp;
    const std::string program = markingProgram(folder(tmp.join("prog"), 0755) + "/cli-proxy-api", tmp.join("ran"));
    const std::string config = c.make(tmp);
    const std::string beside = tmp.join("prog/config.yaml");
    ASSERT_EQ(::symlink(config.c_str(), beside.c_str()), 0) << c.what;
    auto named = findCPA({program, config});
    auto found = findCPA({program, ""});
    if (c.refusal.empty()) {
      EXPECT_OK(checkCPAConfig(config)) << c.what;
      EXPECT_OK(named) << c.what;
      ASSERT_OK(found) << c.what;
      EXPECT_EQ(found->config, beside) << c.what;
      continue;
    }
    auto want = [&](const std::string& given, bool file_at_fault) {
      const std::string via = file_at_fault && given == config ? "" : " (trên đường tới " + given + ")";
      return fmt::format(fmt::runtime(c.refusal), fmt::arg("t", tmp.path()), fmt::arg("g", ownGroup()),
                         fmt::arg("me", ::geteuid()), fmt::arg("via", via));
    };
    const bool file_at_fault = !c.refusal.starts_with("thư mục");
    EXPECT_EQ(checkCPAConfig(config).message(), want(config, file_at_fault)) << c.what;
    EXPECT_EQ(named ? "found" : named.error().message(), want(config, file_at_fault)) << c.what;
    EXPECT_EQ(found ? "found" : found.error().message(), want(beside, file_at_fault)) << c.what;
  }
}

// config.yaml of `mode` in a folder "cfg" of `dir_mode`.
auto configIn(mode_t dir_mode, mode_t mode) {
  return [=](const test::TempDir& tmp) {
    const std::string path = folder(tmp.join("cfg"), dir_mode) + "/config.yaml";
    test::writeFile(path, "auth-dir: \"/somewhere/tokens\"\n");
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  };
}

const std::string kConfigEffect =
    "tệp cấu hình của cli-proxy-api rồi cli-proxy-api làm theo nó dưới quyền của bạn (kể cả nơi giữ token đăng nhập)";

TEST(CpaPaths, AConfigurationThatOthersCanWriteIsRefusedAsTheProgramIs) {
  checkConfigs({
      {"one's own, in one's own folder", configIn(0755, 0644), ""},
      {"in a sticky folder all can write", configIn(01777, 0600), ""},
      {"writable by all", configIn(0755, 0666),
       "{t}/cfg/config.yaml{via} để người dùng khác ghi vào được: họ sửa được " + kConfigEffect +
           " — chạy chmod go-w {t}/cfg/config.yaml"},
      {"writable by the group", configIn(0755, 0664),
       "{t}/cfg/config.yaml{via} để nhóm {g} ghi vào được: ai trong nhóm ấy sửa được " + kConfigEffect +
           " — chạy chmod g-w {t}/cfg/config.yaml"},
      {"in a folder all can write", configIn(0777, 0600),
       "thư mục {t}/cfg{via} để người dùng khác ghi vào được (không có bit sticky): họ thay được " + kConfigEffect +
           " — chạy chmod go-w {t}/cfg hoặc đặt tệp cấu hình của cli-proxy-api vào thư mục của riêng bạn"},
      {"in a folder the group can write", configIn(0775, 0600),
       "thư mục {t}/cfg{via} để nhóm {g} ghi vào được (không có bit sticky): ai trong nhóm ấy thay được " +
           kConfigEffect + " — chạy chmod g-w {t}/cfg hoặc đặt tệp cấu hình của cli-proxy-api vào thư mục của riêng bạn"},
  });
}

TEST(CpaPaths, AConfigurationOfAnotherUserIsRefused) {
  TV_REQUIRE_ROOT("to give the configuration and its folder away");
  auto given = [](bool file_away) {
    return [=](const test::TempDir& tmp) {
      std::string c = configIn(0755, 0600)(tmp);
      EXPECT_EQ(::chown(file_away ? c.c_str() : tmp.join("cfg").c_str(), kNobody, kNobody), 0);
      return c;
    };
  };
  const std::string away = " thuộc về uid 65534, không phải của bạn (uid {me}) hay root: người đó sửa được " +
                           kConfigEffect + " — chạy chown {me} ";
  checkConfigs({
      {"the file given away", given(true),
       "{t}/cfg/config.yaml{via}" + away + "{t}/cfg/config.yaml hoặc dùng một tệp cấu hình của riêng bạn"},
      {"its folder given away", given(false),
       "thư mục {t}/cfg{via}" + away + "{t}/cfg hoặc dùng một tệp cấu hình của riêng bạn"},
  });
}

}  // namespace
}  // namespace tv::llm
