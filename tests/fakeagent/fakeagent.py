#!/usr/bin/env python3
"""A scriptable stand-in for the terminal coding agents TellVane drives.

Tests install this script under an agent's executable name (a symlink or a
wrapper in a temporary PATH folder): `claude`, `codex`, `opencode`, `hermes`
or `tellvane` (the built-in gateway agent, `tellvane yarrowgate`). The name
picks the persona; FAKEAGENT_PROFILE (claude-code, codex, opencode, hermes,
yarrowgate) overrides it. Standard library only.

Interactive mode (a terminal on stdin): prints a banner and a ready prompt
(the real agent's screen that takes input: Claude Code's and Codex's hint
"? for shortcuts" above their prompt sign, OpenCode's "Ask anything…"),
reads keystrokes in raw mode (bracketed paste understood, Enter submits,
Ctrl-C twice within 3 s exits with code 0) and answers every prompt with
"fake reply: <first line>" and a fresh prompt line.

What each persona reproduces for the daemon's patterns and arguments:
  claude-code  `--session-id ID` / `--resume ID`, `--settings JSON` hooks
               (else TELLVANE_HOST_URL, TELLVANE_SESSION_ID and
               TELLVANE_STOP_HOOK_TOKEN): SessionStart at start,
               UserPromptSubmit before a turn (the reply's
               `hookSpecificOutput.additionalContext` is recorded as the
               prompt's "context" as Claude Code 2.1 gives it the model: as
               it is up to 10000 characters, counted in UTF-16 code units,
               else kept in a file and shown as a 2000-character preview;
               the prompt itself stays as typed), Stop after it. A daemon that does not
               answer is ignored. Question: "Do you want to proceed? ❯ 1. Yes".
  codex        no fresh arguments (prints "session id: <uuid>"), `resume ID`,
               answers the ready probe "/tellvane-ready-probe" with
               "Unrecognized command", shows "[Pasted Content N chars]" for a
               paste of 1000 bytes or more, `logout`. Question: its folder
               trust text "… Continue only if you trust these files. › 1.
               Yes, continue".
  opencode     `--session ses_…`, prints its "ses_" id and the tip it shows
               with only its free models set up, "● Tip Run /connect to add
               an AI provider and start coding", and takes prompts all the
               same (its credential failure is "Error: no provider
               credentials found"), `--port N` starts the control server
               (GET /doc, POST /tui/append-prompt, /tui/clear-prompt,
               /tui/submit-prompt).
  hermes       `chat -c ID [--create-if-missing]`, `-q PROMPT` seed prompt.
               Question: "Set up a provider now? [Y/n]".
  yarrowgate   `yarrowgate`.
Every persona: `--version`; one-shot runs (claude `-p`, codex `exec`,
opencode `run`, hermes `--oneshot`, yarrowgate `-p`) read the prompt from the
last argument or, when it is "-" or absent, from standard input.

Directives: lines of a prompt that begin with "::" (other lines are the
prompt's text); they run in order before the reply.
  ::sleep SECS            think for SECS seconds (one "Thinking…" line first)
  ::wait-file PATH [SECS] think until PATH exists (at most SECS, 120),
                          redrawing the spinner every 0.5 s, so a test ends
                          the turn when it is ready, not on a clock
  ::flood BYTES           print BYTES bytes of filler lines
  ::trickle SECS [MS]     print a line every MS ms (200) for SECS seconds
  ::trust                 (claude-code) show Claude Code's folder trust screen
                          and wait for an answer key, as ::ask does; (codex)
                          show Codex's "Folder access" trust screen, record
                          the answer key as {"dialog": "folder-trust", "key"},
                          and on Enter or 1 write trust_level = "trusted" for
                          the folder into $CODEX_HOME/config.toml (else
                          ~/.codex), on 2 exit (the others: their question)
  ::bypass-warning        (claude-code) show Claude Code's Bypass Permissions
                          warning, record the answer key as {"dialog":
                          "bypass-warning", "key"}; Enter or 1 ("No, exit")
                          exits with code 1, 2 accepts
  ::offline               (claude-code) print Claude Code's "Unable to connect
                          to Anthropic services" screen, exit 1
  ::ask                   show the persona's waiting-for-input question and
                          wait for an answer key ("1", "y", "n" or Enter);
                          claude-code sends the turn's Stop hook only once
                          the question is answered and the reply printed
  ::exit CODE             print "fake agent exiting with code CODE", exit
  ::quit CODE             exit with CODE at once, printing nothing more
  ::replay PATH           print the bytes of the file PATH as they are (a
                          captured screen of a real agent, whose own input
                          line ends the turn: no prompt is drawn after it)
  ::fail-login [login]    print the persona's credential-failure line, exit 1
                          (claude-code: the line of a refused
                          ANTHROPIC_API_KEY; with "login", that of a key it
                          keeps itself)
  ::signed-out [PATH]     show the persona's signed-out screen (codex: its
                          first-run sign-in menu; the others: their
                          credential-failure line; with PATH, the bytes of
                          that file, a captured sign-in screen) and wait for a
                          key, which is recorded as {"sign_in_key": ...};
                          Enter on the codex menu "starts a browser sign-in"
  ::refuse-root           (claude-code) with --dangerously-skip-permissions,
                          print Claude Code's refusal to run it as root, exit 1
  ::say TEXT              print TEXT (\\e is ESC, \\n a line feed, \\r a CR)
  ::silent                no reply text for this prompt
  ::no-stop-hook          (claude-code) skip the Stop hook for this turn
  ::print-after-stop SECS (claude-code) after the Stop hook, go on printing a
                          line every 200 ms for SECS seconds, then "still
                          printing: done", so the screen never goes quiet
  ::stubborn              ignore Ctrl-C, SIGINT, SIGTERM and SIGHUP from now on
  ::spawn-child SECS      start a `sleep SECS` child that shares the terminal
  ::send SID TEXT         run `tellvane send SID TEXT` from this session (its
                          origin headers come from the session's environment)
  ::echo-env NAME         print NAME=<value> (or NAME unset)
  ::size                  print "terminal size COLSxROWS" as the terminal reports it
  ::report [@N] STATE [TEXT]
                          do what a coordinator's task prompt tells a worker:
                          run `tellvane coordinator report ID --state STATE`
                          with the prompt's task id and --attempt, TEXT as the
                          note ("waiting", "failed") or the result file's text
                          ("done", with an evidence file when the prompt asks
                          for one); only in a prompt that names that command,
                          and with @N only at attempt N
  ::review [@N] DECISION NOTE
                          the same for a review prompt: `tellvane coordinator
                          review ID --decision DECISION` with the prompt's
                          attempt and review revision, NOTE and an evidence
                          file; each run is recorded as {"command", "exit",
                          "out", "err"}

Scenario file (optional, JSON, named by FAKEAGENT_SCENARIO):
  {"boot_seconds": N (wait N seconds before taking the terminal; raw mode
                   then drops what was typed meanwhile, as a slow-starting
                   terminal program does),
   "draw_seconds": N (print OpenCode's terminal queries at once, as OpenCode
                   1.19 does first, then take the terminal and draw the
                   screen N seconds later; after boot_seconds; or an object
                   of persona to N),
   "startup": [directives run before the ready prompt, e.g. "::ask"],
   "prompt_screen": TEXT (drawn in place of the persona's ready prompt, as
                   a release whose prompt screen the daemon does not know
                   would; or an object of persona to TEXT),
   "input_box": true (claude-code, codex: the prompt drawn as the real
                   agent's input box, between two rules, its row led by
                   "❯" (Codex: "›", with its placeholder "Ask Codex to do
                   anything" while empty) and redrawn as keys are typed),
   "draft": TEXT (with input_box: the box holds TEXT from the start, as
                   if a person had typed it there without Enter),
   "enter_seconds": N (take Enter N seconds after it came, the prompt
                   left in the input line meanwhile),
   "state_marks": true (codex: Codex 0.177's state marks, "idle" before
                   its prompt, "working" and "done" around each turn),
   "turns": [[directives prepended to prompt 1], [... prompt 2], ...],
   "every_turn": [directives prepended to every prompt]}
Conversations in the agents' own stores (interactive starts of a new
conversation only):
  codex        with CODEX_HOME set, writes the rollout
               $CODEX_HOME/sessions/YYYY/MM/DD/rollout-<time>-<id>.jsonl whose
               first line is Codex's session_meta record (originator
               "codex-tui", the working folder) and whose third line, as
               Codex 0.177 writes it, is a developer message holding the
               `-c developer_instructions` text; the id is a version-7 UUID.
  claude-code  with CLAUDE_CONFIG_DIR set, keeps the transcript
               $CLAUDE_CONFIG_DIR/projects/<folder name>/<id>.jsonl: a first
               line when the conversation starts (Claude Code itself writes
               the file with the first turn; a restored session of a test has
               often taken none) and one user line per prompt, each line with
               the working folder ("cwd") and the conversation id
               ("sessionId"), as Claude Code puts them on its lines.
  opencode     with XDG_DATA_HOME set, adds a top-level row to the `session`
               table of $XDG_DATA_HOME/opencode/opencode.db (WAL mode, kept
               open while the agent runs, as OpenCode does).
Headless setup runs (opencode `run --format json`): prints OpenCode's JSON
event stream. With FAKEAGENT_SETUP naming a JSON file {"steps": [...]}, each
step in order is {"event": OBJECT} (printed as one line), {"text": TEXT} (a
text event), {"sh": COMMAND} (run with /bin/sh, its output discarded) or
{"sleep": SECS}; without it, one text event "fake reply: <first line>" and a
finished step.
FAKEAGENT_RECORD names a file that gets one JSON line at start (argv, cwd,
the TELLVANE_* / TERM / COLORTERM / NO_COLOR / OPENCODE_CONFIG_CONTENT
variables) and one per submitted prompt (with the TELLVANE_SESSION_ID it
runs under as "sid"). FAKEAGENT_STATE names a folder where
conversations are remembered; with it, resuming an unknown id fails like the
real agents do.
"""

