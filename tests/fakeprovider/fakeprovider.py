#!/usr/bin/env python3
"""A fake LLM provider for tests: the Anthropic Messages, OpenAI Chat
Completions and Gemini generateContent wire formats on one loopback port,
and OpenAI's Responses API (POST /v1/responses, the only wire Codex speaks;
see Handler.responses_api).

Usage: fakeprovider.py --port-file FILE --log FILE [--cert PEM --key PEM]

It listens on 127.0.0.1 at a free port, writes the port number to the port
file once it accepts connections, and appends one JSON line per request to
the log (method, path, headers, the parsed body or the raw text, the
scenario). With --cert/--key it speaks TLS.

What a request gets is its scenario: the API key names it, and a marker
"[[fake:NAME]]" in the request's last user text overrides the key. A
scenario is a name with optional ";name=value" modifiers:

  text       one text answer with usage       blocks    several text blocks
  markdown   one Markdown answer with bold, inline code and terminal escapes
  tools      two tool calls                   nousage   text, no usage, no model
  empty      neither text nor tool calls      huge      a 2xx body over 4 MiB
  slow       answers after --slow seconds     vision    400 "image input is not supported"
  e401 e403 e408 e429 e503 e504 e529          the vendor's JSON error with that status
  e401key    401 with Anthropic's own text for a refused key, "invalid x-api-key"
  e429quota  429 with insufficient_quota      e400typed 400 with an error type and message
  e400long   400 whose message is long enough for an agent to wrap its line
  e500plain  500 with a plain-text body
  e500valid  500 whose body is a valid completion ("xin chào")
  e502html   502 with an HTML body         nochoices  200, an empty choices list
  reply      one text answer, the text given base64-encoded in ;b64=TEXT
  echo       401 whose message repeats the credentials as they came: the
             key, the Authorization header and the key= and x-api-key forms
             (;also=TEXT quotes TEXT too, as a provider naming another key;
             ;esc=FORM writes the key and TEXT in the body with JSON escapes:
             u every "s" as a \\u0073 escape, all every character as its
             \\u escape, slash every "/" as a \\/ escape, deep every "s"
             as \\u0073 escaped once more, as JSON quoted in JSON, deeper
             every "s" as \\u0073 quoted four times more; and in other
             encodings of the first character only: pct %-encoded, entity
             an HTML character reference)

  ;retry=VALUE adds a Retry-After header with VALUE ("date" gives an HTTP date).
  ;refuse=N   the first N times the same request comes (the same body),
             e401key's refusal in the vendor's form; the scenario after
             them: a model service that answers a client's later try.

A conversation over several requests follows a plan: the system text ends
with "[[fakeplan:JSON]]", JSON an object with "steps" (a list) and
"by_model" (model name -> step). The step answered is by_model's entry for
the request's model when there is one, else the entry of "steps" at the
number of model turns the request already holds (past the end: "text"). A
step is a scenario name as above, or an object with "text" (a string) and
"calls" (a list of {"name", "args"}; ids are "call_<step>_<n>"). A request
that offers no tools gets a step's text without its calls ("xin chào" when
the step has no text).

Header checks come first: Anthropic needs x-api-key and anthropic-version
2023-06-01, OpenAI "Authorization: Bearer <key>", Gemini x-goog-api-key; a
request without them gets 401 in the vendor's form. A request that asks to
stream ("stream": true, or streamGenerateContent) gets the vendor's
server-sent events. GET /v1/models lists a small catalogue; GET /pages/...
serves web pages for the public link reader (see Handler.page).
"""

import argparse
import base64
import email.utils
import json
import os
import re
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG_LOCK = threading.Lock()
# ;refuse=N: how often each request (its scenario and body) was refused.
REFUSED = {}
ARGS = None

MARKER = re.compile(r"\[\[fake:([^\]]+)\]\]")


def parse_scenario(text):
    parts = (text or "text").split(";")
    mods = {}
    for p in parts[1:]:
        if "=" in p:
            k, v = p.split("=", 1)
            mods[k.strip()] = v.strip()
    return parts[0].strip() or "text", mods


