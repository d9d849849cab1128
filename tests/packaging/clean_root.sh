# What test_clean_root.py runs inside the root, sourced by the root's /bin/sh: starting the
# bus and each web server from its installed configuration, the requests, and the registry's
# life through installs and removals. Results go to standard output as NAME=VALUE lines and
# into /tmp/t/out, for the driver to check.

out=/tmp/t/out
mkdir -p "$out"
bus=com.korvel.Tessarin1

note() {
    printf '%s=%s\n' "$1" "$2"
}

# Polls a command for up to 10 s.
wait_until() {
    i=0
    until "$@" >/dev/null 2>&1; do
        i=$((i + 1))
        [ "$i" -lt 100 ] || return 1
        sleep 0.1
    done
}

# The system bus, from the root's own configuration, which reads the installed policy.
start_bus() {
    mkdir -p /run/dbus
    rm -f /run/dbus/pid /run/dbus/system_bus_socket
    dbus-daemon --system --fork
    wait_until test -S /run/dbus/system_bus_socket
}

bus_call() {
    dbus-send --system --print-reply "$@"
}

# The process that owns the registry's name, if any.
registry_pid() {
    bus_call --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.GetConnectionUnixProcessID "string:$bus" 2>/dev/null |
        sed -n 's/^ *uint32 //p'
}

get_api_list() {
    bus_call --dest=$bus /com/korvel/Tessarin1 $bus.GetApiList string:'*' string:
}

published() {
    get_api_list | grep -q clean-root
}

activatable() {
    bus_call --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.ListActivatableNames | grep -q "\"$bus\""
}

# What the registry process runs as and from.
describe_registry() {
    pid=$(registry_pid)
    note "$1.pid" "$pid"
    if [ -n "$pid" ]; then
        note "$1.user" "$(stat -c %U "/proc/$pid")"
        note "$1.exe" "$(readlink "/proc/$pid/exe")"
    fi
}

# Each web server as its manual page and ours say to enable it, on port 80 of the root's own
# loopback.
enable_lighttpd() {
    lighty-enable-mod tessarin
}

enable_apache() {
    a2enmod -q cgid reqtimeout && a2enconf -q tessarin
}

# The administrator's server block includes the snippet, as tessarin(8) says.
enable_nginx() {
    sed -i 's|^\(\s*server_name _;\)$|\1\n\tinclude snippets/tessarin.con[f];|' \
        /etc/nginx/sites-available/default
    grep -q 'include snippets/tessarin' /etc/nginx/sites-available/default
    if command -v systemctl >/dev/null; then
        systemctl enable tessarin-fcgiwrap.socket
    fi
}

enable_busybox() {
    :
}

# The configuration test of each server; BusyBox httpd has none.
check_lighttpd() {
    lighttpd -tt -f /etc/lighttpd/lighttpd.conf
}

check_apache() {
    apache2ctl configtest
}

check_nginx() {
    nginx -t
}

check_busybox() {
    :
}

start_lighttpd() {
    mkdir -p /var/cache/lighttpd/uploads /var/cache/lighttpd/compress
    chown www-data: /var/cache/lighttpd/uploads /var/cache/lighttpd/compress
    lighttpd -f /etc/lighttpd/lighttpd.conf
}

start_apache() {
    apache2ctl start
}

# No systemd runs, so fcgiwrap is started as tessarin-fcgiwrap.socket and .service would
# start it, by spawn-fcgi (what fcgiwrap depends on where systemd is not installed): the
# socket with the unit's owner and mode, the service's command as its user.
start_fcgiwrap() {
    units=/usr/lib/systemd/system
    [ -e $units/tessarin-fcgiwrap.service ] || return 0
    socket=$(sed -n 's/^ListenStream=//p' $units/tessarin-fcgiwrap.socket)
    owner=$(sed -n 's/^SocketUser=//p' $units/tessarin-fcgiwrap.socket)
    # Without SocketGroup=, systemd gives the socket its user's group.
    group=$(sed -n 's/^SocketGroup=//p' $units/tessarin-fcgiwrap.socket)
    group=${group:-$(id -gn "$owner")}
    mode=$(sed -n 's/^SocketMode=//p' $units/tessarin-fcgiwrap.socket)
    user=$(sed -n 's/^User=//p' $units/tessarin-fcgiwrap.service)
    user_group=$(sed -n 's/^Group=//p' $units/tessarin-fcgiwrap.service)
    command=$(sed -n 's/^ExecStart=//p' $units/tessarin-fcgiwrap.service)
    # shellcheck disable=SC2086
    spawn-fcgi -s "$socket" -M "$mode" -U "$owner" -G "$group" -u "$user" -g "${user_group:-$user}" \
        -- $command
}

start_nginx() {
    start_fcgiwrap && nginx
}

