#!/usr/bin/env python3
"""The tray of the real program on the desktop backend, driven the way a desktop host drives it.

Under Xvfb, openbox and a private D-Bus session bus, with the dashboard on a loopback https
server (its CA is compiled into test builds), gdbus reads and clicks the StatusNotifierItem.

  tray_e2e.py dashboard --program P --make-ca demo/make_ca.sh --ca-dir build/test-state/ca
      the dashboard's set_status is refused and the tooltip stays; a closed window comes back
      with Activate; the menu's Quit ends the program with status 0.
  tray_e2e.py local --host H
      local content (tarvex://localhost) calls set_status and the tooltip read over D-Bus changes.
"""
import argparse
import errno
import fcntl
import http.server
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

DASHBOARD_PORT = 18443
WATCHER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), 'e2e', 'sni_watcher.py')

DASHBOARD_PAGE = b"""<!doctype html>
<html><head><meta charset="utf-8"><title>Dashboard</title></head><body>
<script>
addEventListener('load', async () => {
  let report;
  try {
    const value = await window.tarvexDesktop.core.invoke('set_status', {text: 'From the dashboard'});
    report = {ok: true, value};
  } catch (e) {
    report = {ok: false, error: String(e)};
  }
  await fetch('/report', {method: 'POST', body: JSON.stringify(report)});
});
</script></body></html>
"""


def log(*parts):
    print('[tray-e2e]', *parts, flush=True)


def fail(message):
    log('FAIL:', message)
    raise SystemExit(1)


def wait_until(what, predicate, timeout=20.0, interval=0.1):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    fail('timed out waiting for ' + what)


class Desktop:
    """Xvfb on a free display, openbox, a private session bus and a temporary home."""

    def __init__(self):
        self.procs = []
        self.root = tempfile.mkdtemp(prefix='tarvex-tray-e2e-')
        env = dict(os.environ)
        for name in ('HOME', 'XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_RUNTIME_DIR'):
            path = os.path.join(self.root, name.lower())
            os.makedirs(path, mode=0o700)
            env[name] = path
        env['NO_AT_BRIDGE'] = '1'
        env.pop('DBUS_SESSION_BUS_ADDRESS', None)
        self.env = env

    def __enter__(self):
        r, w = os.pipe()
        xvfb = subprocess.Popen(['Xvfb', '-displayfd', str(w), '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'],
                                pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(xvfb)
        os.close(w)
        with os.fdopen(r) as f:
            display = f.readline().strip()
        if not display:
            fail('Xvfb did not start')
        self.env['DISPLAY'] = ':' + display
        bus = subprocess.Popen(['dbus-daemon', '--session', '--nofork', '--print-address=1'],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env, text=True)
        self.procs.append(bus)
        self.env['DBUS_SESSION_BUS_ADDRESS'] = bus.stdout.readline().strip()
        self.procs.append(subprocess.Popen(['openbox'], env=self.env,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_until('the window manager', lambda: self.run(['wmctrl', '-m']).returncode == 0)
        # The desktop's tray, which the icon registers with: without one, a close minimizes.
        watcher = subprocess.Popen(['/usr/bin/python3', WATCHER], env=self.env, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True)
        self.procs.append(watcher)
        if not watcher.stdout.readline().startswith('ready'):
            fail('the stand-in StatusNotifierWatcher did not start')
        return self

    def __exit__(self, *exc):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(self.root, ignore_errors=True)

    def run(self, argv, timeout=20):
        return subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=timeout)

    def start(self, argv):
        p = subprocess.Popen(argv, env=self.env)
        self.procs.append(p)
        return p

    # ---- the StatusNotifierItem, as a host sees it
    def gdbus(self, dest, path, method, *args):
        return self.run(['gdbus', 'call', '--session', '--dest', dest, '--object-path', path,
                         '--method', method, *args])

    def item_name(self, pid):
        name = 'org.kde.StatusNotifierItem-%d-1' % pid
        def owned():
            r = self.gdbus('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner', name)
            return r.stdout.strip() == '(true,)'
        wait_until('the tray icon on the bus', owned, timeout=30)
        return name

    def tooltip(self, name):
        r = self.gdbus(name, '/StatusNotifierItem', 'org.freedesktop.DBus.Properties.Get',
                       'org.kde.StatusNotifierItem', 'ToolTip')
        m = re.match(r"^\(<\('', @a\(iiay\) \[\], (.*), ''\)>,\)$", r.stdout.strip())
        if r.returncode != 0 or not m:
            fail('ToolTip unreadable: %r %r' % (r.stdout, r.stderr))
        return m.group(1)  # as gdbus quotes it

    def menu_item_id(self, name, label):
        r = self.gdbus(name, '/MenuBar', 'com.canonical.dbusmenu.GetLayout', '0', 'int32 -1', '@as []')
        for item_id, props in re.findall(r"<\((\d+), \{([^}]*)\}, @av \[\]\)>", r.stdout):
            if "'label': <%s>" % label in props:
                return item_id
        fail('no menu item %s in %r' % (label, r.stdout))

    # ---- the window, as the window manager sees it
    def window_visible(self, title):
        r = self.run(['xdotool', 'search', '--onlyvisible', '--name', '^%s$' % title])
        return r.returncode == 0 and r.stdout.strip() != ''


class Dashboard:
    """The dashboard page on https://localhost:18443/, recording what the page reports."""

    def __init__(self, ca_dir):
        self.reports = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header('Content-Type', 'text/html; charset=utf-8')
                self.send_header('Content-Length', str(len(DASHBOARD_PAGE)))
                self.end_headers()
                self.wfile.write(DASHBOARD_PAGE)

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get('Content-Length', '0')))
                if self.path == '/report':
                    outer.reports.append(json.loads(body))
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(ca_dir, 'server.pem'), os.path.join(ca_dir, 'server.key'))
        self.servers = []
        # The address is compiled in: on a shared machine another run may hold it for a while.
        wait_until('port %d to be free' % DASHBOARD_PORT, lambda: self.bind(Handler), timeout=150, interval=1)
        for server in self.servers:
            server.socket = ctx.wrap_socket(server.socket, server_side=True)
            threading.Thread(target=server.serve_forever, daemon=True).start()

    def bind(self, handler):
        servers = []
        for family, host in ((socket.AF_INET, '127.0.0.1'), (socket.AF_INET6, '::1')):
            cls = type('Server', (http.server.ThreadingHTTPServer,), {'address_family': family})
            try:
                servers.append(cls((host, DASHBOARD_PORT), handler))
            except OSError as e:
                if family == socket.AF_INET6 and e.errno == errno.EADDRNOTAVAIL:
                    continue  # no IPv6 loopback here
                for s in servers:
                    s.server_close()
                return False
        self.servers = servers
        return True

    def close(self):
        for s in self.servers:
            s.shutdown()
            s.server_close()


