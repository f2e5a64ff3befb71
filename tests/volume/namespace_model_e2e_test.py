"""Namespace model test: thousands of random mkdir, create, link, unlink, rmdir and symlink
operations on a case-sensitive and a case-insensitive volume (and one with a memory
file-system tree), run through velkdev's batch mode, with every result compared to a Python
model of the namespace, and the whole namespace (names, link counts, nchildren, the volume
counters, the next object id, primary links, "0x...-dead" purgatory entries) compared every
few hundred operations and after each remount (every read-write mount releases the
purgatory). velkverify -fdn must pass at the end."""
import os
import random
import subprocess
import sys
import tempfile

BUILD = os.environ["ORVANE_BUILD_DIR"]
VELKDEV = os.path.join(BUILD, "tests", "support", "velkdev", "velkdev")
VELKVERIFY = os.path.join(BUILD, "container-tools", "check", "velkverify")

ENOENT, EPERM, EEXIST, ENOTDIR, EISDIR, ENOTEMPTY = 2, 1, 17, 20, 21, 66
DIR, REG, LNK = 0o40755, 0o100644, 0o120755


class Model:
    def __init__(self, insensitive):
        self.fold = (lambda s: s.lower()) if insensitive else (lambda s: s)
        self.next_id = 16
        self.inodes = {}  # ino -> dict(mode, parent, name, count, links={sib: (parent, name)})
        self.entries = {}  # parent ino -> {folded name: (stored name, ino, sib)}
        self.counters = {"files": 0, "dirs": 0, "symlinks": 0}
        for ino, parent, name, mode in ((2, 1, "root", DIR), (3, 1, "private-dir", 0o40644)):
            self.inodes[ino] = dict(mode=mode, parent=parent, name=name, count=0, links={})
            self.entries.setdefault(parent, {})[name] = (name, ino, 0)
            self.entries[ino] = {}

    def resolve(self, parts):
        ino = 2
        for p in parts:
            if (self.inodes[ino]["mode"] & 0o170000) != 0o40000:
                return None, ENOTDIR
            e = self.entries[ino].get(self.fold(p))
            if e is None:
                return None, ENOENT
            ino = e[1]
        return ino, 0

    def parent(self, path):
        parts = [p for p in path.split("/") if p]
        ino, err = self.resolve(parts[:-1])
        return ino, parts[-1], err

    def create(self, path, mode):
        dir_ino, leaf, err = self.parent(path)
        if err:
            return err
        if (self.inodes[dir_ino]["mode"] & 0o170000) != 0o40000:
            return ENOTDIR
        if self.fold(leaf) in self.entries[dir_ino]:
            self.next_id += 1  # the inode number is taken before the name is looked up
            return EEXIST
        ino = self.next_id
        self.next_id += 1
        self.inodes[ino] = dict(mode=mode, parent=dir_ino, name=leaf,
                                count=0 if mode == DIR else 1, links={})
        self.entries[dir_ino][self.fold(leaf)] = (leaf, ino, 0)
        if mode == DIR:
            self.entries[ino] = {}
        self.inodes[dir_ino]["count"] += 1
        self.counters[{DIR: "dirs", REG: "files", LNK: "symlinks"}[mode]] += 1
        return 0

    def link(self, src, dst):
        ino, err = self.resolve([p for p in src.split("/") if p])
        if err:
            return err
        dir_ino, leaf, err = self.parent(dst)
        if err:
            return err
        if self.inodes[ino]["mode"] == DIR:
            return EPERM
        if (self.inodes[dir_ino]["mode"] & 0o170000) != 0o40000:
            return ENOTDIR
        if self.fold(leaf) in self.entries[dir_ino]:
            return EEXIST
        node = self.inodes[ino]
        pname, pino, psib = self.entries[node["parent"]][self.fold(node["name"])]
        if psib == 0:
            psib = self.next_id
            self.next_id += 1
            self.entries[node["parent"]][self.fold(node["name"])] = (pname, pino, psib)
            node["links"][psib] = (node["parent"], node["name"])
        sib = self.next_id
        self.next_id += 1
        self.entries[dir_ino][self.fold(leaf)] = (leaf, ino, sib)
        node["links"][sib] = (dir_ino, leaf)
        node["count"] += 1
        self.inodes[dir_ino]["count"] += 1
        return 0

    def remove(self, path, want_dir):
        dir_ino, leaf, err = self.parent(path)
        if err:
            return err
        e = self.entries[dir_ino].get(self.fold(leaf))
        if e is None:
            return ENOENT
        name, ino, sib = e
        node = self.inodes[ino]
        is_dir = node["mode"] == DIR
        if is_dir != want_dir:
            return ENOTDIR if want_dir else EISDIR
        if is_dir and node["count"]:
            return ENOTEMPTY
        del self.entries[dir_ino][self.fold(leaf)]
        if sib:
            del node["links"][sib]
        if not is_dir and node["count"] > 1 and dir_ino == node["parent"] and name == node["name"]:
            for s in sorted(node["links"]):
                lp, ln = node["links"][s]
                if (lp, ln) != (node["parent"], node["name"]):
                    node["parent"], node["name"] = lp, ln
                    break
        self.inodes[dir_ino]["count"] -= 1
        last = True
        if not is_dir:
            node["count"] -= 1
            last = node["count"] == 0
        if last:
            self.counters[{DIR: "dirs", REG: "files", LNK: "symlinks"}[node["mode"]]] -= 1
            dead = "0x%x-dead" % ino
            self.entries[3][dead] = (dead, ino, 0)
            self.inodes[3]["count"] += 1
        return 0

    def purge(self):
        """Every read-write mount releases what waits in the purgatory."""
        for _, ino, _ in self.entries[3].values():
            self.inodes.pop(ino, None)
            self.entries.pop(ino, None)
        self.entries[3] = {}
        self.inodes[3]["count"] = 0

    def snapshot(self):
        lines = {"V %d %d %d 0 %d" % (self.counters["files"], self.counters["dirs"],
                                      self.counters["symlinks"], self.next_id)}
        for ino, n in self.inodes.items():
            lines.add("I %d %d %o %d %s" % (ino, n["parent"], n["mode"], n["count"], n["name"]))
        for parent, ents in self.entries.items():
            for name, ino, _ in ents.values():
                lines.add("D %d %s %d" % (parent, name, ino))
        return lines


