#!/usr/bin/env python3
"""Stands in for the privileged wp-cli runner in tests.

Called as: wp_standin.py <site URL> <acting login or -> <wp-cli arguments...>

It keeps a small multisite network in state.json next to this script (the
tests copy it into a directory of their own): network users with their site
roles and e-mails, sub-sites with blog ids and archived flags, options,
posts, plugin lists and application passwords. It answers the commands the
gateway issues the way wp-cli documents them (--porcelain ids, --field=,
--format=json lists, "Error: ..." on standard error with exit status 1) and
appends every argument vector it receives to calls.jsonl.

control.json (optional, next to the script) steers it:
  {"network": "wp.test",                 main site domain (default wp.test)
   "fail": {"<args prefix>": "message"},  exit 1 with "Error: message"
   "hang": "<args prefix>",               start a child, write its pid to
                                          hang.pid, and sleep
   "flood": {"<args prefix>": bytes}}     write that many bytes to stdout
The prefix is matched against the wp-cli arguments joined by single blanks.
"""
import fcntl
import json
import os
import re
import secrets
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
STATE = os.path.join(HERE, "state.json")
CALLS = os.path.join(HERE, "calls.jsonl")
CONTROL = os.path.join(HERE, "control.json")


class Fail(Exception):
    pass


def load_json(path, default):
    try:
        with open(path) as f:
            return json.load(f)
    except FileNotFoundError:
        return default


def new_state(network):
    return {
        "network": network,
        "next_user": 2,
        "next_blog": 2,
        "next_post": 10,
        "users": {"admin": {"ID": 1, "user_email": "admin@" + network, "display_name": "admin",
                            "user_pass": "", "roles": {"1": "administrator"}}},
        "super_admins": ["admin"],
        "sites": {"1": {"url": "https://" + network, "archived": False, "options": {},
                        "posts": [], "plugins": []}},
        "app_passwords": [],
    }


def flags_of(args):
    """Splits wp-cli arguments into positional ones and a flag dictionary."""
    pos, flags = [], {}
    for a in args:
        if a.startswith("--"):
            name, eq, value = a[2:].partition("=")
            flags[name] = value if eq else True
        else:
            pos.append(a)
    return pos, flags


def blog_of(state, url):
    for blog_id, site in state["sites"].items():
        if site["url"] == url:
            return blog_id, site
    raise Fail("Site '%s' not found. Verify DOMAIN_CURRENT_SITE matches an existing site or use "
               "`--url=<url>` to override." % url)


NUMERIC = re.compile(r"[ \t\n\r\v\f]*[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?[ \t\n\r\v\f]*")


def find_user(state, ident):
    """wp-cli's user fetcher: numeric text (PHP's is_numeric) is an id, cast
    as PHP casts it ("1e00" is 1); an address is looked up by e-mail, then by
    login; anything else by login."""
    if NUMERIC.fullmatch(ident):
        wanted = int(float(ident))
        match = [(l, u) for l, u in state["users"].items() if u["ID"] == wanted]
    else:
        match = []
        if "@" in ident:
            match = [(l, u) for l, u in state["users"].items() if u["user_email"] == ident]
        if not match:
            match = [(l, u) for l, u in state["users"].items() if l == ident.strip()]
    if not match:
        raise Fail("Invalid user ID, email or login: '%s'" % ident)
    return match[0]


def user_record(login, u):
    """The fields of a WP_User as wp-cli's formatter reads them."""
    return {"ID": u["ID"], "user_login": login, "user_email": u["user_email"],
            "display_name": u["display_name"], "user_pass": u["user_pass"],
            "user_activation_key": u.get("user_activation_key", ""),
            "user_registered": "2024-01-01 00:00:00"}


def new_post(state, site, flags):
    post_id = state["next_post"]
    state["next_post"] += 1
    site["posts"].append({"ID": post_id, "post_type": flags.get("post_type", "post"),
                          "post_name": flags.get("post_name", ""),
                          "post_title": flags.get("post_title", ""),
                          "post_status": flags.get("post_status", "draft"),
                          "post_content": flags.get("post_content", ""), "terms": {}})
    return post_id