def last_user_text(style, body):
    if not isinstance(body, dict):
        return ""
    if style == "google":
        for c in reversed(body.get("contents") or []):
            if c.get("role", "user") == "user":
                return " ".join(p.get("text", "") for p in c.get("parts") or [] if isinstance(p, dict))
        return ""
    for m in reversed(body.get("messages") or []):
        if m.get("role") != "user":
            continue
        content = m.get("content")
        if isinstance(content, str):
            return content
        if isinstance(content, list):
            return " ".join(b.get("text", "") for b in content if isinstance(b, dict) and isinstance(b.get("text"), str))
    return ""


def model_of(style, body, path):
    if style == "google":
        m = re.match(r"^/v1beta/models/(.+):(generateContent|streamGenerateContent)$", path.split("?")[0])
        return m.group(1) if m else ""
    return body.get("model", "") if isinstance(body, dict) else ""


# ---- answers per style ----

def ok_body(style, scenario, model):
    if scenario == "blocks":
        texts = ["a", "b"]
    elif scenario in ("empty", "tools"):
        texts = []
    elif scenario == "markdown":
        texts = ["**đậm** và `mã` \x1b[31mđỏ\x1b[0m\x1b]0;tựa\x07 xong"]
    else:
        texts = ["xin chào"]
    calls = []
    if scenario == "tools":
        calls = [("call_1", "read_file", {"path": "a.txt"}), ("call_2", "list_dir", {})]
    return answer_body(style, texts, calls, model, scenario != "nousage", scenario)


def system_text(style, body):
    if not isinstance(body, dict):
        return ""
    if style == "anthropic":
        sys_ = body.get("system")
        if isinstance(sys_, list):
            return " ".join(b.get("text", "") for b in sys_ if isinstance(b, dict))
        return sys_ if isinstance(sys_, str) else ""
    if style == "openai":
        return " ".join(m.get("content", "") for m in body.get("messages") or []
                        if m.get("role") == "system" and isinstance(m.get("content"), str))
    inst = body.get("systemInstruction") or {}
    return " ".join(p.get("text", "") for p in inst.get("parts") or [] if isinstance(p, dict))


def planned_step(style, body, model):
    """The plan's step for this request, or None without a plan."""
    text = system_text(style, body).rstrip()
    start = text.find("[[fakeplan:")
    if start < 0 or not text.endswith("]]"):
        return None
    plan = json.loads(text[start + len("[[fakeplan:"):-2])
    by_model = plan.get("by_model") or {}
    if model in by_model:
        return 0, by_model[model]
    if style == "google":
        done = sum(1 for c in body.get("contents") or [] if c.get("role") == "model")
    else:
        done = sum(1 for m in body.get("messages") or [] if m.get("role") == "assistant")
    steps = plan.get("steps") or []
    return done, (steps[done] if done < len(steps) else "text")


def answer_body(style, texts, calls, model, usage=True, scenario="plan"):
    reported = (model or "fake") + "-reported" if usage else ""

    if style == "anthropic":
        content = [{"type": "text", "text": t} for t in texts]
        content += [{"type": "tool_use", "id": i, "name": n, "input": a} for i, n, a in calls]
        out = {"id": "msg_fake", "type": "message", "role": "assistant", "content": content}
        if reported:
            out["model"] = reported
        if usage:
            out["usage"] = {"input_tokens": 12, "output_tokens": 3}
        return out
    if style == "openai":
        msg = {"role": "assistant", "content": "".join(texts) if texts else None}
        if calls:
            msg["tool_calls"] = [{"id": i, "type": "function", "function": {"name": n, "arguments": json.dumps(a)}}
                                 for i, n, a in calls]
        out = {"id": "chatcmpl-fake", "object": "chat.completion",
               "choices": [{"index": 0, "message": msg, "finish_reason": "stop"}]}
        if scenario == "empty":
            out["choices"].append({"index": 1, "message": {"role": "assistant", "content": "later choice"}})
        if reported:
            out["model"] = reported
        if usage:
            out["usage"] = {"prompt_tokens": 12, "completion_tokens": 3}
        return out
    parts = [{"text": t} for t in texts]
    for k, (_, n, a) in enumerate(calls):
        if k == 1 and scenario == "tools":
            parts.append({"functionCall": {"args": {}}})  # no name: skipped, not counted
        parts.append({"functionCall": {"name": n, "args": a}})
    out = {"candidates": [{"content": {"role": "model", "parts": parts}, "finishReason": "STOP"}]}
    if reported:
        out["modelVersion"] = reported
    if usage:
        out["usageMetadata"] = {"promptTokenCount": 12, "candidatesTokenCount": 3}
    return out


