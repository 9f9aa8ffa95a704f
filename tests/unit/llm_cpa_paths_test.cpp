// The checks on the operator's own paths of cli-proxy-api and of its
// configuration before they are stored: each refusal in its words, and the
// stand-in program accepted as the real one is.
#include <sys/stat.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "llm/cpa_paths.h"
#include "support/assert_ok.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"

namespace tv::llm {
namespace {

using namespace std::chrono_literals;

const std::string kStandIn = std::string(TV_SOURCE_DIR) + "/tests/fakecpa/cli-proxy-api";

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

TEST(CpaPaths, TheConfigurationMustBeAFileThatOpens) {
  test::TempDir tmp;
  const std::string config = script(tmp, "config.yaml", "port: 8317\n", 0600);
  const std::string locked = script(tmp, "locked.yaml", "port: 1\n", 0000);
  EXPECT_OK(checkCPAConfig(config));
  EXPECT_NE(checkCPAConfig("config.yaml").message().find("phải là đường dẫn đầy đủ"), std::string::npos);
  EXPECT_EQ(checkCPAConfig(tmp.join("none.yaml")).message(),
            "không thấy tệp cấu hình của cli-proxy-api tại " + tmp.join("none.yaml"));
  EXPECT_NE(checkCPAConfig(tmp.path()).message().find("là một thư mục"), std::string::npos);
  // Root reads any file; the refusal is for everyone else.
  if (::geteuid() != 0) {
    EXPECT_NE(checkCPAConfig(locked).message().find("không mở được tệp cấu hình"), std::string::npos);
  }
}

}  // namespace
}  // namespace tv::llm