import json
import os
import signal
import subprocess
import sys
import threading
import time
import urllib.request
import uuid

PERSONAS = {
    "claude": "claude-code", "claude-code": "claude-code", "codex": "codex",
    "opencode": "opencode", "hermes": "hermes", "tellvane": "yarrowgate",
    "yarrowgate": "yarrowgate",
}

QUESTIONS = {
    "claude-code": "Do you want to proceed?\r\n\x1b[36m❯ 1. Yes\x1b[0m\r\n  2. No, and tell Claude what to do differently\r\n\r\nEsc to cancel",
    "codex": "Trust this folder? Codex can read, edit, and run files here, subject to your permission settings."
             " Folder settings can run code automatically, even without a model request. Continue only if you"
             " trust these files.\r\n\x1b[1m› 1. Yes, continue\x1b[0m\r\n  2. No, quit\r\n\r\nPress enter to continue",
    "opencode": "Allow this action? (1) once (2) always (3) reject",
    "hermes": "Set up a provider now? [Y/n]",
    "yarrowgate": "Continue? [y/N]",
}

CREDENTIAL_FAILURES = {
    "claude-code": "  \x1b[38;5;246m⎿\x1b[39m  \x1b[31mInvalid API key · Fix external API key\x1b[39m",
    "codex": "\x1b[31m■ Your access token could not be refreshed. Error loading configuration: please log in again.\x1b[0m",
    "opencode": "\x1b[31mError: no provider credentials found\x1b[0m",
    "hermes": "Error: authentication failed",
    "yarrowgate": "yarrowgate: no usable key",
}

# Claude Code's line for a refused key that it keeps itself (not one from
# ANTHROPIC_API_KEY).
CLAUDE_LOGIN_FAILURE = "Invalid API key · Please run /login"

# Claude Code 2.1 passes a hook's additionalContext on as it is up to this
# many UTF-16 code units; a longer one is kept in a file and previewed.
CLAUDE_CONTEXT_INLINE = 10000
CLAUDE_CONTEXT_PREVIEW = 2000


def claude_context(text, conv_id):
    """The additionalContext as Claude Code hands it to the model."""
    units = len(text.encode("utf-16-le")) // 2
    if units <= CLAUDE_CONTEXT_INLINE:
        return text
    path = os.path.join(os.environ.get("CLAUDE_CONFIG_DIR") or "/tmp", "projects", "fake", conv_id or "none",
                        "tool-results", "hook-%s-UserPromptSubmit-additionalContext.txt" % uuid.uuid4())
    try:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    except OSError:
        pass
    preview = text[:CLAUDE_CONTEXT_PREVIEW]
    cut = preview.rfind("\n")
    if cut > CLAUDE_CONTEXT_PREVIEW // 2:
        preview = preview[:cut]
    return ("<persisted-output>\nOutput too large (%.1fKB). Full output saved to: %s\n\nPreview (first 2KB):\n%s"
            "\n...\n</persisted-output>" % (units / 1024, path, preview))


def _placed(rows):
    """A screen drawn as a full-screen TUI draws it: each row placed with a
    cursor move, no line breaks between them."""
    return "\x1b[2J" + "".join(f"\x1b[{row};{col}H{text}" for row, col, text in rows)


# Codex's first-run menu as Codex 0.x draws it: its braille logo on top, each
# row placed by a cursor move, the cursor on the first choice.
SIGN_IN_SCREENS = {
    "codex": _placed([
        (1, 3, "\u28ff\u28ff\u28ff\u28e6\u28c4\u28c0 \u28c0\u28e0\u28e4\u28f6\u28ff\u28ff"),
        (2, 3, "\u28ff\u28ff\u28ff\u28ff\u28ff\u28ff\u28f7\u28ff\u28ff\u28ff\u28ff\u28ff"),
        (4, 3, "Welcome to Codex, OpenAI's command-line coding agent"),
        (6, 3, "Choose how you want to use Codex."),
        (8, 3, "\x1b[36m> 1. Sign in with ChatGPT\x1b[0m"),
        (9, 6, "Usage included with Plus, Pro, Business, and Enterprise plans"),
        (11, 3, "2. Sign in with Device Code"),
        (12, 6, "Sign in from another device with a one-time code"),
        (14, 3, "3. Sign in another way"),
        (15, 6, "Use an API key or another provider"),
        (17, 3, "Press enter to continue"),
    ]) + "\x1b[8;3H",
}

