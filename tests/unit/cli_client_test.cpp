/*
 * Calls the client functions of each feature against a small HTTP server inside the test and
 * checks what arrives: method, exact target, headers and body, and that the reply decodes. The
 * server's handler picks a reply by target, while the server records each request in order. Calls
 * are made one after another, so a position in that record identifies the call that caused it.
 * Query builders are also checked on their own, without a server.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "agents/client.h"
#include "base/context.h"
#include "daemon/client.h"
#include "ipc/client.h"
#include "kb/client.h"
#include "kb/wire.h"
#include "memory/client.h"
#include "projects/client.h"
#include "runs/client.h"
#include "session/client.h"
#include "session/wire.h"
#include "store/mem_records.h"
#include "support/assert_ok.h"
#include "support/mini_server.h"
#include "views/client.h"
#include "zalo/client.h"

namespace tv::ipc {
namespace {

using test::MiniServer;
using test::SeenRequest;

const std::string& kToken = test::kClientToken;

TEST(FeatureClients, RequestsCarryTokenPathsAndBodies) {
  MiniServer srv([](int fd, const SeenRequest& r) {
    // Only the two calls that return data get a JSON reply. The others are answered with 204 and
    // no body, which the stop and remove functions must accept as success.
    if (r.target == "/status")
      MiniServer::writeAll(fd, MiniServer::reply(200, "OK", R"({"app":"tellvane","pid":42,"version":"v1"})"));
    else if (r.target == "/portal/key")
      MiniServer::writeAll(fd, MiniServer::reply(200, "OK", R"({"key":"k1","url":"http://x/?k=k1"})"));
    else
      MiniServer::writeAll(fd, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  });
  Client cl(srv.base(), kToken);
  auto st = daemon::getStatus(cl, background());
  ASSERT_OK(st);
  EXPECT_EQ(st->pid, 42);
  // The two flags are force and then purge, and a false flag leaves its parameter out altogether
  // instead of sending 0.
  ASSERT_OK(session::stopSession(cl, background(), "1234", false, false));
  ASSERT_OK(session::stopSession(cl, background(), "1234", true, true));
  // An id has to stay one path segment, so its slash becomes %2F. A bare ".." or "." is escaped
  // too, though dots normally need no escaping: sent as they are, they could be resolved as path
  // steps and the DELETE would address another resource.
  ASSERT_OK(session::stopSession(cl, background(), "a/b", false, true));
  ASSERT_OK(session::stopSession(cl, background(), "..", false, false));
  ASSERT_OK(projects::removeProject(cl, background(), "."));
  auto key = daemon::getPortalKey(cl, background());
  ASSERT_OK(key);
  EXPECT_EQ(key->url, "http://x/?k=k1");

  auto seen = srv.requests();
  // One status request, five deletes and one portal key request.
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[0].target, "/status");
  EXPECT_EQ(seen[0].headers.count("authorization"), 0u) << "the probe carries no token";
  std::string targets[] = {"/sessions/1234", "/sessions/1234?force=1&purge=1", "/sessions/a%2Fb?purge=1",
                           "/sessions/%2E%2E", "/projects/%2E"};
  // Offset by one because the status request comes first in the record.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(seen[i + 1].target, targets[i]);
    EXPECT_EQ(seen[i + 1].method, "DELETE");
    EXPECT_EQ(seen[i + 1].headers["authorization"], "Bearer " + kToken);
  }
  // The portal key is fetched with POST, although the call sends nothing.
  EXPECT_EQ(seen[6].method, "POST");
  EXPECT_EQ(seen[6].headers.count("content-type"), 0u) << "no body, no content type";
  EXPECT_EQ(seen[6].body, "");
}

TEST(FeatureClients, QueryPaths) {
  // Empty filters and zero numbers are left out, but the project is kept even when empty.
  // Parameters come out in alphabetical order, not in the order of the arguments, which are
  // project, topic, find, before and limit.
  EXPECT_EQ(memory::memoryRecordsPath("p", "", "", 0, 0), "/memory-records?project=p");
  EXPECT_EQ(memory::memoryRecordsPath("", "", "", 0, 0), "/memory-records?project=");
  EXPECT_EQ(memory::memoryRecordsPath("my p", "a/b", "x y&z", 7, 20),
            "/memory-records?before=7&find=x+y%26z&limit=20&project=my+p&topic=a%2Fb");
  // Unlike the records path, both parameters are present even when empty, and the space comes
  // before the query.
  EXPECT_EQ(kb::kbSearchPath("", ""), "/kb/search?space=&q=");
  EXPECT_EQ(kb::kbSearchPath("a b", "x&y"), "/kb/search?space=a+b&q=x%26y");
  // A blank in a path becomes %20, while in the queries above it becomes a plus sign; the two
  // encoders are not interchangeable.
  EXPECT_EQ(session::stopPath("12 34", false, false), "/sessions/12%2034");
}

TEST(FeatureClients, JSONBodiesAndDecodeFailures) {
  MiniServer srv([](int fd, const SeenRequest& r) {
    // The reply carries extra text after the JSON object. Decoding takes the first value and
    // ignores the rest, so the project still comes back.
    if (r.target == "/projects" && r.method == "POST")
      MiniServer::writeAll(fd, MiniServer::reply(201, "Created", R"({"id":"123","name":"demo","path":"/x"} trailing)"));
    else
      MiniServer::writeAll(fd, MiniServer::reply(200, "OK", "not json"));
  });
  Client cl(srv.base(), kToken);
  auto p = projects::addProject(cl, background(), "demo", "/x");
  ASSERT_OK(p);
  EXPECT_EQ(p->id, "123");
  auto body = srv.requests()[0];
  EXPECT_EQ(body.headers["content-type"], "application/json");
  // The fragment spans two fields, so it also fixes their order: name directly before path.
  EXPECT_NE(body.body.find(R"("name":"demo","path":"/x")"), std::string::npos) << body.body;
  // The caller passes no such setting, so the client itself fills in true.
  EXPECT_NE(body.body.find(R"("smart_remind":true)"), std::string::npos) << body.body;

  // A 200 status is not enough: a body that is not JSON must come back as an error with the decode
  // prefix, not as an empty list.
  auto s = session::listSessions(cl, background());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("decode response: ")) << s.error().message();
}

// Every route function against one server: the method, the exact target
// and the body it sends, and that its reply decodes.
TEST(FeatureClients, EveryRouteMethodTargetAndBody) {
  MiniServer srv([](int fd, const SeenRequest& r) {
    // These four lists are expected as bare arrays, and everything else must decode from an empty
    // object. The method is part of the test because POST on /sessions, /projects or /runs returns
    // a single object.
    bool list = r.method == "GET" &&
                (r.target == "/projects" || r.target == "/sessions" || r.target == "/agents" || r.target == "/runs");
    MiniServer::writeAll(fd, MiniServer::reply(200, "OK", list ? "[]" : "{}"));
  });
  Client cl(srv.base(), kToken);
  const Ctx ctx = background();
  // Reduces a Result of whatever type to an Error, with a default Error meaning success, so the
  // table can hold one function type. Calls that already return an Error are used without it.
  auto err = [](const auto& r) { return r ? Error() : r.error(); };
  // The lambdas hold the client, the context and `err` by reference, so those have to be declared
  // ahead of the table and outlive it.
  struct Case {
    std::string name;
    std::function<Error()> run;
    std::string method, target;
    std::string body;  // a fragment of the body; "" = no body at all
  } cases[] = {
      {"projects", [&] { return err(projects::listProjects(cl, ctx)); }, "GET", "/projects", ""},
      {"agents", [&] { return err(agents::listAgents(cl, ctx)); }, "GET", "/agents", ""},
      {"sessions", [&] { return err(session::listSessions(cl, ctx)); }, "GET", "/sessions", ""},
      {"spawn",
       [&] {
         // Only the two required-looking strings are filled in; the body check covers that pair
         // and says nothing of the other fields sent.
         session::SpawnRequest req;
         req.project = "demo";
         req.agent = "claude-code";
         return err(session::spawnSession(cl, ctx, req));
       },
       "POST", "/sessions", R"("project":"demo","agent":"claude-code")"},
      {"continue", [&] { return session::continueSession(cl, ctx, "a b"); }, "POST", "/sessions/a%20b/continue", ""},
      {"runs", [&] { return err(runs::listRuns(cl, ctx)); }, "GET", "/runs", ""},
      {"run", [&] { return err(runs::getRun(cl, ctx, "r/1")); }, "GET", "/runs/r%2F1", ""},
      {"create run", [&] { return err(runs::createRun(cl, ctx, "demo", 3, "go")); }, "POST", "/runs",
       R"({"project":"demo","n":3,"prompt":"go"})"},
      {"clean run", [&] { return runs::cleanRun(cl, ctx, "r1"); }, "DELETE", "/runs/r1", ""},
      {"shutdown", [&] { return err(daemon::shutdownDaemon(cl, ctx, true)); }, "POST", "/shutdown",
       R"({"force":true})"},
      {"update", [&] { return err(daemon::getUpdateStatus(cl, ctx)); }, "GET", "/update", ""},
      {"view", [&] { return err(views::addView(cl, ctx, "/tmp/a.md")); }, "POST", "/view", R"({"path":"/tmp/a.md"})"},
      {"memory records", [&] { return err(memory::listMemoryRecords(cl, ctx, "p", "t", "", 0, 5)); }, "GET",
       "/memory-records?limit=5&project=p&topic=t", ""},
      {"add memory record",
       [&] {
         store::MemRecord rec;
         rec.topic = "t1";
         return err(memory::addMemoryRecord(cl, ctx, rec));
       },
       "POST", "/memory-records", R"("topic":"t1")"},
      {"propose kb node",
       [&] {
         kb::KBNodeRequest req;
         req.name = "n1";
         return err(kb::proposeKBNode(cl, ctx, req));
       },
       "POST", "/kb/node", R"("name":"n1")"},
      {"kb pending", [&] { return err(kb::listKBPending(cl, ctx)); }, "GET", "/kb/pending", ""},
      {"kb search", [&] { return err(kb::searchKB(cl, ctx, "s", "q")); }, "GET", "/kb/search?space=s&q=q", ""},
      {"zalo groups", [&] { return err(zalo::listZaloGroups(cl, ctx)); }, "GET", "/zalo/zca/groups", ""},
      {"zalo pending", [&] { return err(zalo::getZaloPendingMembers(cl, ctx, "g 1")); }, "GET",
       "/zalo/zca/groups/g%201/pending-members", ""},
      {"zalo review",
       [&] {
         return err(zalo::reviewZaloPendingMembers(cl, ctx, "g1", {"m1", "m2"}, true));
       },
       "POST", "/zalo/zca/groups/g1/pending-members/review", R"({"members":["m1","m2"],"approve":true})"},
  };
  // All cases share one server, so the record grows by one for each case.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    Error e = c.run();
    EXPECT_OK(e);
    auto seen = srv.requests();
    // Exactly one more request than before: a call that retried or sent a second request on the
    // side would fail here, and back() is sure to be the request of this case.
    ASSERT_EQ(seen.size(), i + 1);
    auto r = seen.back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.headers["authorization"], "Bearer " + kToken);
    // An empty fragment is a strict check, not a skipped one: it demands an empty body and no
    // content type.
    if (c.body.empty()) {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.headers.count("content-type"), 0u);
    } else {
      EXPECT_NE(r.body.find(c.body), std::string::npos) << r.body;
      EXPECT_EQ(r.headers["content-type"], "application/json");
    }
  }
}

// A null list must read as no groups instead of failing to decode. The route table covers the
// neighbouring case, where the reply is {} and the key is absent.
TEST(FeatureClients, ZaloGroupsNullListReadsEmpty) {
  MiniServer srv(
      [](int fd, const SeenRequest&) { MiniServer::writeAll(fd, MiniServer::reply(200, "OK", R"({"groups":null})")); });
  Client cl(srv.base(), kToken);
  auto g = zalo::listZaloGroups(cl, background());
  ASSERT_OK(g);
  EXPECT_TRUE(g->empty());
}

}  // namespace
}  // namespace tv::ipc
