#!/bin/sh
# Runs inside the VM, as run.sh of the 9p share (/mnt): installs our packages, serves the CGI with
# lighttpd, tells the host it is ready and, once the host has sent its requests, writes what
# the host checks to /mnt/facts as KEY=VALUE lines, then powers off.
exec >/mnt/log 2>&1
fact() { printf '%s=%s\n' "$1" "$(printf '%s' "$2" | tr '\n' ' ')" >>/mnt/facts; }

fact state "$(systemctl is-system-running --wait)"
# The address qemu's user network forwards the host's port to; nothing else is reachable.
mkdir -p /etc/systemd/network
printf '[Match]\nName=e*\n[Network]\nAddress=10.0.2.15/24\n' >/etc/systemd/network/vm.network
systemctl start systemd-networkd
/lib/systemd/systemd-networkd-wait-online --timeout=30
fact network $?
fact cgroup_controllers "$(cat /sys/fs/cgroup/cgroup.controllers)"
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -q --no-install-recommends /mnt/packages/*.deb
fact install $?
lighty-enable-mod tessarin
systemctl restart lighttpd
fact lighttpd "$(systemctl is-active lighttpd)"
# lighttpd listens a moment after systemd has it started: port 80 (0050) in state LISTEN.
for i in $(seq 100); do
    grep -q ':0050 [0-9A-F]*:0000 0A' /proc/net/tcp /proc/net/tcp6 && break
    sleep 0.1
done
touch /mnt/ready
while [ ! -e /mnt/go ]; do sleep 0.2; done

unit() { for p in ActiveState NRestarts Result ExecMainStatus MainPID; do
    printf '%s ' "$(systemctl show -p $p --value tessarin-registry)"; done; }
pid=$(systemctl show -p MainPID --value tessarin-registry)
fact registry "$(unit)"
fact seccomp "$(sed -n 's/^Seccomp:\s*//p' /proc/$pid/status)"
fact no_new_privs "$(sed -n 's/^NoNewPrivs:\s*//p' /proc/$pid/status)"
fact cap_eff "$(sed -n 's/^CapEff:\s*//p' /proc/$pid/status)"
fact user "$(stat -c %U /proc/$pid)"
cg=/sys/fs/cgroup$(cut -d: -f3 /proc/$pid/cgroup)
fact memory_max "$(cat $cg/memory.max 2>/dev/null)"
systemctl reload tessarin-registry
sleep 1
fact reload "$(unit)"
fact journal "$(journalctl -q -o cat -u tessarin-registry | grep -c '^reload on SIGHUP: 1 API(s)')"
if [ -d /mnt/flood ]; then
    # The floods' table in a file, and a publisher's registration the floods must not cost.
    python3 -c 'import json; print(json.dumps({"apis": [{"id": f"flood-table-{i:04d}",
        "version": "1.0", "name": f"Table API {i}", "status": "released",
        "docLink": f"https://docs.korvel.example/{i}"} for i in range(1001)]}))' \
        >/etc/tessarin/apis.d/flood-table.json
    python3 -c 'import json; print(json.dumps({"apis": [{"id": f"flood-published-{i:02d}",
        "version": "1.0", "name": "Published", "status": "released", "docLink": ""}
        for i in range(16)]}))' >/run/flood-published.json
    for i in $(seq 100); do
        journalctl -q -o cat -u tessarin-registry | grep -q '^folders changed: 1002 API(s)' && break
        sleep 0.2
    done
    systemd-run -q --unit=flood-publisher -p Type=notify /usr/bin/tessarin-publish \
        /run/flood-published.json
    # How many of the publisher's APIs are listed, and a digest of the listing.
    published() { r=$(busctl call com.korvel.Tessarin1 /com/korvel/Tessarin1 \
        com.korvel.Tessarin1 GetApiList ss 'flood-published-*' '')
        printf '%s %s' "$(echo "$r" | cut -d' ' -f2)" "$(echo "$r" | sha256sum | cut -c1-16)"; }
    fact flood_table "$(busctl call com.korvel.Tessarin1 /com/korvel/Tessarin1 \
        com.korvel.Tessarin1 GetApiList ss 'flood-table-*' '' | cut -d' ' -f2)"
    fact published_before "$(published)"
    pid=$(systemctl show -p MainPID --value tessarin-registry)
    python3 /mnt/flood/src/tests/load/flood --build-dir /mnt/flood/build \
        --bus-address unix:path=/run/dbus/system_bus_socket --registry-pid "$pid" \
        $(cat /mnt/flood/args) >/mnt/floods.log 2>&1
    fact floods $?
    fact floods_registry "$(unit)"
    fact published_after "$(published)"
    fact oom_kill "$(sed -n 's/^oom_kill //p' $cg/memory.events)"
    fact memory_peak "$(cat $cg/memory.peak 2>/dev/null)"
fi
# The announcer: started on installation, and its sandbox as systemd scores it here.
fact announce "$(systemctl is-active tessarin-announce)"
fact announce_exposure "$(systemd-analyze security --no-pager tessarin-announce.service |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')"
fact failed "$(systemctl --failed --no-legend --plain)"
touch /mnt/done
systemctl poweroff