def make_ca(script, ca_dir):
    os.makedirs(os.path.dirname(ca_dir), exist_ok=True)
    with open(os.path.join(os.path.dirname(ca_dir), '.ca.lock'), 'w') as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # other end-to-end tests share the CA
        subprocess.run([script, ca_dir], check=True)


def quit_from_menu(d, name, proc):
    """Clicks the tray menu's Quit as the host would; the program must end with status 0."""
    quit_id = d.menu_item_id(name, "'Quit'")
    r = d.gdbus(name, '/MenuBar', 'com.canonical.dbusmenu.Event', quit_id, 'clicked', '<int32 0>', '0')
    if r.returncode != 0:
        fail('the host got no answer to the Quit click: ' + r.stderr)
    try:
        code = proc.wait(15)
    except subprocess.TimeoutExpired:
        fail('Quit did not end the program')
    if code != 0:
        fail('Quit ended the program with status %d' % code)


def case_dashboard(args):
    make_ca(args.make_ca, args.ca_dir)
    dashboard = Dashboard(args.ca_dir)
    try:
        with Desktop() as d:
            program = d.start([args.program])
            name = d.item_name(program.pid)
            if d.tooltip(name) != "'Tarvex Didoza'":
                fail('tooltip at start: ' + d.tooltip(name))

            report = wait_until('the dashboard to report', lambda: dashboard.reports, timeout=45)[0]
            log('dashboard set_status:', report)
            if report != {'ok': False, 'error': 'Command set_status not allowed by ACL'}:
                fail('the dashboard was not refused: %r' % report)
            if d.tooltip(name) != "'Tarvex Didoza'":
                fail('the dashboard changed the tooltip: ' + d.tooltip(name))

            title = 'Tarvex Didoza'
            wait_until('the window to show', lambda: d.window_visible(title), timeout=20)
            wid = d.run(['xdotool', 'search', '--onlyvisible', '--name', '^%s$' % title]).stdout.split()[0]
            d.run(['wmctrl', '-i', '-c', hex(int(wid))])
            wait_until('the window to hide on close', lambda: not d.window_visible(title))
            if program.poll() is not None:
                fail('closing the window ended the program')

            r = d.gdbus(name, '/StatusNotifierItem', 'org.kde.StatusNotifierItem.Activate', '0', '0')
            if r.returncode != 0:
                fail('Activate: ' + r.stderr)
            wait_until('Activate to bring the window back', lambda: d.window_visible(title))

            quit_from_menu(d, name, program)
    finally:
        dashboard.close()


def case_local(args):
    with Desktop() as d:
        host = d.start([args.host])
        name = d.item_name(host.pid)
        wait_until('the local page to set the status',
                   lambda: d.tooltip(name) == "'Tarvex Didoza: Online'", timeout=45)
        quit_from_menu(d, name, host)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('case', choices=['dashboard', 'local'])
    parser.add_argument('--program')
    parser.add_argument('--host')
    parser.add_argument('--make-ca')
    parser.add_argument('--ca-dir')
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(1))  # ctest's time-out still tears down
    {'dashboard': case_dashboard, 'local': case_local}[args.case](args)
    log('PASS', args.case)


if __name__ == '__main__':
    main()