def json_escaped(text, form):
    """`text` as the echo scenario's ;esc=FORM writes it inside a JSON string."""
    if form == "u":
        return text.replace("s", "\\u0073")
    if form == "all":
        return "".join("\\u%04x" % ord(c) for c in text)
    if form == "slash":
        return text.replace("/", "\\/")
    if form == "deep":
        return text.replace("s", "\\\\u0073")
    if form == "deeper":
        return text.replace("s", "\\" * 16 + "u0073")
    if form == "pct":
        return "%%%02X" % ord(text[0]) + text[1:]
    if form == "entity":
        return "&#%d;" % ord(text[0]) + text[1:]
    return text


def error_body(style, status, kind, message):
    if style == "anthropic":
        return {"type": "error", "error": {"type": kind, "message": message}}
    if style == "openai":
        return {"error": {"message": message, "type": kind, "code": None}}
    return {"error": {"code": status, "message": message, "status": kind.upper()}}


ERRORS = {
    "e401": (401, "authentication_error", "invalid api key"),
    "e401key": (401, "authentication_error", "invalid x-api-key"),
    "e403": (403, "permission_error", "key not allowed"),
    "e408": (408, "timeout_error", "request timed out"),
    "e429": (429, "rate_limit_error", "too many requests"),
    "e429quota": (429, "insufficient_quota", "You exceeded your current quota"),
    "e503": (503, "overloaded_error", "service unavailable"),
    "e504": (504, "timeout_error", "gateway timeout"),
    "e529": (529, "overloaded_error", "overloaded"),
    "e400typed": (400, "invalid_request_error", "max_tokens is too large"),
    "e400long": (400, "invalid_request_error",
                 "Invalid 'input[0].content[0].text': string too long. Expected a string with maximum length "
                 "1048576, but got a string with length 1181322 instead."),
    "vision": (400, "invalid_request_error", "This model does not support image input: image input is not supported"),
}


def anthropic_events(body):
    """Anthropic's Messages stream of a finished answer, as the service sends
    it: the message without its content (stop_reason null, the input's
    usage), each block started empty and filled by one delta, a ping after
    the first start, then message_delta with the stop reason and the output
    tokens, and message_stop."""
    blocks = body.get("content", [])
    usage = body.get("usage") or {"input_tokens": 0, "output_tokens": 0}
    message = {k: v for k, v in body.items() if k not in ("content", "usage")}
    message.update({"content": [], "stop_reason": None, "stop_sequence": None,
                    "usage": {"input_tokens": usage.get("input_tokens", 0), "output_tokens": 1}})
    yield "message_start", {"type": "message_start", "message": message}
    for i, block in enumerate(blocks):
        if block.get("type") == "tool_use":
            start = {"type": "tool_use", "id": block["id"], "name": block["name"], "input": {}}
            delta = {"type": "input_json_delta", "partial_json": json.dumps(block.get("input", {}))}
        else:
            start = {"type": "text", "text": ""}
            delta = {"type": "text_delta", "text": block.get("text", "")}
        yield "content_block_start", {"type": "content_block_start", "index": i, "content_block": start}
        if i == 0:
            yield "ping", {"type": "ping"}
        yield "content_block_delta", {"type": "content_block_delta", "index": i, "delta": delta}
        yield "content_block_stop", {"type": "content_block_stop", "index": i}
    stop = "tool_use" if any(b.get("type") == "tool_use" for b in blocks) else "end_turn"
    yield "message_delta", {"type": "message_delta", "delta": {"stop_reason": stop, "stop_sequence": None},
                            "usage": {"output_tokens": usage.get("output_tokens", 0)}}
    yield "message_stop", {"type": "message_stop"}