def emit_list(rows, flags, defaults=None, prefix=None):
    """wp-cli's formatter: --field or --fields name a field as given or behind
    the object's prefix ("pass" reads user_pass); without them the command's
    default fields are shown."""
    def key(row, name):
        for k in (name, "%s_%s" % (prefix, name) if prefix else None):
            if k is not None and k in row:
                return k
        raise Fail("Invalid field: %s." % name)
    if "field" in flags:
        return "".join("%s\n" % r[key(r, flags["field"])] for r in rows)
    fields = flags.get("fields")
    if isinstance(fields, str):
        rows = [{k: r[key(r, k.strip())] for k in fields.split(",")} for r in rows]
    elif defaults:
        rows = [{k: r.get(k) for k in defaults} for r in rows]
    if flags.get("format") == "json":
        return json.dumps(rows) + "\n"
    if not rows:
        return ""
    keys = list(rows[0].keys())
    lines = ["\t".join(keys)] + ["\t".join(str(r.get(k, "")) for k in keys) for r in rows]
    return "\n".join(lines) + "\n"


def run(state, url, args):
    pos, flags = flags_of(args)
    cmd = " ".join(pos[:2])
    blog_id, site = blog_of(state, url)

    if cmd == "user get":
        login, u = find_user(state, pos[2])
        record = dict(user_record(login, u), roles=", ".join(sorted(set(u["roles"].values()))))
        if "fields" in flags:
            picked = {k: record[k] for k in flags["fields"].split(",")}
            if flags.get("format") == "json":
                return json.dumps(picked) + "\n"
            return "".join("%s\t%s\n" % kv for kv in picked.items())
        return "%s\n" % record.get(flags.get("field", "ID"), "")
    if cmd == "user create":
        login, email = pos[2], pos[3]
        if login in state["users"]:
            raise Fail("The '%s' username is already registered." % login)
        uid = state["next_user"]
        state["next_user"] += 1
        state["users"][login] = {"ID": uid, "user_email": email,
                                 "display_name": flags.get("display_name", login),
                                 "user_pass": "", "roles": {blog_id: flags.get("role", "subscriber")}}
        return "%d\n" % uid if flags.get("porcelain") else "Success: Created user %d.\n" % uid
    if cmd == "user delete":
        login, u = find_user(state, pos[2])
        u["roles"].pop(blog_id, None)
        return "Success: Removed user %d from %s.\n" % (u["ID"], url)
    if cmd == "user update":
        login, u = find_user(state, pos[2])
        if "user_email" in flags:
            u["user_email"] = flags["user_email"]
        if "user_pass" in flags:
            u["user_pass"] = flags["user_pass"]
        return "Success: Updated user %d.\n" % u["ID"]
    if cmd in ("user set-role", "user add-role"):
        login, u = find_user(state, pos[2])
        u["roles"][blog_id] = pos[3] if len(pos) > 3 else "subscriber"
        return "Success: Added %s (%d) to %s as %s.\n" % (login, u["ID"], url, u["roles"][blog_id])
    if cmd == "user remove-role":
        login, u = find_user(state, pos[2])
        u["roles"].pop(blog_id, None)
        return "Success: Removed %s (%d) from %s.\n" % (login, u["ID"], url)
    if cmd == "user list":
        rows = [dict(user_record(login, u), roles=u["roles"][blog_id])
                for login, u in sorted(state["users"].items()) if blog_id in u["roles"]]
        return emit_list(rows, flags, ["ID", "user_login", "display_name", "user_email",
                                       "user_registered", "roles"], "user")
    if pos[:3] == ["user", "application-password", "create"]:
        login, u = find_user(state, pos[3])
        password = secrets.token_urlsafe(18)[:24]
        state["app_passwords"].append({"login": login, "name": pos[4], "site": url})
        return password + "\n" if flags.get("porcelain") else "Success: %s\n" % password
    if cmd == "super-admin list":
        return "".join(login + "\n" for login in state["super_admins"])

    if cmd == "site create":
        slug = flags["slug"]
        new_url = "https://%s.%s" % (slug, state["network"])
        if any(s["url"] == new_url for s in state["sites"].values()):
            raise Fail("Sorry, that site already exists!")
        new_id = state["next_blog"]
        state["next_blog"] += 1
        s = {"url": new_url, "archived": False, "plugins": [],
             "options": {"blogname": flags.get("title", ""), "stylesheet": "twentytwentyfour"},
             "posts": []}
        state["sites"][str(new_id)] = s
        for p in ({"post_type": "post", "post_name": "hello-world", "post_title": "Hello world!",
                   "post_status": "publish"},
                  {"post_type": "page", "post_name": "sample-page", "post_title": "Sample Page",
                   "post_status": "publish"}):
            new_post(state, s, p)
        email = flags.get("email", "")
        for login, u in state["users"].items():
            if u["user_email"] == email:
                u["roles"][str(new_id)] = "administrator"
        if flags.get("porcelain"):
            return "%d\n" % new_id
        return "Success: Site %d created: %s\n" % (new_id, new_url)
    if cmd in ("site archive", "site unarchive", "site delete"):
        target = pos[2]
        if target not in state["sites"]:
            raise Fail("Could not find site %s." % target)
        if cmd == "site delete":
            del state["sites"][target]
            return "Success: The site at '%s' was deleted.\n" % target
        state["sites"][target]["archived"] = cmd == "site archive"
        return "Success: Site %s %s.\n" % (target, "archived" if cmd == "site archive"
                                           else "unarchived")

    if cmd == "option update" or cmd == "option add":
        site["options"][pos[2]] = pos[3] if len(pos) > 3 else ""
        return "Success: Updated '%s' option.\n" % pos[2]
    if cmd == "option get":
        if pos[2] not in site["options"]:
            raise Fail("Could not get '%s' option. Does it exist?" % pos[2])
        return "%s\n" % site["options"][pos[2]]

    if cmd == "post create":
        post_id = new_post(state, site, flags)
        return "%d\n" % post_id if flags.get("porcelain") else "Success: Created post %d.\n" % post_id
    if cmd == "post list":
        types = str(flags.get("post_type", "post")).split(",")
        rows = [{k: p[k] for k in ("ID", "post_type", "post_name", "post_title", "post_status")}
                for p in site["posts"] if p["post_type"] in types]
        return emit_list(rows, flags)
    if cmd == "post delete":
        ids = [int(i) for i in pos[2:]]
        site["posts"] = [p for p in site["posts"] if p["ID"] not in ids]
        return "".join("Success: Deleted post %d.\n" % i for i in ids)
    if pos[:3] == ["post", "term", "set"]:
        for p in site["posts"]:
            if str(p["ID"]) == pos[3]:
                p["terms"][pos[4]] = pos[5:]
                return "Success: Set terms.\n"
        raise Fail("Could not find the post with ID %s." % pos[3])

    if cmd == "plugin activate":
        for name in pos[2:]:
            if name not in site["plugins"]:
                site["plugins"].append(name)
        return "".join("Plugin '%s' activated.\n" % n for n in pos[2:]) + "Success: Activated.\n"
    if cmd == "plugin list":
        return emit_list([{"name": n, "status": "active"} for n in site["plugins"]], flags)
    if cmd == "cache flush":
        return "Success: The cache was flushed.\n"
    return "Success: %s\n" % " ".join(args)