# Codex 0.177 while it loads, before it knows whether it is signed in or
# trusts the folder: its header says "loading" over a composer that takes
# nothing yet, with a shorter hint than the ready screen's ("← for agents ·
# ? for shortcuts"). Its sign-in menu or folder trust screen replaces it.
CODEX_LOADING_SCREEN = _placed([
    (2, 3, "\x1b[1m>_ OpenAI Codex\x1b[0m (v0.177.3)"),
    (3, 6, "\x1b[2mloading\x1b[0m"),
    (29, 1, "─" * 120),
    (30, 1, "› \x1b[2mAsk Codex to do anything\x1b[0m"),
    (31, 1, "─" * 120),
    (32, 3, "\x1b[2m? for shortcuts\x1b[0m"),
]) + "\x1b[30;3H"
CODEX_LOADING_SECONDS = 0.4

# Claude Code 2.1's folder trust screen.
CLAUDE_TRUST_SCREEN = ("\x1b[1mTrust this folder?\x1b[0m\r\n\r\n %s\r\n\r\n"
                       "\x1b[36m❯ 1. Yes, I trust this folder\x1b[0m\r\n  2. No, exit\r\n\r\n"
                       "\x1b[2menter to confirm · esc to cancel\x1b[0m\r\n")

# Claude Code 2.1 started with --dangerously-skip-permissions in a home that
# has not accepted that mode yet: its warning, whose default ends the agent.
CLAUDE_BYPASS_WARNING = ("\x1b[1;31mWARNING: Claude Code running in Bypass Permissions mode\x1b[0m\r\n\r\n"
                         "In Bypass Permissions mode, Claude Code will not ask for your approval before running"
                         " potentially dangerous commands.\r\n"
                         "This mode should only be used in a sandboxed container/VM that has restricted internet"
                         " access and can easily be restored if damaged.\r\n\r\n"
                         "By proceeding, you accept all responsibility for actions taken while running in Bypass"
                         " Permissions mode.\r\n\r\n"
                         "\x1b[36m❯ 1. No, exit\x1b[0m\r\n  2. Yes, I accept\r\n\r\n"
                         "\x1b[2mEnter to confirm · Esc to cancel\x1b[0m\r\n")

# Codex 0.177's screen for a folder it does not trust, drawn as its TUI draws
# it: each row placed, the cursor on the first choice, which trusts the folder.
CODEX_TRUST_SCREEN = _placed([
    (1, 3, "\x1b[1mFolder access\x1b[0m"),
    (3, 3, "Trust this folder? Codex can read, edit, and run files here, subject to your permission settings."),
    (4, 3, "Folder settings can run code automatically, even without a model request. Continue only if you"),
    (5, 3, "trust these files. Your trust decision will be saved."),
    (7, 1, "\x1b[36m› 1. Trust and continue\x1b[0m"),
    (8, 3, "2. Back to Agent Command Center"),
    (10, 3, "\x1b[2mPress enter to continue\x1b[0m"),
]) + "\x1b[7;3H"

# Claude Code that cannot reach its service: the cause, then a note and a link.
CLAUDE_OFFLINE = ("\r\n  \x1b[31mUnable to connect to Anthropic services\x1b[39m\r\n\r\n"
                  "  Failed to connect to api.anthropic.com: ERR_BAD_REQUEST\r\n\r\n"
                  "  Please check your internet connection and network settings.\r\n\r\n"
                  "  Note: Claude Code might not be available in your country. Check supported countries at\r\n\r\n"
                  "  \x1b[4mhttps://anthropic.com/supported-countries\x1b[24m\r\n")

ROOT_REFUSAL = "--dangerously-skip-permissions cannot be used with root/sudo privileges for security reasons"

BANNERS = {
    "claude-code": "\x1b[?25l\x1b]0;claude\x07\x1b[1m✻ Welcome to Claude Code\x1b[0m (fake)\r\n",
    "codex": "\x1b[1m>_ OpenAI Codex\x1b[0m (fake)\r\n",
    "opencode": "\x1b[1mopencode\x1b[0m (fake)\r\n\x1b[38;2;245;167;66m● Tip \x1b[0m\x1b[38;2;128;128;128mRun "
                "\x1b[0m\x1b[38;2;238;238;238m/connect\x1b[0m\x1b[38;2;128;128;128m to add an AI provider and start "
                "coding\x1b[0m\r\n",
    "hermes": "\x1b[1mHermes Agent\x1b[0m (fake)\r\n",
    "yarrowgate": "\x1b[1myarrowgate\x1b[0m (fake)\r\n",
}

# OpenCode 1.19.5 before it draws anything: its mode settings and its
# queries of the terminal (colours, cursor position, capabilities), as it
# sends them, seconds before its first screen.
OPENCODE_QUERIES = (
    "\x1b[?2031h\x1b]10;?\x07\x1b]11;?\x07\x1b[>0q\x1b[?25l\x1b[s\x1b[6n\x1bP+q4d73\x1b\\\x1b[?1016$p"
    "\x1b[?2027$p\x1b[?2031$p\x1b[?1004$p\x1b[?2004$p\x1b[?2026$p\x1b[?u"
    "\x1b]99;i=opentui-notifications:p=?;\x1b\\\x1b]1337;Capabilities\x1b\\\x1b[H\x1b]66;w=1; \x1b\\\x1b[6n\x1b[H"
    "\x1b]66;s=2; \x1b\\\x1b[6n\x1b[u\x1b[s\x1b[?1049h\x1b[>4;1m\x1b[?2027h\x1b[?2004h"
    "\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1006h\x1b[14t\x1b]4;0;?\x07")

PROMPTS = {
    "claude-code": "\x1b[2m? for shortcuts\x1b[0m\r\n\x1b[2m>\x1b[0m ",
    "codex": "\x1b[2m← for agents · ? for shortcuts\x1b[0m\r\n› ", "opencode": "Ask anything… ",
    "hermes": "hermes> ", "yarrowgate": "yg> ",
}

# The real agents' input boxes (Claude Code 2.1.353, Codex 0.177.3): a rule
# above and below, the row between them led by the box's sign.
BOX_RULE = "\x1b[38;5;244m" + "─" * 120 + "\x1b[39m"
BOX_SIGNS = {"claude-code": "❯\u00a0", "codex": "› "}
BOX_PLACEHOLDERS = {"codex": "Ask Codex to do anything"}
BOX_HINTS = {"claude-code": "  \x1b[2m? for shortcuts\x1b[0m", "codex": "  \x1b[2m← for agents · ? for shortcuts\x1b[0m"}

