# Edits one file of Debian's FreeRADIUS configuration for radius-server.sh
# --stock, changing only what `what` names and failing when anything it must
# change is not there:
#   directories   radiusd.conf: the daemon's directories below the server's
#                 own, and no user/group to switch to (it runs as the caller)
#   certificates  mods-available/eap: the server's certificate, key and CA
#                 files; the session cache's `enable` set to `cache` (with
#                 the `name` and `persist_dir` it then needs)
#   site          sites-available/*: every listen section dropped, the one of
#                 loopback and `port` put into "server default"; the linelog
#                 module `logger` first in post-auth
# Variables: what, state, raddb, certs, port, cache, logger.

# The text of a line that counts: no comment, no quoted string.
function code_of(line) {
    gsub(/"[^"]*"/, "\"\"", line)
    sub(/#.*/, "", line)
    return line
}

function count(text, pattern) { return gsub(pattern, "", text) }

BEGIN {
    depth = 0
    skipping = 0
    if (what == "directories") {
        value["localstatedir"] = state
        value["logdir"] = state "/log"
        value["raddbdir"] = raddb
        value["certdir"] = certs
        value["cadir"] = certs
        value["run_dir"] = state "/run"
        value["db_dir"] = state "/db"
        for (name in value) needed[name] = 1
        needed["user"] = 1
        needed["group"] = 1
    } else if (what == "certificates") {
        value["private_key_file"] = certs "/server.key"
        value["certificate_file"] = certs "/server.pem"
        value["ca_file"] = certs "/ca.pem"
        for (name in value) needed[name] = 1
        needed["cache enable"] = 1
    } else if (what == "site") {
        needed["post-auth"] = 1
    } else {
        print "stock-edit: unknown edit " what > "/dev/stderr"
        exit 2
    }
}

{
    code = code_of($0)
    opens = count(code, "{")
    closes = count(code, "}")
    split(code, word, /[ \t=]+/)
    key = word[1] == "" ? word[2] : word[1]
    at = depth
    depth += opens - closes

    if (skipping) {
        if (depth <= skip_depth) skipping = 0
        next
    }

    if (what == "directories") {
        if (at == 0 && (key in value) && code ~ /=/) {
            print key " = " value[key]
            found[key]++
            next
        }
        if (section == "security" && at == 1 && (key == "user" || key == "group")) {
            found[key]++
            next
        }
        if (at == 0 && opens > 0) section = key
    } else if (what == "certificates") {
        if ((key in value) && code ~ /=/) {
            match($0, /^[ \t]*/)
            print substr($0, 1, RLENGTH) key " = " value[key]
            found[key]++
            next
        }
        if (key == "cache" && opens > 0) cache_depth = depth
        else if (cache_depth && at == cache_depth && key == "enable") {
            match($0, /^[ \t]*/)
            indent = substr($0, 1, RLENGTH)
            print indent "enable = " cache
            # The file says a cache needs both; its own examples.
            if (cache == "yes") {
                print indent "name = \"EAP module\""
                print indent "persist_dir = \"${db_dir}/tlscache\""
            }
            found["cache enable"]++
            next
        }
        if (cache_depth && depth < cache_depth) cache_depth = 0
    } else if (what == "site") {
        if (at == 1 && key == "listen" && opens > 0) {
            if (depth > at) {
                skipping = 1
                skip_depth = at
            }
            next
        }
        print
        if (at == 0 && key == "server" && opens > 0 && word[2] == "default") {
            print "listen {"
            print "\ttype = auth"
            print "\tipaddr = 127.0.0.1"
            print "\tport = " port
            print "\tproto = udp"
            print "}"
            found["listen"]++
        }
        if (at == 1 && key == "post-auth" && opens > 0) {
            print "\t" logger
            found["post-auth"]++
        }
        next
    }
    print
}

END {
    if (what == "site" && logger == "outer_log") needed["listen"] = 1
    bad = 0
    for (name in needed) {
        if (found[name] != 1) {
            print "stock-edit: " what ": expected one '" name "', found " found[name] + 0 > "/dev/stderr"
            bad = 1
        }
    }
    if (depth != 0) {
        print "stock-edit: " what ": braces do not balance" > "/dev/stderr"
        bad = 1
    }
    exit bad
}
