#!/usr/bin/env python3
"""Runs the examples of the man pages and the README against the built programs.

  docs_examples.py man --man-dir DIR [world options]
  docs_examples.py markdown FILE... [--bin-list FILE [--optional PROGRAM]...] [world options]

Examples:
  man pages   every `.Bd -literal` block in a section whose name holds EXAMPLE (mdoc escapes
              undone: \\e, \\(dq, \\-, ...)
  markdown    every ```sh block
A block whose lines begin with "$ " is a session: the commands (continued by a trailing "\\" or a
line that begins with "> ") run in one shell and their output, standard output and error
together, must be the lines in between; "..." in a line stands for any text, a line "..." for
any number of lines. Any other block is a script that must end with status 0 (sh -e).

In markdown, each line that begins with "Made by " (the command under a table of figures) must
name programs that exist, and --bin-list checks a page's "programs land in `build/bin/` (...)"
against the build.

A block that cannot run here is marked on the line before it, with the reason:
  man pages   .\\" not run here: REASON          markdown   <!-- not run here: REASON -->

Each block runs in a world of its own, in a temporary folder:
  HOME          .vok/user_private.pem and user_public.pem (a user's RSA-1024 pair), and
                .norvak-pass, the passphrase of the maker key below (each prompt on the terminal
                is answered with it)
  working dir   user_public.pem (the same) and alice.body (its 216-character body), a maker key
                pair maker_private.pem (under that passphrase) and pub.key, operation.yml (fixes
                "dns" and "sound"); for markdown, links to the top of the source tree as well, so
                that `cmake -S .` works as in a checkout
  data folder   the test builds' (cmdgate-e2e reads pub.key and operation.yml there): the same
  PATH          cmdgate, cmdgate-notify (the test builds) and cmdmint from the build, the
                stand-ins for konsole, pkexec and the package tools, then /usr/bin and /bin;
                not keydesk, which needs a display and a network namespace of its own (mark
                its examples); no display and no session bus
Prints each block's outcome and exits 1 if any block failed.
"""
import argparse
import fcntl
import glob
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import termios
import time

PASSPHRASE = "doc example passphrase"
TIMEOUT = 240
MDOC_ESCAPES = [
    ("\\e", "\\"), ("\\(dq", '"'), ("\\(aq", "'"), ("\\(ga", "`"), ("\\(ti", "~"), ("\\(ha", "^"),
    ("\\(lq", '"'), ("\\(rq", '"'), ("\\-", "-"), ("\\&", ""), ("\\ ", " "),
]
OPERATION_YML = "issues:\n  dns: printf 'dns fixed\\n'\n  sound: printf 'sound fixed\\n'\n"


class Block:
    def __init__(self, source, line, text, skip_reason=None):
        self.source, self.line, self.text, self.skip_reason = source, line, text, skip_reason


def unescape_mdoc(line):
    line = re.sub(r"\\\[u([0-9A-Fa-f]{4,6})\]", lambda m: chr(int(m.group(1), 16)), line)
    out, i = [], 0
    while i < len(line):
        for escape, plain in MDOC_ESCAPES:
            if line.startswith(escape, i):
                out.append(plain)
                i += len(escape)
                break
        else:
            out.append(line[i])
            i += 1
    return "".join(out)


def skip_marker(line, pattern):
    m = re.fullmatch(pattern, line.strip())
    if m is None:
        return None
    return m.group(1).strip()


def man_blocks(path):
    blocks, section, marker = [], "", None
    lines = open(path, encoding="utf-8").read().splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith(".Sh "):
            section = line[4:].strip().strip('"')
        if line.startswith(".Bd") and "-literal" in line.split() and "EXAMPLE" in section.upper():
            start, body = i + 1, []
            i += 1
            while i < len(lines) and not lines[i].startswith(".Ed"):
                raw = lines[i]
                if raw.startswith('.\\"'):
                    pass  # a comment
                elif raw.startswith(".") or raw.startswith("'"):
                    raise SystemExit(f"{path}:{i + 1}: a request inside an example: {raw}")
                else:
                    body.append(unescape_mdoc(raw))
                i += 1
            blocks.append(Block(path, start, "\n".join(body) + "\n", marker))
        marker = skip_marker(line, r'\.\\"\s*not run here:(.*)') if line.startswith('.\\"') else None
        if marker == "":
            raise SystemExit(f"{path}:{i + 1}: a 'not run here' mark needs its reason")
        i += 1
    return blocks


def markdown_blocks(path):
    blocks, marker = [], None
    lines = open(path, encoding="utf-8").read().splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        fence = re.match(r"^(\s*)```(\S*)\s*$", line)
        if fence:
            lang, start, body = fence.group(2), i + 1, []
            i += 1
            while i < len(lines) and not re.match(r"^\s*```\s*$", lines[i]):
                body.append(lines[i])
                i += 1
            if lang in ("sh", "bash", "shell", "console"):
                blocks.append(Block(path, start, "\n".join(body) + "\n", marker))
            marker = None
            i += 1
            continue
        if line.strip():
            marker = skip_marker(line, r"<!--\s*not run here:(.*?)-->")
            if marker == "":
                raise SystemExit(f"{path}:{i + 1}: a 'not run here' mark needs its reason")
        i += 1
    return blocks