out_lock = threading.Lock()


def out(text):
    data = text.encode("utf-8", "surrogateescape") if isinstance(text, str) else text
    with out_lock:
        fd = sys.stdout.fileno()
        while data:
            n = os.write(fd, data)
            data = data[n:]


def record(obj):
    path = os.environ.get("FAKEAGENT_RECORD")
    if not path:
        return
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(obj) + "\n")


def uuid7():
    """A time-ordered UUID as Codex draws its conversation ids."""
    ms = int(time.time() * 1000)
    rand = int.from_bytes(os.urandom(10), "big")
    value = (ms << 80) | (0x7 << 76) | ((rand >> 68) & 0xfff) << 64 | (0b10 << 62) | (rand & ((1 << 62) - 1))
    return str(uuid.UUID(int=value))


def decode_say(text):
    return text.replace("\\e", "\x1b").replace("\\n", "\n").replace("\\r", "\r")


class Agent:
    def __init__(self, persona, argv):
        self.persona = persona
        self.argv = argv
        self.conv_id = ""
        self.settings = None
        self.seed = None
        self.port = None
        self.stubborn = False
        self.interrupts = []
        self.turn = 0
        self.answers = []          # keys typed while a question waits
        self.answer_cv = threading.Condition()
        self.asking = False
        self.events = []           # submitted prompts
        self.events_cv = threading.Condition()
        self.input_buf = ""        # the input line left of the cursor
        self.input_tail = ""       # and right of it
        self.prompt_text = ""
        self.scenario = {}
        path = os.environ.get("FAKEAGENT_SCENARIO")
        if path:
            with open(path, encoding="utf-8") as f:
                self.scenario = json.load(f)
        self.box = bool(self.scenario.get("input_box")) and persona in BOX_SIGNS
        self.marks = bool(self.scenario.get("state_marks")) and persona == "codex"

    # ----- the prompt ------------------------------------------------------
    def mark(self, state):
        if self.marks:
            out("\x1b]7501;state=%s:app=codex\x1b\\" % state)

    def input_row(self):
        """The box's row as it stands, the cursor where typing goes."""
        text = self.input_buf + self.input_tail
        shown = text.replace("\n", " ") if text else "\x1b[2m%s\x1b[0m" % BOX_PLACEHOLDERS.get(self.persona, "")
        back = len(self.input_tail) if text else len(BOX_PLACEHOLDERS.get(self.persona, ""))
        return "\r\x1b[2K" + BOX_SIGNS[self.persona] + shown + ("\x1b[%dD" % back if back else "")

    def prompt(self):
        """The persona's prompt, with what its input line holds."""
        if not self.box:
            text = self.input_buf + self.input_tail
            back = "\x1b[%dD" % len(self.input_tail) if self.input_tail else ""
            out(PROMPTS[self.persona] + text + back)
            return
        out("\r\n" + BOX_RULE + "\r\n\r\n" + BOX_RULE + "\r\n" + BOX_HINTS[self.persona] + "\x1b[2A" +
            self.input_row())

    # ----- arguments -------------------------------------------------------
    def arg_after(self, flag):
        a = self.argv
        for i, v in enumerate(a):
            if v == flag and i + 1 < len(a):
                return a[i + 1]
        return None

    def headless(self):
        a, p = self.argv, self.persona
        if p == "claude-code":
            return "-p" in a or "--print" in a
        if p == "codex":
            return bool(a) and a[0] == "exec"
        if p == "opencode":
            return bool(a) and a[0] == "run"
        if p == "hermes":
            return "--oneshot" in a
        return "-p" in a

    def state_file(self, conv):
        state = os.environ.get("FAKEAGENT_STATE")
        if not state:
            return None
        d = os.path.join(state, self.persona)
        os.makedirs(d, exist_ok=True)
        return os.path.join(d, conv.replace("/", "_"))

    def resolve_conversation(self):
        """Sets conv_id from the arguments; returns an error text or None."""
        p, a = self.persona, self.argv
        resumed = None
        if p == "claude-code":
            self.conv_id = self.arg_after("--session-id") or ""
            resumed = self.arg_after("--resume")
            settings = self.arg_after("--settings")
            if settings:
                try:
                    self.settings = json.loads(settings)
                except ValueError:
                    return "Error: Invalid --settings JSON"
        elif p == "codex":
            if len(a) >= 2 and a[0] == "resume":
                resumed = a[1]
        elif p == "opencode":
            resumed = self.arg_after("--session")
            port = self.arg_after("--port")
            self.port = int(port) if port else None
        elif p == "hermes":
            self.conv_id = self.arg_after("-c") or ""
            self.seed = self.arg_after("-q")
            if self.conv_id and "--create-if-missing" not in a:
                resumed = self.conv_id
        if resumed is not None:
            f = self.state_file(resumed)
            if f is not None and not os.path.exists(f):
                return "No conversation found with session ID: " + resumed
            self.conv_id = resumed
        if not self.conv_id:
            self.fresh = True
            if p == "opencode":
                self.conv_id = "ses_" + uuid.uuid4().hex[:26]
            elif p == "codex":
                self.conv_id = uuid7()
            elif p != "yarrowgate":
                self.conv_id = str(uuid.uuid4())
        if self.conv_id:
            f = self.state_file(self.conv_id)
            if f is not None:
                open(f, "a").close()
        return None

    # ----- the agents' own conversation stores -----------------------------
    def claude_transcript(self):
        data = os.environ.get("CLAUDE_CONFIG_DIR")
        if self.persona != "claude-code" or not data or not self.conv_id:
            return None
        folder = "".join(c if (c.isascii() and c.isalnum()) or c == "-" else "-"
                         for c in os.path.normpath(os.getcwd()))
        os.makedirs(os.path.join(data, "projects", folder), exist_ok=True)
        return os.path.join(data, "projects", folder, self.conv_id + ".jsonl")

    def append_transcript(self, obj):
        path = self.claude_transcript()
        if path:
            line = {"cwd": os.getcwd(), "sessionId": self.conv_id, **obj}
            with open(path, "a", encoding="utf-8") as f:
                f.write(json.dumps(line) + "\n")

    def keep_conversation(self):
        self.append_transcript({"type": "system", "subtype": "start"})
        if not getattr(self, "fresh", False):
            return
        if self.persona == "codex" and os.environ.get("CODEX_HOME"):
            self.write_codex_rollout(os.environ["CODEX_HOME"])
        elif self.persona == "opencode" and os.environ.get("XDG_DATA_HOME"):
            self.add_opencode_row(os.environ["XDG_DATA_HOME"])

    def write_codex_rollout(self, codex_home):
        now = time.time()
        day = time.strftime("%Y/%m/%d", time.localtime(now))
        folder = os.path.join(codex_home, "sessions", day)
        os.makedirs(folder, exist_ok=True)
        stamp = time.strftime("%Y-%m-%dT%H-%M-%S", time.localtime(now))
        instructions = ""
        for i, v in enumerate(self.argv):
            if v == "-c" and i + 1 < len(self.argv) and self.argv[i + 1].startswith("developer_instructions="):
                instructions = json.loads(self.argv[i + 1][len("developer_instructions="):])
        meta = {"timestamp": time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(now)), "type": "session_meta",
                "payload": {"session_id": self.conv_id, "timestamp": time.strftime("%Y-%m-%dT%H:%M:%S.000Z",
                                                                                     time.gmtime(now)),
                            "cwd": os.getcwd(), "originator": "codex-tui", "cli_version": "0.0.0-fake",
                            "base_instructions": {"text": "You are Codex (fake)."}}}
        # Codex 0.177 keeps the launch's developer instructions out of
        # base_instructions: they come as a developer message after the
        # turn's start, before the first user message.
        started = {"timestamp": meta["timestamp"], "type": "event_msg", "payload": {"type": "task_started"}}
        developer = {"timestamp": meta["timestamp"], "type": "response_item",
                     "payload": {"type": "message", "role": "developer",
                                 "content": [{"type": "input_text", "text": instructions}]}}
        path = os.path.join(folder, "rollout-%s-%s.jsonl" % (stamp, self.conv_id))
        with open(path, "w", encoding="utf-8") as f:
            f.write(json.dumps(meta) + "\n" + json.dumps(started) + "\n" + json.dumps(developer) + "\n")

    def add_opencode_row(self, data_home):
        import sqlite3
        folder = os.path.join(data_home, "opencode")
        os.makedirs(folder, exist_ok=True)
        db = sqlite3.connect(os.path.join(folder, "opencode.db"), isolation_level=None, check_same_thread=False)
        db.execute("PRAGMA journal_mode=WAL")
        db.execute("CREATE TABLE IF NOT EXISTS session (id TEXT PRIMARY KEY, parent_id TEXT, directory TEXT NOT NULL,"
                   " title TEXT, time_created INTEGER NOT NULL)")
        db.execute("INSERT INTO session (id, parent_id, directory, title, time_created) VALUES (?, NULL, ?, ?, ?)",
                   (self.conv_id, os.getcwd(), "fake", int(time.time() * 1000)))
        self.opencode_db = db  # open while the agent runs

    # ----- Claude Code hooks -----------------------------------------------
    def hook(self, event, word, body):
        """POSTs one hook; returns the decoded JSON reply or None."""
        if self.persona != "claude-code":
            return None
        url, headers, timeout = None, {}, 5
        if self.settings:
            try:
                h = self.settings["hooks"][event][0]["hooks"][0]
                url = h["url"]
                timeout = min(int(h.get("timeout", 5)), 5)
                for k, v in h.get("headers", {}).items():
                    for name in h.get("allowedEnvVars", []):
                        v = v.replace("$" + name, os.environ.get(name, ""))
                    headers[k] = v
            except (KeyError, IndexError, TypeError, ValueError):
                url = None
        if url is None:
            host = os.environ.get("TELLVANE_HOST_URL", "").rstrip("/")
            sid = os.environ.get("TELLVANE_SESSION_ID", "")
            if not host or not sid:
                return None
            url = host + "/hooks/claude/" + word + "/" + sid
            headers["Authorization"] = "Bearer " + os.environ.get("TELLVANE_STOP_HOOK_TOKEN", "")
        payload = {"session_id": self.conv_id, "transcript_path": "", "cwd": os.getcwd(),
                   "hook_event_name": event}
        payload.update(body)
        req = urllib.request.Request(url, data=json.dumps(payload).encode(), method="POST")
        req.add_header("Content-Type", "application/json")
        for k, v in headers.items():
            req.add_header(k, v)
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                data = resp.read()
                return json.loads(data) if data.strip() else None
        except Exception:  # a daemon that does not answer is no reason to fail
            return None

    # ----- directives ------------------------------------------------------
    def run_directives(self, directives):
        """Runs directives; returns a dict of flags for the reply."""
        flags = {"silent": False, "no_stop_hook": False, "print_after_stop": 0.0, "replayed": False}
        for d in directives:
            parts = d[2:].strip().split(None, 1)
            if not parts:
                continue
            name, rest = parts[0], (parts[1] if len(parts) > 1 else "")
            if name == "sleep":
                out("\x1b[2m✻ Thinking…\x1b[0m\r\n")
                time.sleep(float(rest or "1"))
            elif name == "wait-file":
                args = rest.split()
                limit = time.monotonic() + (float(args[1]) if len(args) > 1 else 120.0)
                # Redraws its spinner line like a real agent, so the silence
                # that ends a turn never comes while it waits.
                started = time.monotonic()
                next_draw = started
                while args and not os.path.exists(args[0]) and time.monotonic() < limit:
                    if time.monotonic() >= next_draw:
                        out("\r\x1b[2m✻ Thinking… (%ds)\x1b[0m" % int(time.monotonic() - started))
                        next_draw += 0.5
                    time.sleep(0.05)
                out("\r\n")
            elif name == "flood":
                left = int(rest or "0")
                line = ("x" * 98) + "\r\n"
                while left > 0:
                    chunk = (line * 64)[:left]
                    out(chunk)
                    left -= len(chunk)
            elif name == "trickle":
                args = rest.split()
                secs = float(args[0]) if args else 1.0
                every = (float(args[1]) if len(args) > 1 else 200.0) / 1000.0
                end = time.monotonic() + secs
                n = 0
                while time.monotonic() < end:
                    n += 1
                    out("working… step %d\r\n" % n)
                    time.sleep(every)
            elif name == "ask":
                self.ask()
            elif name == "trust":
                if self.persona == "codex":
                    self.folder_trust()
                else:
                    self.ask(CLAUDE_TRUST_SCREEN % os.getcwd() if self.persona == "claude-code" else None)
            elif name == "bypass-warning":
                if self.persona == "claude-code":
                    self.bypass_warning()
            elif name == "offline":
                if self.persona == "claude-code":
                    out(CLAUDE_OFFLINE)
                    os._exit(1)
            elif name == "exit":
                code = int(rest or "0")
                out("fake agent exiting with code %d\r\n" % code)
                os._exit(code)
            elif name == "quit":
                os._exit(int(rest or "0"))
            elif name == "replay":
                with open(rest, "rb") as f:
                    out(f.read())
                flags["replayed"] = True
            elif name == "fail-login":
                line = CREDENTIAL_FAILURES[self.persona]
                if self.persona == "claude-code" and rest.strip() == "login":
                    line = CLAUDE_LOGIN_FAILURE
                out(line + "\r\n")
                os._exit(1)
            elif name == "signed-out":
                self.signed_out(rest.strip())
            elif name == "refuse-root":
                if self.persona == "claude-code" and "--dangerously-skip-permissions" in self.argv:
                    out(ROOT_REFUSAL + "\r\n")
                    os._exit(1)
            elif name == "say":
                out(decode_say(rest))
            elif name == "silent":
                flags["silent"] = True
            elif name == "no-stop-hook":
                flags["no_stop_hook"] = True
            elif name == "print-after-stop":
                flags["print_after_stop"] = float(rest or "1")
            elif name == "stubborn":
                self.stubborn = True
                for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                    signal.signal(s, signal.SIG_IGN)
            elif name == "spawn-child":
                subprocess.Popen(["sleep", rest or "60"])
            elif name == "echo-env":
                v = os.environ.get(rest)
                out(("%s=%s" % (rest, v) if v is not None else "%s unset" % rest) + "\r\n")
            elif name == "size":
                try:
                    cols, rows = os.get_terminal_size(sys.stdin.fileno())
                    out("terminal size %dx%d\r\n" % (cols, rows))
                except OSError:
                    out("terminal size unknown\r\n")
            elif name in ("report", "review"):
                self.coordinator_command(name, rest)
            elif name == "send":
                self.send_command(rest)
            else:
                out("unknown directive ::%s\r\n" % name)
        return flags

    def send_command(self, rest):
        """Runs `tellvane send SID TEXT` from inside this session."""
        words = rest.split(None, 1)
        if len(words) < 2:
            return
        cmd = ["tellvane", "send", words[0], words[1]]
        try:
            p = subprocess.run(cmd, capture_output=True, text=True, timeout=90)
            rc, so, se = p.returncode, p.stdout, p.stderr
        except (OSError, subprocess.TimeoutExpired) as e:
            rc, so, se = -1, "", str(e)
        record({"command": cmd[1:], "exit": rc, "out": so, "err": se})
        out("ran tellvane send: exit %d\r\n" % rc)

    def coordinator_command(self, action, rest):
        """Runs `tellvane coordinator report|review` as the prompt tells."""
        import re
        import shutil
        import tempfile
        text = self.prompt_text
        if action == "report":
            m = re.search(r"tellvane coordinator report (\S+)", text)
        else:
            m = re.search(r"tellvane coordinator review (\S+) --decision accept\|reject --attempt (\d+) "
                          r"--review-revision (\d+)", text)
        if not m:
            return
        words = rest.split(None, 1)
        attempt = None
        if action == "report":
            a = re.search(r"--attempt (\d+)", text)
            attempt = a.group(1) if a else None
        else:
            attempt = m.group(2)
        if words and words[0].startswith("@"):
            if words[0][1:] != (attempt or "0"):
                return
            words = words[1].split(None, 1) if len(words) > 1 else []
        if not words:
            return
        verb, arg = words[0], (words[1] if len(words) > 1 else "")
        folder = tempfile.mkdtemp(prefix="fakeagent-")

        def write(name, content):
            path = os.path.join(folder, name)
            with open(path, "w", encoding="utf-8") as f:
                f.write(content)
            return path

        cmd = ["tellvane", "coordinator", action, m.group(1)]
        if action == "report":
            cmd += ["--state", verb]
            if attempt:
                cmd += ["--attempt", attempt]
            if verb == "done":
                cmd += ["--result-file", write("result.txt", arg or "kết quả")]
                if "--evidence-file" in text:
                    cmd += ["--evidence-file", write("evidence.txt", "bằng chứng: " + (arg or "kết quả"))]
            elif arg:
                cmd += ["--note", arg]
        else:
            cmd += ["--decision", verb, "--attempt", m.group(2), "--review-revision", m.group(3),
                    "--note", arg or verb, "--evidence-file", write("evidence.txt", "kiểm tra: " + (arg or verb))]
        try:
            p = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
            rc, so, se = p.returncode, p.stdout, p.stderr
        except (OSError, subprocess.TimeoutExpired) as e:
            rc, so, se = -1, "", str(e)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        record({"command": cmd[1:], "exit": rc, "out": so, "err": se})
        out("ran tellvane coordinator %s: exit %d\r\n" % (action, rc))

    def ask(self, screen=None):
        with self.answer_cv:
            self.answers.clear()
            self.asking = True
        out("\r\n" + (screen or QUESTIONS[self.persona]) + "\r\n")
        with self.answer_cv:
            while not self.answers:
                self.answer_cv.wait()
            key = self.answers.pop(0)
            self.asking = False
        out("answered: %s\r\n" % key)

    def dialog(self, name, screen):
        """Shows a start-up dialog and waits for its answer key, which is
        recorded as {"dialog": name, "key": key}; the dialog is then wiped
        from the screen, as the real agents do."""
        with self.answer_cv:
            self.answers.clear()
            self.asking = True
        out(screen)
        with self.answer_cv:
            while not self.answers:
                self.answer_cv.wait()
            key = self.answers.pop(0)
            self.asking = False
        record({"dialog": name, "key": key})
        out("\x1b[2J\x1b[H")
        return key

    def folder_trust(self):
        """Codex's folder trust screen: Enter or 1 trusts the folder for good
        in Codex's config.toml ($CODEX_HOME, else ~/.codex), as Codex does;
        2 goes back (the agent ends)."""
        key = self.dialog("folder-trust", CODEX_TRUST_SCREEN)
        if key == "2":
            os._exit(0)
        home = os.environ.get("CODEX_HOME") or os.path.join(os.path.expanduser("~"), ".codex")
        os.makedirs(home, exist_ok=True)
        with open(os.path.join(home, "config.toml"), "a", encoding="utf-8") as f:
            f.write('[projects.%s]\ntrust_level = "trusted"\n' % json.dumps(os.getcwd()))
        out(BANNERS[self.persona])

    def bypass_warning(self):
        """Claude Code's Bypass Permissions warning: 2 accepts; Enter or 1
        (its default, "No, exit") ends the agent with code 1."""
        key = self.dialog("bypass-warning", CLAUDE_BYPASS_WARNING)
        if key != "2":
            os._exit(1)
        out(BANNERS[self.persona])

    def signed_out(self, path=""):
        with self.answer_cv:
            self.answers.clear()
            self.asking = True
        if path:
            with open(path, "rb") as f:
                out(f.read())
        else:
            out(SIGN_IN_SCREENS.get(self.persona, CREDENTIAL_FAILURES[self.persona] + "\r\n"))
        with self.answer_cv:
            while not self.answers:
                self.answer_cv.wait()
            key = self.answers.pop(0)
            self.asking = False
        record({"sign_in_key": key})
        if self.persona == "codex" and key in ("enter", "1"):
            out("Starting browser sign-in…\r\n")

    # ----- turns -----------------------------------------------------------
    def handle_prompt(self, text):
        self.turn += 1
        prompt_id = str(uuid.uuid4())
        reply = self.hook("UserPromptSubmit", "prompt", {"prompt_id": prompt_id, "prompt": text})
        # As Claude Code: the prompt goes as typed; the hook's
        # additionalContext (with its hookEventName) is given to the model
        # beside it. updatedInput counts for tool calls only.
        context = None
        if isinstance(reply, dict):
            specific = reply.get("hookSpecificOutput")
            if isinstance(specific, dict) and specific.get("hookEventName") == "UserPromptSubmit":
                added = specific.get("additionalContext")
                if isinstance(added, str) and added:
                    context = claude_context(added, self.conv_id)
        entry = {"prompt": text, "turn": self.turn, "sid": os.environ.get("TELLVANE_SESSION_ID", "")}
        if context is not None:
            entry["context"] = context
        record(entry)
        self.append_transcript({"type": "user", "message": {"role": "user", "content": text}})
        if self.persona == "codex" and text.strip().startswith("/"):
            # Codex 0.177 keeps a command it does not know in its input line
            # for the person to mend, the cursor at its start: what is typed
            # next goes in front of it (Ctrl-E, then Ctrl-U, empties it).
            cmd = text.strip().split()[0]
            self.input_tail = text
            out("\r\n\x1b[31mUnrecognized command '%s'. Type \"/\" for a list of supported commands.\x1b[0m\r\n"
                % cmd)
            self.prompt()
            return
        lines = text.replace("\r\n", "\n").replace("\r", "\n").split("\n")
        directives = list(self.scenario.get("every_turn", []))
        turns = self.scenario.get("turns", [])
        if self.turn - 1 < len(turns):
            directives += turns[self.turn - 1]
        directives += [l.strip() for l in lines if l.strip().startswith("::")]
        words = [l for l in lines if l.strip() and not l.strip().startswith("::")]
        out("\r\n\r\n" if self.box else "\r\n")
        self.mark("working")
        self.prompt_text = text
        flags = self.run_directives(directives)
        if not flags["silent"]:
            first = words[0].strip()[:80] if words else ""
            out("\x1b[32m●\x1b[0m fake reply: %s\r\n" % first)
        self.mark("done")
        # A replayed screen ends with the real agent's own input line, the
        # cursor in it: drawn again here, this one's would land inside it.
        if not flags["replayed"]:
            self.prompt()
        if not flags["no_stop_hook"]:
            self.hook("Stop", "stop", {"prompt_id": prompt_id, "stop_hook_active": False})
        if flags["print_after_stop"] > 0:
            self.print_after_stop(flags["print_after_stop"])

    def print_after_stop(self, secs):
        """Keeps the screen busy after the turn's Stop hook went out."""
        end = time.monotonic() + secs
        n = 0
        while time.monotonic() < end:
            n += 1
            out("still printing %d\r\n" % n)
            time.sleep(0.2)
        out("still printing: done\r\n")

    def submit(self, text):
        with self.events_cv:
            self.events.append(text)
            self.events_cv.notify()

    # ----- keyboard --------------------------------------------------------
    def interrupt(self):
        if self.stubborn:
            return
        now = time.monotonic()
        self.interrupts = [t for t in self.interrupts if now - t < 3.0] + [now]
        if len(self.interrupts) >= 2:
            out("\r\nbye\r\n")
            os._exit(0)
        self.input_buf = self.input_tail = ""
        out("\r\nPress Ctrl-C again to exit\r\n")

    def keyboard(self):
        """Reads the terminal in raw mode and turns bytes into events."""
        fd = sys.stdin.fileno()
        pending = b""
        in_paste = False
        paste = b""
        while True:
            try:
                data = os.read(fd, 65536)
            except OSError:
                os._exit(0)
            if not data:
                os._exit(0)
            pending += data
            while pending:
                if in_paste:
                    end = pending.find(b"\x1b[201~")
                    if end < 0:
                        keep = len(b"\x1b[201~") - 1
                        paste += pending[:-keep] if len(pending) > keep else b""
                        pending = pending[-keep:] if len(pending) > keep else pending
                        break
                    paste += pending[:end]
                    pending = pending[end + 6:]
                    in_paste = False
                    text = paste.decode("utf-8", "replace")
                    self.input_buf += text
                    if self.persona == "codex" and len(paste) >= 1000:
                        out("[Pasted Content %d chars]" % len(text))
                    elif self.box:
                        out(self.input_row())
                    else:
                        out(text.replace("\n", "\r\n"))
                    paste = b""
                    continue
                if pending.startswith(b"\x1b[200~"):
                    in_paste = True
                    pending = pending[6:]
                    continue
                if pending[:1] == b"\x1b":
                    if len(pending) < 6 and b"\x1b[200~".startswith(pending):
                        break  # wait for the rest of the marker
                    # Other escape sequences (arrows, focus) are ignored.
                    i = 1
                    if pending[1:2] == b"[":
                        i = 2
                        while i < len(pending) and not (0x40 <= pending[i] <= 0x7e):
                            i += 1
                        i += 1
                    pending = pending[i:]
                    continue
                ch, pending = pending[:1], pending[1:]
                self.key(ch)

    def key(self, ch):
        if ch == b"\x03":
            self.interrupt()
            return
        with self.answer_cv:
            if self.asking:
                if ch in (b"\r", b"1", b"2", b"y", b"Y", b"n", b"N"):
                    self.answers.append("enter" if ch == b"\r" else ch.decode())
                    self.answer_cv.notify()
                return
        if ch == b"\r":
            # A busy agent takes its Enter a moment later: until then the
            # prompt stands in its box.
            time.sleep(float(self.scenario.get("enter_seconds", 0)))
            text, self.input_buf, self.input_tail = self.input_buf + self.input_tail, "", ""
            self.submit(text)
        elif ch == b"\x05":  # Ctrl-E: to the end of the line
            self.input_buf, self.input_tail = self.input_buf + self.input_tail, ""
        elif ch == b"\x15":  # Ctrl-U: delete to the start of the line
            self.input_buf = ""
        elif ch == b"\x0b":  # Ctrl-K: delete to the end of the line
            self.input_tail = ""
        elif ch == b"\x7f":
            if self.input_buf:
                self.input_buf = self.input_buf[:-1]
                if not self.box:
                    out("\b \b")
        else:
            c = ch.decode("utf-8", "replace")
            self.input_buf += c
            if not self.box:
                out(c)
        if self.box:
            out(self.input_row())

    # ----- OpenCode control server ------------------------------------------
    def control_server(self):
        from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
        agent = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def reply(self, code, obj):
                body = json.dumps(obj).encode()
                self.send_response(code)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                if self.path == "/doc":
                    self.reply(200, {"openapi": "3.1.0", "info": {"title": "opencode (fake)"}})
                else:
                    self.reply(404, {"error": "not found"})

            def do_POST(self):
                n = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(n) if n else b""
                try:
                    body = json.loads(raw) if raw else {}
                except ValueError:
                    self.reply(400, {"error": "bad json"})
                    return
                if self.path == "/tui/append-prompt":
                    text = body.get("text", "") if isinstance(body, dict) else ""
                    agent.input_buf += text
                    out(text)
                elif self.path == "/tui/clear-prompt":
                    agent.input_buf = ""
                elif self.path == "/tui/submit-prompt":
                    text, agent.input_buf = agent.input_buf, ""
                    agent.submit(text)
                else:
                    self.reply(404, {"error": "not found"})
                    return
                self.reply(200, True)

        srv = ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        threading.Thread(target=srv.serve_forever, daemon=True).start()

    # ----- modes -----------------------------------------------------------
    def run_headless(self):
        last = self.argv[-1] if self.argv else "-"
        # The value of an option that takes one (Claude Code's
        # --setting-sources) is no prompt either.
        valued = len(self.argv) >= 2 and self.argv[-2] == "--setting-sources"
        flagish = last.startswith("-") or last in ("exec", "run", "yarrowgate") or valued
        text = sys.stdin.read() if (last == "-" or flagish) else last
        self.turn = 1
        lines = text.split("\n")
        directives = [l.strip() for l in lines if l.strip().startswith("::")]
        words = [l for l in lines if l.strip() and not l.strip().startswith("::")]
        record({"prompt": text, "turn": 1, "headless": True})
        flags = self.run_directives(directives)
        if not flags["silent"]:
            print("fake reply: %s" % (words[0].strip()[:80] if words else ""), flush=True)
        return 0

    def run_interactive(self):
        import termios
        import tty
        fd = sys.stdin.fileno()
        boot = self.scenario.get("boot_seconds")
        if boot:
            time.sleep(float(boot))
        draw = self.scenario.get("draw_seconds")
        if isinstance(draw, dict):
            draw = draw.get(self.persona)
        if draw:
            out(OPENCODE_QUERIES)
            time.sleep(float(draw))
        saved = termios.tcgetattr(fd)
        tty.setraw(fd)  # TCSAFLUSH: what was typed before is dropped
        try:
            return self.loop()
        finally:
            termios.tcsetattr(fd, termios.TCSADRAIN, saved)

    def loop(self):
        out(BANNERS[self.persona])
        if self.persona in ("codex", "opencode"):
            out("session id: %s\r\n" % self.conv_id)
        if self.persona == "codex":
            out(CODEX_LOADING_SCREEN)
            time.sleep(CODEX_LOADING_SECONDS)
            out("\x1b[2J\x1b[H")
        if self.persona == "claude-code":
            self.hook("SessionStart", "sessionstart",
                      {"source": "resume" if self.arg_after("--resume") else "startup"})
        threading.Thread(target=self.keyboard, daemon=True).start()
        if self.port:
            self.control_server()
        self.run_directives(self.scenario.get("startup", []))
        screen = self.scenario.get("prompt_screen")
        if isinstance(screen, dict):
            screen = screen.get(self.persona)
        if screen is not None:
            out(screen)
        else:
            if self.box and self.scenario.get("draft"):
                self.input_buf = self.scenario["draft"] + self.input_buf
            self.mark("idle")
            self.prompt()
        if self.seed:
            self.submit(self.seed)
        while True:
            with self.events_cv:
                while not self.events:
                    self.events_cv.wait()
                text = self.events.pop(0)
            self.handle_prompt(text)


