// The agent's lumora tool in the gateway's runner over a real project
// folder and the real engine's home: the argument steps with their refusals,
// the preparation command while the engine's environment is missing, and a
// render through a stand-in generator at the environment's Python path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "browser/lumora_tool.h"
#include "daemon/browser_tools.h"
#include "factory/lumora.h"
#include "store/settings.h"
#include "support/proc_helpers.h"
#include "llm_tools_fixture.h"

namespace tv::browser {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace lumora_tool_test {

// Both hint() and the case table put the reason straight after this lead, so a change of the
// tool's error lead is made here alone.
const std::string kPrefix = "LỖI khi chạy lumora: ";

// Builds the argument text as JSON and splices `more` in as raw text rather than as a parsed
// value. That lets a case send a wrong type or a null: with the extra `"seconds":"5"` the result
// is {"image_path":"pic.png","output_path":"a.js","seconds":"5"}.
std::string call(const std::string& image, const std::string& output, const std::string& more = "") {
  ojson a = {{"image_path", image}, {"output_path", output}};
  std::string text = a.dump();
  // The closing brace is cut off and put back after the extra members. The comma is valid because
  // the two paths are already in the object.
  if (!more.empty()) text = text.substr(0, text.size() - 1) + "," + more + "}";
  return text;
}

}  // namespace lumora_tool_test

using lumora_tool_test::call;
using lumora_tool_test::kPrefix;

// Fixture of a live session "0001" whose project holds one usable picture and one sample of each
// kind of path to be refused. The kit is a base class, so its home folder exists before the hub
// member is built from it.
struct LumoraTool : ::testing::Test, llm::tools_kit::LlmToolsKit {
  std::shared_ptr<BridgeHub> hub = std::make_shared<BridgeHub>(home_.path());
  std::string root;
  LumoraTool() {
    // The switch has to be on before any call, because an uninstalled package is refused before
    // its arguments are looked at.
    EXPECT_OK(store::Settings(*store_).SetSetting("video.lumora.installed", "true"));
    usePackages(daemon::browserSkillPackageTools(store_.get(), hub, home_.path(), background()));
    root = liveInProject("0001");
    test::writeFile(root + "/pic.png", "png");
    // A folder whose name ends in .js passes the extension rule, so the case that uses it can fail
    // only for being a folder.
    fs::create_directories(root + "/art.js");
    // The pictures in private places really exist. Their refusal therefore comes from where they
    // lie or what they are called, not from a missing file.
    test::writeFile(root + "/.git/x.png", "png");
    test::writeFile(root + "/node_modules/x.png", "png");
    test::writeFile(root + "/.env.png", "png");
    test::writeFile(home_.join("outside.png"), "png");
    // One link stands for a picture and the next for a folder on the way to an output. Both lead
    // out of the project, yet the expected answer names the link and not the outside path.
    fs::create_symlink(home_.join("outside.png"), root + "/link.png");
    fs::create_directory_symlink(home_.path(), root + "/linked");
  }
  // The full answer expected once the arguments pass but the environment is missing. The script
  // path comes from the same factory function that the engine code offers, so the test does not
  // fix the folder layout itself.
  std::string hint() const {
    return kPrefix + "chưa cài môi trường Lumora. Người dùng cần chạy: python3 \"" +
           factory::lumoraScript(home_.path(), "prepare_env.py") + "\"";
  }
};

// Runs each argument text through the gateway's runner and compares the refusal. The cases follow
// the steps: parsing, picture path, output path, extension, config, and last the environment. The
// three cases with an empty `want` have good arguments and so get as far as the last step.
TEST_F(LumoraTool, ArgumentsAreCheckedInOrderAndTheMissingEnvironmentNamesItsCommand) {
  const std::string outside = "đường dẫn vượt ngoài Project";
  const std::string priv = "tệp này là vùng riêng tư hoặc tệp sinh tự động";
  const std::string rel = "đường dẫn phải tương đối trong Project";
  const std::string link = "không đọc qua symbolic link";
  // `want` has three forms: empty for the preparation command, a leading "*" for a text that must
  // only begin so, and otherwise the exact answer. The star serves answers whose tail is not
  // pinned here, such as the parser's own message.
  struct Case {
    const char* what;
    std::string args, want;  // want "" : the preparation command
  } cases[] = {
      {"not JSON", "{", "*" + kPrefix + "tham số lumora không đọc được: "},
      {"a list", "[]", "*" + kPrefix + "tham số lumora không đọc được: "},
      {"a number as the picture", R"({"image_path":3,"output_path":"a.js"})",
       "*" + kPrefix + "tham số lumora không đọc được: "},
      {"seconds as text", call("pic.png", "a.js", R"("seconds":"5")"),
       "*" + kPrefix + "tham số lumora không đọc được: "},
      {"an absolute picture", call(home_.join("outside.png"), "a.js"), kPrefix + "image_path: " + rel},
      {"a picture above the project", call("../outside.png", "a.js"), kPrefix + "image_path: " + outside},
      {"a picture through a link", call("link.png", "a.js"), kPrefix + "image_path: " + link},
      {"a picture in .git", call(".git/x.png", "a.js"), kPrefix + "image_path: " + priv},
      {"a picture in node_modules", call("node_modules/x.png", "a.js"), kPrefix + "image_path: " + priv},
      {"a picture named .env*", call(".env.png", "a.js"), kPrefix + "image_path: " + priv},
      {"a missing picture", call("none.png", "a.js"), "*" + kPrefix + "image_path: "},
      {"an output above the project", call("pic.png", "../a.js"), kPrefix + "output_path: " + outside},
      {"an output in .tellvane", call("pic.png", ".tellvane/a.js"), kPrefix + "output_path: " + priv},
      {"an output through a linked folder", call("pic.png", "linked/a.js"), kPrefix + "output_path: " + link},
      {"an output that is a folder", call("pic.png", "art.js"), "*" + kPrefix + "output_path: "},
      {"another extension after .js", call("pic.png", "a.js.bak"), kPrefix + "output_path phải kết thúc bằng .js"},
      {"a dot only in a folder name", call("pic.png", "v1.2/out"), kPrefix + "output_path phải kết thúc bằng .js"},
      {"config null", call("pic.png", "a.js", R"("config":null)"), kPrefix + "config phải là JSON object"},
      {"config a list", call("pic.png", "a.js", R"("config":[])"), kPrefix + "config phải là object"},
      {"config a number", call("pic.png", "a.js", R"("config":1)"), kPrefix + "config phải là object"},
      {"upper-case .JS in missing folders", call("pic.png", "out/new/A.JS"), ""},
      {"config absent", call("pic.png", "a.js"), ""},
      {"config {}", call("pic.png", "a.js", R"("config":{},"preview":false,"seconds":3)"), ""},
  };
  for (const Case& c : cases) {
    // All cases share one session and one project, so a case must leave the folder as it found it
    // for the next.
    auto r = run("0001", "lumora", c.args);
    // Even the good arguments give an error here, since nothing has been prepared in this home.
    EXPECT_TRUE(r.is_error) << c.what;
    if (c.want.empty())
      EXPECT_EQ(r.content, hint()) << c.what;
    else if (c.want.starts_with("*"))
      EXPECT_TRUE(r.content.starts_with(c.want.substr(1))) << c.what << ": " << r.content;
    else
      EXPECT_EQ(r.content, c.want) << c.what;
  }
  // The preparation script was written, and nothing was made in the project.
  EXPECT_TRUE(fs::is_regular_file(factory::lumoraScript(home_.path(), "prepare_env.py")));
  // The case "out/new/A.JS" passed every argument check, so a missing "out" shows that output
  // folders are not created before the environment is known to be there.
  EXPECT_FALSE(fs::exists(root + "/out"));
  // Asked again with the tree in place, the answer is the same.
  EXPECT_EQ(run("0001", "lumora", call("pic.png", "a.js")).content, hint());
  // A session that is not live has no project.
  EXPECT_EQ(run("0002", "lumora", call("pic.png", "a.js")).content,
            kPrefix + "session không còn chạy hoặc chưa có Project");
}

// Follows one call from its arguments to the generator's command line and back to the tool's
// answer, then repeats it with the preview switched off.
TEST_F(LumoraTool, AReadyEnvironmentRendersWithTheResolvedPaths) {
  // A stand-in generator at the environment's Python path records its
  // arguments and answers like the real one.
  const std::string py = factory::lumoraPython(home_.path());
  // Only the interpreter's folder and file are put in place, and that is enough for the tool to go
  // on to the render.
  fs::create_directories(fs::path(py).parent_path());
  // The script saves its arguments beside itself and takes the third one as the output path. For
  // the preview name it cuts three characters, the length of ".js", so "Out.JS" becomes
  // "Out-xem.html". It leaves "xem" out when --khong-xem is among the arguments.
  test::writeFile(home_.join("fake.py"),
                  "import json, os, sys\n"
                  "json.dump(sys.argv[1:], open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "
                  "'seen.json'), 'w'))\n"
                  "out = {'js': sys.argv[3], 'ma': 'k1', 'w': 30, 'h': 20, 'so_net': 4}\n"
                  "if '--khong-xem' not in sys.argv: out['xem'] = sys.argv[3][:-3] + '-xem.html'\n"
                  "print(json.dumps(out))\n");
  // The file at the interpreter's path is a shell script that hands over to a real Python. The
  // quoted "$@" keeps each argument whole, including the config with its quotes, and the file
  // needs its execute bit set before it can be started.
  test::writeFile(py, "#!/bin/sh\nexec " + test::python3() + " '" + home_.join("fake.py") + "' \"$@\"\n");
  ::chmod(py.c_str(), 0755);

  // The folder "fx" does not exist yet and the extension is in capitals; both must be accepted,
  // and the name must reach the generator unchanged.
  auto r = run("0001", "lumora", call("pic.png", "fx/Out.JS", R"("key":"k1","config":{"a":1})"));
  ASSERT_FALSE(r.is_error) << r.content;
  const std::string js = root + "/fx/Out.JS";
  // The generator's short keys come back under other names: xem as preview, ma as key, w and h as
  // width and height, so_net as lines. The ordered JSON type keeps members as written, so this
  // text comparison also fixes their order.
  EXPECT_EQ(r.content, ojson({{"js", js}, {"preview", root + "/fx/Out-xem.html"}, {"key", "k1"}, {"width", 30},
                              {"height", 20}, {"lines", 4}})
                           .dump());
  const std::string seen = test::readFile(home_.join("seen.json"));
  // The call named neither preview nor seconds, so the expected command carries their defaults,
  // true and 0. The config travels as compact JSON text.
  const std::vector<std::string> want =
      factory::lumoraArgs(home_.path(), root + "/pic.png", js, true, 0, "k1", R"({"a":1})");
  // Comparing whole lists checks the number and order of the arguments as well as their values.
  EXPECT_EQ(nlohmann::json::parse(seen).get<std::vector<std::string>>(), want);

  // The generator drops its preview entry only on seeing --khong-xem, and the answer must then
  // have no preview member at all, not an empty one.
  auto quiet = run("0001", "lumora", call("pic.png", "fx/b.js", R"("preview":false)"));
  ASSERT_FALSE(quiet.is_error) << quiet.content;
  EXPECT_FALSE(ojson::parse(quiet.content).contains("preview")) << quiet.content;
}

}  // namespace
}  // namespace tv::browser
