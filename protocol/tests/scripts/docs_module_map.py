#!/usr/bin/env python3
"""docs/architecture.md and the README's layout against the source tree.

  docs_module_map.py SOURCE_DIR

The module map (the first code block under "## Module map") has one entry per folder: a line that
starts with the folder, then lines indented under it. Checked:
  - every source folder under protocol/src (each program folder under bin/ on its own) has an
    entry, and every header (.h) there is named in its folder's entry;
  - every file or folder an entry names exists (beside the entry's folder, or from the top);
  - the arrows ("Arrows point one way: `a` → `b`, `c` → ..."): a folder includes only its own
    headers and those of folders to the right of its own; no program folder under bin/ includes
    another's;
  - every other path the page names in backticks exists;
  - the README's layout (the code block under "## Layout") has a line for every source folder, and
    every folder it starts a line with exists.
Prints each fault and exits 1 if there is any.
"""
import os
import re
import sys

FILE_NAME = re.compile(r"[A-Za-z0-9_.+/-]*[A-Za-z0-9_-]\.(?:h|cpp|c|cmake|js|jsx|mjs|sh|py|in|md|txt|json|desktop|xml)\b")
PATH_TOKEN = re.compile(r"(?<![\w/.-])(?:[A-Za-z0-9_.-]+/)+(?:[A-Za-z0-9_.-]+)?")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SKIPPED_DIRS = {".git", "node_modules", "build", "__pycache__"}


def module_map_block(text):
    section = text.split("\n## Module map", 1)
    if len(section) < 2:
        return None
    block = re.search(r"```\n(.*?)```", section[1], re.DOTALL)
    return block.group(1) if block else None


def map_entries(block):
    """[(folder, text)] in the map's order; a folder is written from the top of the tree."""
    entries = []
    for line in block.splitlines():
        if not line.strip():
            continue
        if line[0].isspace():
            if not entries:
                continue
            entries[-1][1].append(line.strip())
        else:
            folder, _, rest = line.partition(" ")
            entries.append((folder.rstrip("/"), [rest.strip()]))
    return [(folder, " ".join(parts)) for folder, parts in entries]


def source_folders(src):
    """Folders under protocol/src that hold sources, as 'common', 'bin/cmdgate', ..."""
    folders = []
    for root, dirs, files in os.walk(src):
        dirs.sort()
        if any(f.endswith((".h", ".cpp", ".c")) for f in files):
            folders.append(os.path.relpath(root, src))
    return folders


def named_paths(text):
    names = set(FILE_NAME.findall(text))
    names.update(m.group(0) for m in PATH_TOKEN.finditer(text))
    return sorted(n for n in names if n not in (".", ".."))


def check_map(source_dir, text, faults):
    block = module_map_block(text)
    if block is None:
        faults.append("docs/architecture.md: no code block under '## Module map'")
        return
    entries = map_entries(block)
    by_folder = {folder: entry for folder, entry in entries}
    src = os.path.join(source_dir, "protocol", "src")
    for folder in source_folders(src):
        key = "protocol/src/" + folder
        if key not in by_folder:
            faults.append(f"module map: no entry for {key}")
            continue
        entry_names = {os.path.basename(n) for n in named_paths(by_folder[key])}
        for name in sorted(os.listdir(os.path.join(src, folder))):
            if name.endswith(".h") and name not in entry_names:
                faults.append(f"module map: {key}/{name} is not named in {key}'s entry")
    for folder, entry in entries:
        base = os.path.join(source_dir, folder)
        if not os.path.isdir(base):
            faults.append(f"module map: the folder {folder} does not exist")
            continue
        for name in named_paths(entry):
            if not any(os.path.exists(os.path.join(b, name)) for b in (base, source_dir)):
                faults.append(f"module map: {folder}'s entry names {name}, which does not exist")


def arrow_layers(text):
    """The folders of the arrow line, left to right: [['bin/*'], ['request'], ...]."""
    line = re.search(r"Arrows point one way:(.*?);", text, re.DOTALL)
    if not line:
        return None
    return [re.findall(r"`([^`]+)`", part) for part in line.group(1).split("→")]