def fanout_member(agent):
    """Claude Code's one-shot run with edits accepted: a fan-out member."""
    return (agent.persona == "claude-code" and "-p" in agent.argv
            and agent.arg_after("--permission-mode") == "acceptEdits")


def run_fanout_member(agent):
    """A fan-out member: the prompt comes on standard input and the member
    works in its worktree, whose folder name is its index. A directive for
    one member only is written "::member IDX DIRECTIVE"; the others apply to
    every member. Besides the prompt directives (::exit, ::sleep, ...):
      ::write NAME TEXT   write TEXT to NAME in the worktree (\\n a line
                          feed, \\0 a NUL byte)
      ::child SECS        start a `sleep SECS` child (its pid is recorded)
    Records {"fanout_member": IDX, "pid", "cwd", "prompt"} at the start."""
    text = sys.stdin.read()
    idx = os.path.basename(os.getcwd())
    record({"fanout_member": idx, "pid": os.getpid(), "cwd": os.getcwd(), "prompt": text})
    directives = []
    for line in text.split("\n"):
        d = line.strip()
        if d.startswith("::member "):
            parts = d.split(None, 2)
            if len(parts) == 3 and parts[1] == idx:
                directives.append(parts[2])
        elif d.startswith("::"):
            directives.append(d)
    for d in directives:
        name, _, rest = d[2:].partition(" ")
        if name == "write":
            fname, _, body = rest.partition(" ")
            with open(fname, "wb") as f:
                f.write(body.replace("\\n", "\n").replace("\\0", "\0").encode("utf-8"))
        elif name == "child":
            child = subprocess.Popen(["sleep", rest or "60"])
            record({"fanout_member": idx, "child": child.pid})
        else:
            agent.run_directives([d])
    print("fake member %s done" % idx, flush=True)
    return 0