# Once purged, BusyBox httpd has no configuration of ours: it starts on its own defaults.
start_busybox() {
    if [ -e /etc/tessarin/busybox-httpd.conf ]; then
        busybox httpd -c /etc/tessarin/busybox-httpd.conf -u www-data -p 127.0.0.1:80
    else
        mkdir -p /var/www
        busybox httpd -h /var/www -u www-data -p 127.0.0.1:80
    fi
}

url_of() {
    case $1 in
        busybox) echo http://127.0.0.1/cgi-bin/api/discovery ;;
        *) echo http://127.0.0.1/api/discovery ;;
    esac
}

# One request: its status and body into $out/NAME.status and $out/NAME.body.
post() {
    curl -s -o "$out/$1.body" -w '%{http_code}' -H 'Content-Type: application/json' \
        --data-binary "$3" "$2" >"$out/$1.status" || echo "curl failed ($?)" >"$out/$1.status"
}

# A web server serving both methods, the registry started by the bus as its own user, and,
# with "publish", tessarin-publish registering as a member of tessarin-publish.
serve() {
    server=$1
    start_bus
    "check_$server" >"$out/$server.check" 2>&1 || note "$server.check" failed
    "start_$server" >"$out/$server.start" 2>&1 || note "$server.start" failed
    url=$(url_of "$server")
    wait_until curl -s -o /dev/null "$url"
    post "$server.versions" "$url" '{"method": "getSupportedVersions", "context": "v"}'
    post "$server.list" "$url" '{"method": "getApiList", "apiVersion": "1.1", "context": "l"}'
    describe_registry "$server.registry"
    if [ "${2:-}" = publish ]; then
        cat >/tmp/t/published.json <<'EOF'
{"apis": [{"id": "clean-root", "version": "1.0", "name": "Clean root",
           "status": "released", "docLink": "https://docs.korvel.example/clean-root"}]}
EOF
        chmod 644 /tmp/t/published.json
        setpriv --reuid=publisher --regid=publisher --init-groups \
            tessarin-publish /tmp/t/published.json 2>"$out/publish.log" &
        wait_until published || true
        post "$server.published" "$url" '{"method": "getApiList", "apiVersion": "1.1", "params": {"id": "clean-*"}}'
    fi
}

# After the purge: each server's configuration still passes its test, the server starts, and
# the endpoint's URL is no longer served.
after_purge() {
    server=$1
    "check_$server" >"$out/$server.purged.check" 2>&1 || note "$server.purged.check" failed
    "start_$server" >"$out/$server.purged.start" 2>&1 || note "$server.purged.start" failed
    url=$(url_of "$server")
    wait_until curl -s -o /dev/null "$url"
    post "$server.purged" "$url" '{"method": "getSupportedVersions"}'
}

# The registry's life under dpkg where no systemd runs: a reinstallation replaces the running
# process, removal ends it, and a first installation while the bus runs makes the user and
# has the bus take the policy's rules for it.
alive() {
    if [ -n "$1" ] && [ -d "/proc/$1" ]; then echo yes; else echo no; fi
}

lifecycle() {
    deb=$(ls /tmp/t/debs/tessarin-registry_*.deb)
    start_bus
    get_api_list >/dev/null
    describe_registry before
    old=$(registry_pid)
    dpkg -i "$deb" >"$out/reinstall.log" 2>&1 || note reinstall failed
    note reinstall.old_alive "$(alive "$old")"
    get_api_list >/dev/null
    describe_registry reinstalled
    old=$(registry_pid)
    dpkg -r tessarin-registry >"$out/remove.log" 2>&1 || note remove failed
    note remove.old_alive "$(alive "$old")"
    note remove.owner "$(registry_pid)"
    note remove.activatable "$(activatable && echo yes || echo no)"
    userdel tessarin-registry && groupdel tessarin-publish
    dpkg -i "$deb" >"$out/install.log" 2>&1 || note install failed
    note install.activatable "$(activatable && echo yes || echo no)"
    get_api_list >"$out/install.list" 2>&1 || note install.list failed
    describe_registry installed
}

enabled() {
    if "$@" >/dev/null 2>&1; then echo yes; else echo no; fi
}

# Removing the CGI's package takes it out of lighttpd and Apache, which still pass their
# configuration tests; installing it again puts it back where removal took it away.
remove_and_reinstall() {
    apt="apt-get -q -y -o Dpkg::Use-Pty=0 --no-install-recommends"
    $apt remove tessarin >"$out/remove-cgi.log" 2>&1 || note remove_cgi failed
    note removed.lighttpd "$(enabled test -L /etc/lighttpd/conf-enabled/50-tessarin.conf)"
    note removed.apache "$(enabled a2query -q -c tessarin)"
    note removed.checks "$(enabled check_lighttpd)$(enabled check_apache)$(enabled check_nginx)"
    $apt install /tmp/t/debs/tessarin_*.deb >"$out/reinstall-cgi.log" 2>&1 ||
        note reinstall_cgi failed
    note reinstalled.lighttpd "$(enabled test -L /etc/lighttpd/conf-enabled/50-tessarin.conf)"
    note reinstalled.apache "$(enabled a2query -q -c tessarin)"
}