def sse_events(style, body):
    """The vendor's streaming form of a finished answer."""
    if style == "anthropic":
        yield from anthropic_events(body)
    elif style == "openai":
        msg = body["choices"][0]["message"]
        yield None, {"id": body["id"], "object": "chat.completion.chunk", "model": body.get("model", ""),
                     "choices": [{"index": 0, "delta": msg}]}
        yield None, "[DONE]"
    else:
        yield None, body


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def record(self, body, raw, scenario):
        entry = {"method": self.command, "path": self.path,
                 "headers": {k.lower(): v for k, v in self.headers.items()},
                 "body": body, "scenario": scenario}
        if body is None:
            entry["raw"] = raw.decode("utf-8", "replace")
        with LOG_LOCK, open(ARGS.log, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, ensure_ascii=False) + "\n")

    def send(self, status, payload, headers=(), content_type="application/json"):
        data = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        try:
            self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def style_of(self, path):
        if path == "/v1/messages":
            return "anthropic"
        if path == "/v1/chat/completions":
            return "openai"
        if path.startswith("/v1beta/models/"):
            return "google"
        return None

    def key_of(self, style):
        """The key when the style's headers are right, else None."""
        h = self.headers
        if style == "anthropic":
            if h.get("anthropic-version") != "2023-06-01":
                return None
            return h.get("x-api-key") or None
        if style == "openai":
            auth = h.get("Authorization", "")
            return auth[len("Bearer "):] if auth.startswith("Bearer ") and len(auth) > 7 else None
        return h.get("x-goog-api-key") or None

    def do_GET(self):
        if self.path.startswith("/pages/"):
            self.record(None, b"", "")
            return self.page()
        if self.path.split("?")[0] != "/v1/models":
            self.record(None, b"", "")
            return self.send(404, {"error": {"message": "not found"}})
        self.record(None, b"", "")
        models = [{"id": "fake-cheap", "object": "model", "owned_by": "fake"},
                  {"id": "fake-strong", "object": "model", "owned_by": "fake"}]
        self.send(200, {"object": "list", "data": models})

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        raw = self.rfile.read(length)
        try:
            body = json.loads(raw)
        except ValueError:
            body = None
        path = self.path.split("?")[0]
        if path == "/v1/responses":
            return self.responses_api(body, raw)
        style = self.style_of(path)
        if style is None:
            self.record(body, raw, "")
            return self.send(404, {"error": {"message": "no such route " + path}})
        key = self.key_of(style)
        marker = MARKER.search(last_user_text(style, body))
        name, mods = parse_scenario(marker.group(1) if marker else key)
        planned = None
        if key is not None and body is not None:
            step = planned_step(style, body, model_of(style, body, self.path))
            if step is not None and isinstance(step[1], str):
                name, mods = parse_scenario(step[1])
            elif step is not None:
                n, wanted = step
                texts = [wanted["text"]] if wanted.get("text") else []
                calls = [("call_%d_%d" % (n, k), c["name"], c.get("args", {}))
                         for k, c in enumerate(wanted.get("calls") or [])]
                if not body.get("tools"):
                    calls = []
                    texts = texts or ["xin chào"]
                name, planned = "plan", (texts, calls)
        self.record(body, raw, name if key else "")
        if key is None:
            return self.send(401, error_body(style, 401, "authentication_error", "missing or malformed credentials"))
        if body is None:
            return self.send(400, error_body(style, 400, "invalid_request_error", "body is not JSON"))

        if "refuse" in mods:
            seen = (name, json.dumps(mods, sort_keys=True), raw)
            with LOG_LOCK:
                refused = REFUSED.get(seen, 0)
                if refused < int(mods["refuse"]):
                    REFUSED[seen] = refused + 1
            if refused < int(mods["refuse"]):
                status, kind, message = ERRORS["e401key"]
                return self.send(status, error_body(style, status, kind, message))

        headers = []
        if "retry" in mods:
            value = mods["retry"]
            if value == "date":
                value = email.utils.formatdate(time.time() + 600, usegmt=True)
            headers.append(("Retry-After", value))

        if name == "slow":
            time.sleep(ARGS.slow)
        if name == "e500plain":
            return self.send(500, b"upstream\n  exploded\tbadly", headers, "text/plain")
        if name == "e502html":
            return self.send(502, b"<html><body><h1>502 Bad Gateway</h1></body></html>", headers, "text/html")
        if name == "nochoices":
            return self.send(200, {"id": "chatcmpl-fake", "object": "chat.completion", "choices": []}, headers)
        if name == "e500valid":
            return self.send(500, answer_body(style, ["xin chào"], [], model_of(style, body, self.path)), headers)
        if name == "echo":
            message = "rejected %s (Authorization: %s; x-api-key: %s; url ?key=%s)" % (
                key, self.headers.get("Authorization", ""), key, urllib.parse.quote(key, safe=""))
            if "also" in mods:
                message += " (also: %s)" % mods["also"]
            data = json.dumps(error_body(style, 401, "authentication_error", message))
            form = mods.get("esc", "")
            for text in [key] + ([mods["also"]] if "also" in mods else []):
                data = data.replace(text, json_escaped(text, form))
            return self.send(401, data.encode(), headers)
        if name in ERRORS:
            status, kind, message = ERRORS[name]
            return self.send(status, error_body(style, status, kind, message), headers)

        if planned is not None:
            answer = answer_body(style, planned[0], planned[1], model_of(style, body, self.path))
        elif name == "reply":
            text = base64.b64decode(mods.get("b64", "")).decode("utf-8")
            answer = answer_body(style, [text], [], model_of(style, body, self.path))
        else:
            answer = ok_body(style, name, model_of(style, body, self.path))
        if name == "huge":
            answer["padding"] = "x" * (4 * 1024 * 1024 + 16)
        wants_stream = (isinstance(body, dict) and body.get("stream") is True) or ":streamGenerateContent" in path
        if wants_stream:
            return self.stream(style, answer)
        self.send(200, answer, headers)

    def responses_api(self, body, raw):
        """OpenAI's Responses API: "Authorization: Bearer <key>"; the answer is
        one assistant message, whole ("stream" false) or as the API's
        server-sent events (response.created, the output item and its text
        part with one text delta, response.completed with usage), each event
        named and numbered by sequence_number, no [DONE] at the end. The
        scenario comes from the key or a marker in the last user text: text
        ("xin chào"), reply (;b64=TEXT), or an error of ERRORS in the
        API's error form."""
        auth = self.headers.get("Authorization", "")
        key = auth[len("Bearer "):] if auth.startswith("Bearer ") and len(auth) > 7 else None
        user = ""
        for item in reversed(body.get("input") or [] if isinstance(body, dict) else []):
            if isinstance(item, dict) and item.get("role") == "user":
                content = item.get("content")
                if isinstance(content, str):
                    user = content
                elif isinstance(content, list):
                    user = " ".join(c.get("text", "") for c in content if isinstance(c, dict)
                                    and isinstance(c.get("text"), str))
                break
        marker = MARKER.search(user)
        name, mods = parse_scenario(marker.group(1) if marker else key)
        self.record(body, raw, name if key else "")
        if key is None:
            return self.send(401, error_body("openai", 401, "invalid_request_error",
                                             "missing or malformed credentials"))
        if body is None:
            return self.send(400, error_body("openai", 400, "invalid_request_error", "body is not JSON"))
        if name in ERRORS:
            status, kind, message = ERRORS[name]
            return self.send(status, error_body("openai", status, kind, message))
        text = base64.b64decode(mods.get("b64", "")).decode("utf-8") if name == "reply" else "xin chào"
        model = body.get("model", "") or "fake"
        message = {"id": "msg_fake", "type": "message", "status": "completed", "role": "assistant",
                   "content": [{"type": "output_text", "text": text, "annotations": []}]}
        usage = {"input_tokens": 12, "input_tokens_details": {"cached_tokens": 0}, "output_tokens": 3,
                 "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": 15}
        done = {"id": "resp_fake", "object": "response", "created_at": int(time.time()), "status": "completed",
                "model": model, "output": [message], "usage": usage}
        if body.get("stream") is not True:
            return self.send(200, done)
        started = dict(done, status="in_progress", output=[], usage=None)
        part = {"type": "output_text", "text": "", "annotations": []}
        events = [
            ("response.created", {"response": started}),
            ("response.in_progress", {"response": started}),
            ("response.output_item.added", {"output_index": 0,
                                            "item": dict(message, status="in_progress", content=[])}),
            ("response.content_part.added", {"item_id": "msg_fake", "output_index": 0, "content_index": 0,
                                             "part": part}),
            ("response.output_text.delta", {"item_id": "msg_fake", "output_index": 0, "content_index": 0,
                                            "delta": text}),
            ("response.output_text.done", {"item_id": "msg_fake", "output_index": 0, "content_index": 0,
                                           "text": text}),
            ("response.content_part.done", {"item_id": "msg_fake", "output_index": 0, "content_index": 0,
                                            "part": dict(part, text=text)}),
            ("response.output_item.done", {"output_index": 0, "item": message}),
            ("response.completed", {"response": done}),
        ]
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        try:
            for n, (event, data) in enumerate(events):
                data = dict(data, type=event, sequence_number=n)
                self.wfile.write(("event: %s\ndata: %s\n\n" % (event, json.dumps(data))).encode())
                self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass

    def page(self):
        """Web pages for the public link reader:
        /pages/echo?ct=TYPE&body=TEXT   the body with that Content-Type (ct=none: no header)
        /pages/size?n=N                 N bytes of text/plain (ct=TYPE: of that type)
        /pages/redirect?status=S&to=L   status S (302) with Location L (none when absent)
        /pages/hops?n=K                 K redirects in a row, then a text page (ct=TYPE: of that type)
        """
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        if url.path == "/pages/echo":
            ct = q.get("ct", "text/plain")
            data = q.get("body", "").encode()
            self.send_response(200)
            if ct != "none":
                self.send_header("Content-Type", ct)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        if url.path == "/pages/size":
            return self.send(200, b"a" * int(q.get("n", "0")), (), q.get("ct", "text/plain; charset=utf-8"))
        if url.path == "/pages/redirect":
            headers = [("Location", q["to"])] if "to" in q else []
            return self.send(int(q.get("status", "302")), b"", headers, "text/plain")
        if url.path == "/pages/hops":
            n = int(q.get("n", "0"))
            if n > 0:
                ct = "&ct=" + urllib.parse.quote(q["ct"], safe="") if "ct" in q else ""
                return self.send(302, b"", [("Location", "/pages/hops?n=%d%s" % (n - 1, ct))], "text/plain")
            return self.send(200, b"arrived", (), q.get("ct", "text/plain"))
        self.send(404, b"no such page", (), "text/plain")

    def stream(self, style, answer):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        for event, data in sse_events(style, answer):
            chunk = ""
            if event:
                chunk += "event: " + event + "\n"
            chunk += "data: " + (data if isinstance(data, str) else json.dumps(data)) + "\n\n"
            self.wfile.write(chunk.encode())
            self.wfile.flush()


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--slow", type=float, default=30.0)
    ARGS = ap.parse_args()

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if ARGS.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(ARGS.cert, ARGS.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    tmp = ARGS.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, ARGS.port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