def environment():
    """The names of the environment this process was started with (Python adds
    locale variables of its own to os.environ)."""
    with open("/proc/self/environ", "rb") as f:
        return sorted(e.split(b"=", 1)[0].decode() for e in f.read().split(b"\0") if e)


def main():
    argv = sys.argv[1:]
    if len(argv) < 2:
        sys.stderr.write("usage: runner <url> <user> <wp-cli args...>\n")
        return 2
    url, actor, args = argv[0], argv[1], argv[2:]
    control = load_json(CONTROL, {})
    joined = " ".join(args)

    with open(CALLS, "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        f.write(json.dumps({"url": url, "actor": actor, "args": args,
                            "env": environment(), "cwd": os.getcwd()}) + "\n")

    hang = control.get("hang")
    if hang and joined.startswith(hang):
        child = subprocess.Popen(["sleep", "300"])
        with open(os.path.join(HERE, "hang.pid"), "w") as f:
            f.write("%d\n" % child.pid)
        sys.stdout.write("hanging\n")
        sys.stdout.flush()
        time.sleep(300)
        return 0
    for prefix, size in control.get("flood", {}).items():
        if joined.startswith(prefix):
            chunk = b"x" * 65536
            out = sys.stdout.buffer
            while size > 0:
                out.write(chunk[:size])
                size -= len(chunk)
            out.flush()
            return 0
    for prefix, message in control.get("fail", {}).items():
        if joined.startswith(prefix):
            sys.stderr.write("Error: %s\n" % message)
            return 1

    with open(STATE + ".lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        state = load_json(STATE, None) or new_state(control.get("network", "wp.test"))
        try:
            out = run(state, url, args)
        except Fail as e:
            sys.stderr.write("Error: %s\n" % e)
            return 1
        except (IndexError, KeyError) as e:
            sys.stderr.write("Error: stand-in cannot read these arguments (%s)\n" % e)
            return 1
        tmp = STATE + ".tmp"
        with open(tmp, "w") as f:
            json.dump(state, f, indent=1)
        os.replace(tmp, STATE)
    sys.stdout.write(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