def check_arrows(source_dir, text, faults):
    layers = arrow_layers(text)
    if not layers or not all(layers):
        faults.append("docs/architecture.md: no line 'Arrows point one way: `a` → `b` ...;'")
        return
    src = os.path.join(source_dir, "protocol", "src")
    folders = source_folders(src)

    def layer_of(folder):
        for i, names in enumerate(layers):
            for name in names:
                if name == folder or (name.endswith("/*") and folder.startswith(name[:-1])):
                    return i
        return None

    for folder in folders:
        if layer_of(folder) is None:
            faults.append(f"arrows: protocol/src/{folder} is in no layer of the arrow line")
    for folder in folders:
        own = layer_of(folder)
        if own is None:
            continue
        directory = os.path.join(src, folder)
        for name in sorted(os.listdir(directory)):
            path = os.path.join(directory, name)
            if not os.path.isfile(path) or not name.endswith((".h", ".cpp", ".c")):
                continue
            with open(path, encoding="utf-8") as f:
                includes = INCLUDE.findall(f.read())
            for included in includes:
                target = os.path.dirname(included)
                if target.startswith("bin/"):
                    target = "/".join(included.split("/")[:2])
                if target == folder or target not in folders:
                    continue  # its own folder, or not one of ours (generated, system)
                theirs = layer_of(target)
                if theirs is None or theirs <= own:
                    faults.append(f"arrows: protocol/src/{folder}/{name} includes \"{included}\"")


def tree_names(source_dir):
    names = set()
    for root, dirs, files in os.walk(source_dir):
        dirs[:] = [d for d in dirs if d not in SKIPPED_DIRS and not d.startswith("build-")]
        names.update(files)
    return names


def check_other_paths(source_dir, text, faults):
    """Paths in backticks anywhere on the page (under protocol/src/ unless they say otherwise)."""
    known = None
    for quoted in sorted(set(re.findall(r"`([^`\n]+)`", text))):
        if " " in quoted or "<" in quoted or "*" in quoted or quoted.startswith(("~", "build/", "http")):
            continue  # commands, patterns, the user's files, build output
        if quoted == "vok/config.h":
            continue  # generated from protocol/config.h.in
        if "/" in quoted:
            bases = (os.path.join(source_dir, "protocol", "src"), source_dir)
            if not any(os.path.exists(os.path.join(b, quoted)) for b in bases):
                faults.append(f"docs/architecture.md names `{quoted}`, which does not exist")
        elif FILE_NAME.fullmatch(quoted):
            known = known if known is not None else tree_names(source_dir)
            if quoted not in known:
                faults.append(f"docs/architecture.md names `{quoted}`, which is no file of the tree")


def check_readme_layout(source_dir, faults):
    with open(os.path.join(source_dir, "README.md"), encoding="utf-8") as f:
        text = f.read()
    section = text.split("\n## Layout", 1)
    block = re.search(r"```\n(.*?)```", section[1], re.DOTALL) if len(section) == 2 else None
    if block is None:
        faults.append("README.md: no code block under '## Layout'")
        return
    entries = [folder for folder, _ in map_entries(block.group(1))]
    for folder in source_folders(os.path.join(source_dir, "protocol", "src")):
        if "protocol/src/" + folder not in entries:
            faults.append(f"README.md's layout: no line for protocol/src/{folder}")
    for folder in entries:
        if not os.path.exists(os.path.join(source_dir, folder)):
            faults.append(f"README.md's layout names {folder}, which does not exist")


def main():
    source_dir = sys.argv[1]
    with open(os.path.join(source_dir, "docs", "architecture.md"), encoding="utf-8") as f:
        text = f.read()
    faults = []
    check_map(source_dir, text, faults)
    check_arrows(source_dir, text, faults)
    check_other_paths(source_dir, text, faults)
    check_readme_layout(source_dir, faults)
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print("docs/architecture.md (the module map, the arrows, every named path) and README.md's layout agree with the tree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