def random_ops(rng, model, count):
    """Yields (command, model result) pairs; the model is updated as it goes."""
    letters = "aAbBc"
    paths = ["/"]
    for _ in range(count):
        dirs = [p for p in paths if p == "/" or model.resolve([x for x in p.split("/") if x])[0]
                and model.inodes[model.resolve([x for x in p.split("/") if x])[0]]["mode"] == DIR]
        base = rng.choice(dirs or ["/"])
        name = "".join(rng.choice(letters) for _ in range(rng.randint(1, 2)))
        new = (base.rstrip("/") + "/" + name)
        existing = rng.choice(paths[1:]) if len(paths) > 1 else new
        r = rng.random()
        if r < 0.22:
            cmd, res = "mkdir %s" % new, model.create(new, DIR)
        elif r < 0.45:
            cmd, res = "touch %s" % new, model.create(new, REG)
        elif r < 0.55:
            cmd, res = "symlink /t%d %s" % (rng.randint(0, 99), new), model.create(new, LNK)
        elif r < 0.68:
            cmd, res = "ln %s %s" % (existing, new), model.link(existing, new)
        elif r < 0.86:
            cmd, res = "rm %s" % existing, model.remove(existing, False)
        else:
            cmd, res = "rmdir %s" % existing, model.remove(existing, True)
        if res == 0 and not cmd.startswith(("rm ", "rmdir ")):
            paths.append(new)
        yield cmd, res


def run_batch(img, lines):
    r = subprocess.run([VELKDEV, img, "batch"], input="\n".join(lines) + "\n", text=True,
                       capture_output=True, timeout=600)
    return r


def parse_model(out_lines):
    return {l.strip() for l in out_lines if l[:2] in ("V ", "I ", "D ")}


def exercise(kind, opts, ops, seed, every):
    rng = random.Random(seed)
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "var", "log"))
        img = os.path.join(root, "v.img")
        r = subprocess.run([VELKDEV, "newfs", img, "96m", opts], capture_output=True, text=True)
        assert r.returncode == 0, r.stdout + r.stderr
        model = Model("case=insensitive" in opts)
        gen = random_ops(rng, model, ops)
        done = 0
        while done < ops:
            batch, expect = [], []
            snap = None
            model.purge()  # the batch's mount
            for cmd, res in gen:
                batch.append(cmd)
                expect.append(res)
                done += 1
                if done % every == 0 or done == ops:
                    break
            snap = model.snapshot()
            n_cmds = len(batch)
            batch.append("model")
            snap2 = None
            if (done // every) % 3 == 0:
                batch += ["remount", "model"]
                model.purge()
                snap2 = model.snapshot()
            r = run_batch(img, batch)
            assert r.returncode == 0, (kind, r.stderr[-2000:])
            out = r.stdout.splitlines()
            results = [l for l in out if l.startswith(("ok", "err"))]
            for cmd, want, got in zip(batch, expect, results):
                want_text = "ok" if want == 0 else "err %d" % want
                assert got == want_text, (kind, cmd, got, want_text)
            assert len(results) == len(batch), (kind, len(results), len(batch))
            # Every "model" listing (before and after a remount) equals the model.
            listings, seen = {}, 0
            for l in out:
                if l.startswith(("ok", "err")):
                    seen += 1
                else:
                    listings.setdefault(seen, []).append(l)
            for at, want in ((n_cmds, snap), (n_cmds + 2, snap2)):
                if want is None:
                    continue
                got = parse_model(listings.get(at, []))
                missing, extra = want - got, got - want
                assert not missing and not extra, (kind, done, sorted(missing)[:10],
                                                   sorted(extra)[:10])
        env = dict(os.environ, ORVANE_ROOT=root)
        r = subprocess.run([VELKVERIFY, "-fdn", "/v.img"], env=env, capture_output=True, text=True)
        assert r.returncode == 0, (kind, r.stdout + r.stderr)
        print("%s: %d operations, %d objects, model agrees, velkverify passes" %
              (kind, ops, model.next_id - 16))


def main():
    ops = int(os.environ.get("VELK_MODEL_OPS", "3000"))
    exercise("case-sensitive", "-", ops, 1, 250)
    exercise("case-insensitive", "case=insensitive", ops, 2, 250)
    exercise("mtree", "fstree=mtree,case=insensitive", ops // 3, 3, 250)
    return 0


if __name__ == "__main__":
    sys.exit(main())