def session(text):
    """(commands as one script, expected output) for a "$ " block, or None for a script."""
    lines = text.splitlines()
    if not any(line.startswith("$ ") for line in lines):
        return None
    commands, expected, continued = [], [], False
    for line in lines:
        if continued or line.startswith("> ") and commands:
            commands.append(line[2:] if line.startswith("> ") else line)
        elif line.startswith("$ "):
            commands.append(line[2:])
        else:
            expected.append(line)
            continued = False
            continue
        continued = line.endswith("\\")
    return "\n".join(commands) + "\n", expected


def output_matches(expected, actual):
    pattern = []
    for line in expected:
        if line.strip() == "...":
            pattern.append(r"(?:[^\n]*\n)*?")
        else:
            pattern.append(".*?".join(re.escape(part) for part in line.split("...")) + r"\n")
    return re.fullmatch("".join(pattern), actual, re.DOTALL) is not None


def run(command, env, cwd, **kw):
    return subprocess.run(command, env=env, cwd=cwd, check=True, capture_output=True, text=True, **kw)


class World:
    def __init__(self, args, with_tree):
        self.root = tempfile.mkdtemp(prefix="vok-doc-example-")
        self.home = os.path.join(self.root, "home")
        self.work = os.path.join(self.root, "work")
        self.bin = os.path.join(self.root, "bin")
        for d in (self.home, self.work, self.bin, os.path.join(self.root, "tmp")):
            os.makedirs(d)
        programs = {"cmdgate": args.cmdgate, "cmdgate-notify": args.cmdgate_notify,
                    "cmdmint": os.path.join(args.bin_dir, "cmdmint")}
        for name, target in programs.items():
            if target and os.path.exists(target):
                os.symlink(target, os.path.join(self.bin, name))
        self.env = {
            "HOME": self.home,
            "PATH": ":".join([self.bin, args.standins, "/usr/bin", "/bin"]),
            "TMPDIR": os.path.join(self.root, "tmp"),
            "LANG": "C.UTF-8",
            "USER": os.environ.get("USER", "root"),
            "VOK_STANDIN_LOG": os.path.join(self.root, "standins.log"),
            # No session bus: the handler runs without notifications, as the man page says.
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(self.root, "no-bus"),
        }
        self.make_files(args)
        if with_tree:
            for name in os.listdir(args.source):
                if name not in (".git",) and not name.startswith("build") and not os.path.exists(os.path.join(self.work, name)):
                    os.symlink(os.path.join(args.source, name), os.path.join(self.work, name))

    def make_files(self, args):
        vok = os.path.join(self.home, ".vok")
        os.makedirs(vok, mode=0o700)
        private = os.path.join(vok, "user_private.pem")
        public = os.path.join(vok, "user_public.pem")
        run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", private],
            self.env, self.work)
        os.chmod(private, 0o600)
        run(["openssl", "pkey", "-in", private, "-pubout", "-out", public], self.env, self.work)
        shutil.copy(public, os.path.join(self.work, "user_public.pem"))
        body = "".join(line for line in open(public).read().splitlines() if not line.startswith("-----"))
        with open(os.path.join(self.work, "alice.body"), "w") as f:
            f.write(body + "\n")
        with open(os.path.join(self.home, ".norvak-pass"), "w") as f:
            f.write(PASSPHRASE + "\n")
        maker = os.path.join(self.root, "maker")
        run([os.path.join(self.bin, "cmdmint"), "maker-key", "--passphrase-file",
             os.path.join(self.home, ".norvak-pass"), maker], self.env, self.work)
        for name in ("maker_private.pem", "pub.key"):
            shutil.copy(os.path.join(maker, name), os.path.join(self.work, name))
        with open(os.path.join(self.work, "operation.yml"), "w") as f:
            f.write(OPERATION_YML)
        os.makedirs(args.data_dir, exist_ok=True)
        shutil.copy(os.path.join(maker, "pub.key"), os.path.join(args.data_dir, "pub.key"))
        shutil.copy(os.path.join(self.work, "operation.yml"), os.path.join(args.data_dir, "operation.yml"))

    def run_script(self, script, check_status):
        """(status, output): the script in sh, the terminal's prompts answered with the passphrase."""
        master, slave = os.openpty()

        def controlling_terminal():
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        command = ["sh", "-e", "-c", script] if check_status else ["sh", "-c", script]
        process = subprocess.Popen(command, env=self.env, cwd=self.work, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True,
                                   preexec_fn=controlling_terminal, pass_fds=(slave,))
        os.close(slave)
        output, prompt, deadline = b"", b"", time.monotonic() + TIMEOUT
        streams = [process.stdout.fileno(), master]
        while process.stdout.fileno() in streams:
            if time.monotonic() > deadline:
                process.kill()
                process.wait()
                os.close(master)
                return None, output.decode(errors="replace") + f"\n(still running after {TIMEOUT} s)\n"
            ready, _, _ = select.select(streams, [], [], 1)
            for fd in ready:
                try:
                    data = os.read(fd, 65536)
                except OSError:
                    data = b""
                if not data:
                    streams.remove(fd)
                elif fd == master:
                    prompt = (prompt + data).rsplit(b"\n", 1)[-1]
                    if prompt.endswith(b": "):
                        os.write(master, PASSPHRASE.encode() + b"\n")
                        prompt = b""
                else:
                    output += data
        status = process.wait()
        os.close(master)
        return status, output.decode(errors="replace")

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