def run_setup_events(argv):
    """OpenCode's `run --format json` as an assisted setup sees it."""
    def emit(obj):
        sys.stdout.write(json.dumps(obj, ensure_ascii=False) + "\n")
        sys.stdout.flush()

    path = os.environ.get("FAKEAGENT_SETUP")
    if not path:
        first = (argv[-1] if argv else "").split("\n")[0]
        emit({"type": "text", "part": {"type": "text", "text": "fake reply: %s" % first[:80]}})
        emit({"type": "step_finish", "part": {"reason": "stop"}})
        return 0
    with open(path, encoding="utf-8") as f:
        steps = json.load(f).get("steps", [])
    for step in steps:
        if "event" in step:
            emit(step["event"])
        elif "text" in step:
            emit({"type": "text", "part": {"type": "text", "text": step["text"]}})
        elif "sh" in step:
            subprocess.run(["/bin/sh", "-c", step["sh"]], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        elif "sleep" in step:
            time.sleep(float(step["sleep"]))
    return 0


def main():
    name = os.path.basename(sys.argv[0])
    if name.endswith(".py"):
        name = name[:-3]
    persona = os.environ.get("FAKEAGENT_PROFILE") or PERSONAS.get(name, "claude-code")
    argv = sys.argv[1:]
    if persona == "yarrowgate" and argv[:1] == ["yarrowgate"]:
        argv = argv[1:]
    if "--version" in argv:
        print("%s 1.0.0 (fake)" % persona)
        return 0
    if persona == "codex" and argv[:1] == ["logout"]:
        print("Successfully logged out")
        return 0
    agent = Agent(persona, argv)
    keys = ("TELLVANE_SESSION_ID", "TELLVANE_HOST_URL", "TELLVANE_STOP_HOOK_TOKEN", "TERM", "COLORTERM",
            "NO_COLOR", "OPENCODE_CONFIG_CONTENT", "CLAUDECODE", "TELLVANE_APP_INSTALL_HANDOFF")
    record({"argv": sys.argv, "persona": persona, "cwd": os.getcwd(),
            "env": {k: os.environ[k] for k in keys if k in os.environ}})
    if persona == "opencode" and argv[:1] == ["run"] and "--format" in argv:
        return run_setup_events(argv)
    err = agent.resolve_conversation()
    if err:
        print(err, flush=True)
        return 1
    if fanout_member(agent):
        return run_fanout_member(agent)
    if agent.headless() or not os.isatty(sys.stdin.fileno()):
        return agent.run_headless()
    agent.keep_conversation()
    return agent.run_interactive()


if __name__ == "__main__":
    sys.exit(main())
