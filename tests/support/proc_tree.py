"""The processes under a program, read from /proc: the programs under test start helper
processes (WebKit's web and network processes) whose memory and state the tests look at."""
import os


def process_tree(root):
    """(pid, command name) of every descendant of root."""
    children = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
            comm = stat[stat.index("(") + 1:stat.rindex(")")]
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        except (OSError, ValueError):
            continue
        children.setdefault(ppid, []).append((int(pid), comm))
    found, todo = [], [root]
    while todo:
        for pid, comm in children.get(todo.pop(), []):
            found.append((pid, comm))
            todo.append(pid)
    return found


def descendants(root):
    """root and the pids of all its descendants, parents before children."""
    return [root] + [pid for pid, _ in process_tree(root)]