def run_block(block, args, with_tree):
    where = f"{os.path.relpath(block.source, args.source)}:{block.line}"
    if block.skip_reason:
        print(f"{where}: not run here ({block.skip_reason})")
        return True
    world = World(args, with_tree)
    try:
        parsed = session(block.text)
        if parsed is None:
            status, output = world.run_script(block.text, True)
            ok = status == 0
            why = f"status {status}"
        else:
            script, expected = parsed
            status, output = world.run_script(script, False)
            ok = status is not None and output_matches(expected, output)
            why = "output differs; expected:\n" + "\n".join(expected)
        if ok:
            print(f"{where}: ran")
            return True
        print(f"{where}: FAILED ({why})\n--- the example:\n{block.text}--- its output:\n{output}---")
        return False
    finally:
        world.remove()


def check_bin_list(path, bin_dir, optional):
    """The README's list of what lands in build/bin/ against the build's build/bin."""
    text = open(path, encoding="utf-8").read()
    m = re.search(r"programs land in `build/bin/` \(([^)]*)\)", text)
    if not m:
        print(f"{path}: no line 'programs land in `build/bin/` (...)'")
        return False
    named = set(re.findall(r"`([^`]+)`", m.group(1)))
    present = {n for n in os.listdir(bin_dir) if os.access(os.path.join(bin_dir, n), os.X_OK)
               and os.path.isfile(os.path.join(bin_dir, n))}
    faults = [f"{path}: build/bin/{n} is not in the README's list" for n in sorted(present - named)]
    faults += [f"{path}: the README lists {n}, which the build does not make" for n in sorted(named - present - optional)]
    for fault in faults:
        print(fault)
    if not faults:
        print(f"{path}: build/bin/ holds the programs the README lists")
    return not faults


def check_made_by(path, source, build):
    """Each "Made by" line under a table of figures names programs that exist: paths in the
    source tree, or in a build folder (build/ or build-NAME/, looked up in this build)."""
    faults, lines = [], 0
    for number, line in enumerate(open(path, encoding="utf-8").read().splitlines(), 1):
        if not line.startswith("Made by "):
            continue
        lines += 1
        for quoted in re.findall(r"`([^`]+)`", line):
            for token in re.findall(r"(?<![\w/.-])[\w.-]+(?:/[\w.-]+)+", quoted):
                first, _, rest = token.partition("/")
                if first == "build" or first.startswith("build-"):
                    candidates = [os.path.join(build, rest)]
                    if not os.path.isdir(os.path.dirname(candidates[0])):
                        print(f"{path}:{number}: {token} not checked: this build makes no {os.path.dirname(rest)}/")
                        continue
                else:
                    candidates = [os.path.join(source, token), os.path.join(source, "protocol", "src", token)]
                if not any(os.path.exists(c) for c in candidates):
                    faults.append(f"{path}:{number}: the figures' command names {token}, which does not exist")
    for fault in faults:
        print(fault)
    if not faults and lines:
        print(f"{path}: the {lines} 'Made by' lines name programs that exist")
    return not faults


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=("man", "markdown"))
    parser.add_argument("files", nargs="*")
    parser.add_argument("--man-dir")
    parser.add_argument("--source", required=True)
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("--cmdgate", required=True)
    parser.add_argument("--cmdgate-notify", required=True)
    parser.add_argument("--data-dir", required=True)
    parser.add_argument("--standins", required=True)
    parser.add_argument("--bin-list", help="a page whose list of build/bin/ is checked")
    parser.add_argument("--optional", action="append", default=[], help="a program this build leaves out")
    args = parser.parse_args()

    files = args.files
    if args.mode == "man":
        files = sorted(glob.glob(os.path.join(args.man_dir, "*.1")))
    ok = True
    for path in files:
        blocks = man_blocks(path) if args.mode == "man" else markdown_blocks(path)
        if not blocks:
            print(f"{os.path.relpath(path, args.source)}: no examples")
        for block in blocks:
            ok = run_block(block, args, args.mode == "markdown") and ok
        if args.mode == "markdown":
            ok = check_made_by(path, args.source, os.path.dirname(os.path.abspath(args.bin_dir))) and ok
    if args.bin_list:
        ok = check_bin_list(args.bin_list, args.bin_dir, set(args.optional)) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
