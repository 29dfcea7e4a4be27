#!/usr/bin/python3
"""A throw-away OpenStack Swift on loopback, with stand-ins for the identity
service (API v2.0) and the older account API, for end-to-end tests.

    swiftbed.py --users '[{"user": "a@example.com", "password": "pw"}]'

Starts one Swift node with one replica (memcached, proxy, account, container
and object server) under a fresh temporary folder, the two stand-ins as
threads of this process, and prints one JSON line on stdout once everything
answers:

    {"proxy_url": "http://127.0.0.1:P", "storage_url": ".../v1/AUTH_storage",
     "auth_url": "http://127.0.0.1:I/v2.0", "identity_url": "http://127.0.0.1:I",
     "legacy_url": "http://127.0.0.1:L", "dir": "/tmp/swiftbed-...",
     "pids": {"launcher": N, "memcached": N, "proxy": N, ...}}

or, when it cannot start, {"error": "..."} (details on stderr), and exits 1.
It then runs until its stdin closes or it gets SIGTERM, SIGINT or SIGHUP,
stops every child (SIGTERM, SIGKILL after a grace period), waits for them and
removes the temporary folder. Every child also gets SIGKILL from the kernel
when this process ends, so a launcher that is killed leaves no server behind
(the Swift servers start sessions of their own, so signals to the launcher's
process group do not reach them).

Every user is a tempauth user "storage:<user>" with .admin rights on the one
account AUTH_storage. Passwords cannot hold white space (tempauth splits its
user lines on it) nor "%(" (Swift's config reader interpolates it).

Ports: each port is taken by binding port 0 with SO_REUSEPORT, and that
socket stays bound (never listening) until the end of the run. The servers
bind the same port with SO_REUSEPORT beside it, which the kernel allows for
the same user; meanwhile the kernel never hands that port to anyone else's
port-0 bind or outgoing connection, so two runs at once cannot end up
sharing a port, which Swift's port sharing would otherwise hide. The servers
stay in the caller's network namespace, so tests reach them directly.

The stand-ins are steered through control routes on their own ports (JSON in,
JSON out); requests to the control routes are not logged and ignore faults:

  identity (identity_url):
    POST /v2.0/tokens          the sign-in; only the password form with
                               tenantName "storage" and a password tempauth
                               accepts gets 200, everything else 401
    POST /_control/identity    merge settings: "status" (int), "body" (text),
                               "delay_ms" (int), "catalog" ("normal",
                               "wrong_type_case", "empty_endpoints_first",
                               "empty_token", "empty_public_url"),
                               "storage_url" (text put in the catalog instead
                               of the proxy's); JSON null clears a setting
    GET  /_control/identity/log   the requests so far
    POST /_control/identity/reset defaults back, log emptied

  older account API (legacy_url):
    POST /users/tokens?email=E&password=P   {"token": "..."}
    GET  /users/usage/<E as one path segment> with header Token
                               {"email": E, "quota": <quota_raw>}
    POST /_control/legacy      "quota_raw" (raw JSON text of the quota, null
                               leaves "quota" out), "token_status",
                               "token_body", "usage_status", "usage_body"
                               (a fixed answer for one call), "delay_ms"
    GET  /_control/legacy/log, POST /_control/legacy/reset  as above

A log entry is {"method", "path" (with query), "headers" (names in lower
case, repeated ones joined by ", "), "body"}. A fixed "status" without a
"body" answers a small JSON error; a fixed "body" without a "status"
answers it with 200.

Standard library only; run by Debian's /usr/bin/python3, whose dist-packages
hold Swift.
"""

import argparse
import base64
import ctypes
import datetime
import http.client
import http.server
import json
import os
import pwd
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.parse

LOOPBACK = '127.0.0.1'
ACCOUNT = 'storage'
START_TIMEOUT = 90.0
STOP_GRACE = 5.0

# Children run Swift's own entry points, after pointing Swift at this run's
# swift.conf: the servers otherwise read hash prefix and storage policies from
# /etc/swift whatever swift_dir says.
SERVER_BOOT = r'''
import runpy, sys
from swift.common import utils
utils.set_swift_dir(sys.argv[1])
from swift.common import constraints, storage_policy
storage_policy.reload_storage_policies()
constraints.reload_constraints()
sys.argv = sys.argv[2:]
runpy.run_path(sys.argv[0], run_name='__main__')
'''

# swift-ring-builder's create, add and rebalance in one process (each start
# of the tool costs most of a second).
RING_BOOT = r'''
import sys
from swift.cli.ringbuilder import main
builder, port = sys.argv[1], sys.argv[2]
for cmd in (['create', '6', '1', '1'],
            ['add', 'r1z1-127.0.0.1:%s/d1' % port, '1'],
            ['rebalance']):
    try:
        main(['swift-ring-builder', builder] + cmd)
    except SystemExit as e:
        if e.code not in (None, 0, 1):
            sys.exit('swift-ring-builder %s: exit status %s' % (' '.join(cmd), e.code))
'''


class StartError(Exception):
    pass


# --- children ----------------------------------------------------------------

_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _die_with(parent_pid):
    def preexec():
        _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        # The parent may have gone before prctl took effect.
        if os.getppid() != parent_pid:
            os._exit(1)
    return preexec


class Children:
    """The processes of one run, stopped together."""

    def __init__(self, log_dir):
        self.log_dir = log_dir
        self.procs = {}

    def spawn(self, name, argv, env=None):
        log = open(os.path.join(self.log_dir, name + '.log'), 'ab')
        try:
            proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log,
                                    stderr=subprocess.STDOUT, close_fds=True,
                                    env=env, preexec_fn=_die_with(os.getpid()))
        finally:
            log.close()
        self.procs[name] = proc
        return proc

    def check_alive(self):
        for name, proc in self.procs.items():
            code = proc.poll()
            if code is not None:
                raise StartError('%s exited early with status %s' % (name, code))

    def stop(self):
        for proc in self.procs.values():
            if proc.poll() is None:
                try:
                    proc.send_signal(signal.SIGTERM)
                except ProcessLookupError:
                    pass
        deadline = time.monotonic() + STOP_GRACE
        for proc in self.procs.values():
            try:
                proc.wait(max(0.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


def run_all(children, name, argvs, stop):
    """Runs short jobs side by side; fails with the first one that fails."""
    procs = [children.spawn('%s-%d' % (name, i), argv) for i, argv in enumerate(argvs)]
    for i, proc in enumerate(procs):
        while proc.poll() is None:
            if stop.wait(0.05):
                raise StartError('stopped while starting')
        del children.procs['%s-%d' % (name, i)]
        if proc.returncode != 0:
            raise StartError('%s failed with status %s (see %s-%d.log)' %
                             (name, proc.returncode, name, i))


# --- ports -------------------------------------------------------------------

class Ports:
    """Loopback ports held for the whole run (see the module comment)."""

    def __init__(self):
        self.socks = []

    def take(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        s.bind((LOOPBACK, 0))
        self.socks.append(s)
        return s.getsockname()[1]

    def close(self):
        for s in self.socks:
            s.close()
        self.socks = []


# --- Swift configuration -----------------------------------------------------

def b64_name(s):
    return base64.b64encode(s.encode('utf-8')).decode('ascii').rstrip('=')


def common_conf(ctx, port, log_name):
    return '\n'.join([
        '[DEFAULT]',
        'bind_ip = %s' % LOOPBACK,
        'bind_port = %d' % port,
        'workers = 0',
        'user = %s' % ctx['user'],
        'swift_dir = %s' % ctx['swift_dir'],
        'devices = %s' % ctx['devices'],
        'mount_check = false',
        'disable_fallocate = true',
        'fallocate_reserve = 0',
        'log_address = %s' % ctx['log_sock'],
        'log_name = %s' % log_name,
        'log_level = INFO',
        '',
    ])


def backend_conf(ctx, port, kind, extra=''):
    return common_conf(ctx, port, kind + '-server') + '\n'.join([
        '[pipeline:main]',
        'pipeline = %s-server' % kind,
        '',
        '[app:%s-server]' % kind,
        'use = egg:swift#%s' % kind,
        extra,
        '',
    ])


def proxy_conf(ctx, port, memcached_port, users):
    user_lines = ['user64_%s_%s = %s .admin' % (b64_name(ACCOUNT), b64_name(u['user']),
                                                u["password"])
                  for u in users]
    return common_conf(ctx, port, 'proxy-server') + '\n'.join([
        '[pipeline:main]',
        'pipeline = catch_errors healthcheck proxy-logging cache tempauth '
        'container-quotas proxy-logging proxy-server',
        '',
        '[app:proxy-server]',
        'use = egg:swift#proxy',
        'account_autocreate = true',
        # Container usage is cached for this long; the quota check reads the
        # cache, so a full container refuses uploads after at most a second.
        'recheck_container_existence = 1',
        '',
        '[filter:catch_errors]',
        'use = egg:swift#catch_errors',
        '',
        '[filter:healthcheck]',
        'use = egg:swift#healthcheck',
        '',
        '[filter:proxy-logging]',
        'use = egg:swift#proxy_logging',
        '',
        '[filter:cache]',
        'use = egg:swift#memcache',
        'memcache_servers = %s:%d' % (LOOPBACK, memcached_port),
        '',
        '[filter:tempauth]',
        'use = egg:swift#tempauth',
    ] + user_lines + [
        '',
        '[filter:container-quotas]',
        'use = egg:swift#container_quotas',
        '',
    ])


def swift_conf():
    return '\n'.join([
        '[swift-hash]',
        'swift_hash_path_prefix = %s' % secrets.token_hex(8),
        'swift_hash_path_suffix = %s' % secrets.token_hex(8),
        '',
        '[storage-policy:0]',
        'name = Policy-0',
        'default = yes',
        '',
    ])


def write(path, text):
    with open(path, 'w') as f:
        f.write(text)


# --- HTTP helpers ------------------------------------------------------------

def http_call(port, method, path, headers=None, body=None, timeout=30.0):
    conn = http.client.HTTPConnection(LOOPBACK, port, timeout=timeout)
    try:
        conn.putrequest(method, path, skip_accept_encoding=True)
        for k, v in (headers or {}).items():
            conn.putheader(k, v.encode('utf-8') if isinstance(v, str) else v)
        if body is not None:
            conn.putheader('Content-Length', str(len(body)))
        conn.endheaders(body)
        resp = conn.getresponse()
        data = resp.read()
        return resp.status, resp.headers, data
    finally:
        conn.close()


def tempauth_sign_in(proxy_port, user, password):
    """(token, storage URL, seconds left) from tempauth, or None when refused."""
    status, headers, _ = http_call(proxy_port, 'GET', '/auth/v1.0', {
        'X-Auth-User': '%s:%s' % (ACCOUNT, user),
        'X-Auth-Key': password,
    })
    if status // 100 != 2:
        return None
    life = headers.get('X-Auth-Token-Expires') or '86400'
    return headers['X-Auth-Token'], headers['X-Storage-Url'], int(float(life))


def header_safe(s):
    return isinstance(s, str) and s != '' and not any(c in s for c in '\r\n\0')


class Settings:
    """Fault settings of one stand-in and its request log.

    An update replaces the named settings with the values given (JSON null
    included); a reset brings back every default and empties the log.
    """

    def __init__(self, defaults, choices=None):
        self.defaults = dict(defaults)
        self.choices = choices or {}
        self.values = dict(defaults)
        self.log = []
        self.lock = threading.Lock()

    def update(self, changes):
        if not isinstance(changes, dict):
            raise ValueError('settings must be a JSON object')
        unknown = sorted(set(changes) - set(self.defaults))
        if unknown:
            raise ValueError('unknown settings: %s' % ', '.join(unknown))
        for k, v in changes.items():
            if k in self.choices and v not in self.choices[k]:
                raise ValueError('%s must be one of %s' % (k, ', '.join(self.choices[k])))
        with self.lock:
            self.values.update(changes)
            return dict(self.values)

    def reset(self):
        with self.lock:
            self.values = dict(self.defaults)
            self.log = []

    def snapshot(self):
        with self.lock:
            return dict(self.values)

    def record(self, entry):
        with self.lock:
            self.log.append(entry)

    def entries(self):
        with self.lock:
            return list(self.log)


class StandIn(http.server.BaseHTTPRequestHandler):
    """Common machinery: control routes, request log, delays, fixed answers."""

    protocol_version = 'HTTP/1.1'
    control = ''        # "/_control/<name>"
    settings = None     # Settings
    stop = None         # threading.Event of the run
    log_file = None

    def log_message(self, fmt, *args):
        if self.log_file:
            self.log_file.write('%s %s\n' % (time.strftime('%H:%M:%S'), fmt % args))
            self.log_file.flush()

    def read_body(self):
        if 'chunked' in self.headers.get('Transfer-Encoding', '').lower():
            parts = []
            while True:
                size = int(self.rfile.readline().split(b';')[0].strip() or b'0', 16)
                if size == 0:
                    while self.rfile.readline() not in (b'\r\n', b'\n', b''):
                        pass
                    return b''.join(parts)
                parts.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get('Content-Length') or 0)
        return self.rfile.read(length) if length > 0 else b''

    def answer(self, status, body, content_type='application/json'):
        if isinstance(body, str):
            body = body.encode('utf-8')
        self.send_response(status)
        self.send_header('Content-Type', content_type)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        if self.command != 'HEAD':
            self.wfile.write(body)

    def answer_json(self, status, value):
        self.answer(status, json.dumps(value))

    def fixed(self, status, body):
        """Answers a fixed status and/or body; False when neither is set."""
        if status is None and body is None:
            return False
        if body is None:
            body = json.dumps({'error': {'code': status, 'message': 'fault set by the test'}})
        self.answer(200 if status is None else int(status), body)
        return True

    def handle_any(self):
        body = self.read_body()
        url = urllib.parse.urlsplit(self.path)
        if url.path == self.control or url.path.startswith(self.control + '/'):
            self.handle_control(url.path[len(self.control):], body)
            return
        headers = {}
        for k, v in self.headers.items():
            k = k.lower()
            headers[k] = headers[k] + ', ' + v if k in headers else v
        self.settings.record({'method': self.command, 'path': self.path, 'headers': headers,
                              'body': body.decode('utf-8', 'replace')})
        delay = self.settings.snapshot().get('delay_ms') or 0
        if delay > 0 and self.stop.wait(delay / 1000.0):
            self.close_connection = True
            return
        try:
            self.serve(url, body)
        except (BrokenPipeError, ConnectionResetError):
            raise
        except Exception as e:  # an answer instead of a dropped connection
            traceback.print_exc(file=self.log_file)
            self.answer_json(500, {'error': 'stand-in failed: %s' % e})

    def handle_control(self, sub, body):
        try:
            if self.command == 'POST' and sub == '':
                changes = json.loads(body.decode('utf-8') or '{}')
                self.answer_json(200, self.settings.update(changes))
            elif self.command == 'POST' and sub == '/reset':
                self.settings.reset()
                self.answer_json(200, self.settings.snapshot())
            elif self.command == 'GET' and sub == '/log':
                self.answer_json(200, self.settings.entries())
            elif self.command == 'GET' and sub == '':
                self.answer_json(200, self.settings.snapshot())
            else:
                self.answer_json(404, {'error': 'no such control route'})
        except ValueError as e:
            self.answer_json(400, {'error': str(e)})

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = handle_any

    def serve(self, url, body):
        raise NotImplementedError


# --- identity stand-in -------------------------------------------------------

CATALOGS = ('normal', 'wrong_type_case', 'empty_endpoints_first', 'empty_token',
            'empty_public_url')


class Identity(StandIn):
    control = '/_control/identity'
    proxy_port = 0
    auth_url = ''

    def serve(self, url, body):
        s = self.settings.snapshot()
        if self.command != 'POST' or url.path != '/v2.0/tokens':
            self.answer_json(404, {'error': {'code': 404, 'message': 'not found'}})
            return
        if self.fixed(s['status'], s['body']):
            return
        creds = self.password_credentials(body)
        signed = creds and tempauth_sign_in(self.proxy_port, *creds)
        if not signed:
            self.answer_json(401, {'error': {'code': 401, 'title': 'Unauthorized',
                                             'message': 'The request you have made requires '
                                                        'authentication.'}})
            return
        token, storage_url, life = signed
        if s['storage_url'] is not None:
            storage_url = s['storage_url']
        self.answer_json(200, self.access(creds[0], token, storage_url, life, s['catalog']))

    @staticmethod
    def password_credentials(body):
        try:
            req = json.loads(body.decode('utf-8'))
            auth = req['auth']
            pc = auth['passwordCredentials']
            user, password = pc['username'], pc['password']
        except (ValueError, KeyError, TypeError):
            return None
        if auth.get('tenantName') != ACCOUNT:
            return None
        if not header_safe(user) or not header_safe(password):
            return None
        return user, password

    def access(self, user, token, storage_url, life, variant):
        def store(url, kind='object-store'):
            return {'type': kind, 'name': 'swift', 'endpoints': [
                {'region': 'RegionOne', 'publicURL': url, 'internalURL': url}]}
        identity = {'type': 'identity', 'name': 'keystone', 'endpoints': [
            {'region': 'RegionOne', 'publicURL': self.auth_url}]}
        catalog = {
            'normal': [identity, store(storage_url)],
            'wrong_type_case': [identity, store(storage_url, 'Object-Store')],
            'empty_endpoints_first': [identity,
                                      {'type': 'object-store', 'name': 'empty', 'endpoints': []},
                                      store(storage_url)],
            'empty_token': [identity, store(storage_url)],
            'empty_public_url': [identity, store('')],
        }[variant]
        expires = (datetime.datetime.now(datetime.timezone.utc) +
                   datetime.timedelta(seconds=life)).strftime('%Y-%m-%dT%H:%M:%SZ')
        return {'access': {
            'token': {'id': '' if variant == 'empty_token' else token, 'expires': expires,
                      'tenant': {'id': ACCOUNT, 'name': ACCOUNT}},
            'serviceCatalog': catalog,
            'user': {'id': user, 'name': user, 'roles': [{'name': 'admin'}]},
        }}


def identity_settings():
    return Settings({'status': None, 'body': None, 'delay_ms': 0, 'catalog': 'normal',
                     'storage_url': None}, choices={'catalog': CATALOGS})


# --- older account API stand-in ----------------------------------------------

class Legacy(StandIn):
    control = '/_control/legacy'
    users = {}       # user -> password
    tokens = {}      # token -> user
    tokens_lock = threading.Lock()

    def serve(self, url, body):
        s = self.settings.snapshot()
        if self.command == 'POST' and url.path == '/users/tokens':
            if self.fixed(s['token_status'], s['token_body']):
                return
            q = urllib.parse.parse_qs(url.query, keep_blank_values=True)
            email = q.get('email', [None])[0]
            password = q.get('password', [None])[0]
            if email is None or self.users.get(email) != password:
                self.answer_json(401, {'error': 'invalid email or password'})
                return
            token = 'legacy-' + secrets.token_hex(16)
            with self.tokens_lock:
                self.tokens[token] = email
            self.answer_json(200, {'token': token, 'email': email})
            return
        prefix = '/users/usage/'
        if self.command == 'GET' and url.path.startswith(prefix) and \
                '/' not in url.path[len(prefix):] and url.path != prefix:
            if self.fixed(s['usage_status'], s['usage_body']):
                return
            email = urllib.parse.unquote(url.path[len(prefix):])
            with self.tokens_lock:
                owner = self.tokens.get(self.headers.get('Token', ''))
            if owner is None or owner != email:
                self.answer_json(401, {'error': 'invalid token'})
                return
            members = ['"email": %s' % json.dumps(email)]
            if s['quota_raw'] is not None:
                members.append('"quota": %s' % s['quota_raw'])
            self.answer(200, '{%s}' % ', '.join(members))
            return
        self.answer_json(404, {'error': 'not found'})


def legacy_settings():
    return Settings({'quota_raw': '"20 GB"', 'token_status': None, 'token_body': None,
                     'usage_status': None, 'usage_body': None, 'delay_ms': 0})


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False


def start_stand_in(handler_base, attrs):
    handler = type(handler_base.__name__, (handler_base,), attrs)
    server = Server((LOOPBACK, 0), handler)
    thread = threading.Thread(target=server.serve_forever, kwargs={'poll_interval': 0.2},
                              daemon=True)
    thread.start()
    return server


# --- the run -----------------------------------------------------------------

def forward_syslog(sock, path):
    """Writes what the Swift servers send to their syslog socket to a file."""
    with open(path, 'ab') as out:
        while True:
            try:
                data = sock.recv(65536)
            except OSError:
                return
            if not data:
                return
            if data.startswith(b'<'):
                data = data[data.find(b'>') + 1:]
            out.write(data.rstrip(b'\0\n') + b'\n')
            out.flush()


def wait_until(what, check, stop, children, deadline):
    while True:
        if stop.is_set():
            raise StartError('stopped while starting')
        children.check_alive()
        try:
            if check():
                return
        except (OSError, http.client.HTTPException):
            pass
        if time.monotonic() > deadline:
            raise StartError('timed out waiting for %s' % what)
        stop.wait(0.05)


def tcp_open(port):
    with socket.create_connection((LOOPBACK, port), timeout=1.0):
        return True


class Bed:
    def __init__(self, users, parent_dir):
        self.users = users
        self.dir = tempfile.mkdtemp(prefix='swiftbed-', dir=parent_dir)
        self.logs = os.path.join(self.dir, 'logs')
        os.mkdir(self.logs)
        self.children = Children(self.logs)
        self.ports = Ports()
        self.servers = []
        self.syslog = None
        self.stand_in_log = None

    def start(self, stop):
        deadline = time.monotonic() + START_TIMEOUT
        swift_dir = os.path.join(self.dir, 'swift')
        devices = os.path.join(self.dir, 'srv')
        for d in (swift_dir, os.path.join(devices, 'd1')):
            os.makedirs(d)
        ctx = {'swift_dir': swift_dir, 'devices': devices,
               'log_sock': os.path.join(self.dir, 'log.sock'),
               'user': pwd.getpwuid(os.getuid()).pw_name}
        port = {name: self.ports.take()
                for name in ('memcached', 'proxy', 'account', 'container', 'object')}
        py = sys.executable

        self.syslog = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.syslog.bind(ctx['log_sock'])

        write(os.path.join(swift_dir, 'swift.conf'), swift_conf())
        confs = {
            'proxy': proxy_conf(ctx, port['proxy'], port['memcached'], self.users),
            'account': backend_conf(ctx, port['account'], 'account'),
            'container': backend_conf(ctx, port['container'], 'container'),
            'object': backend_conf(ctx, port['object'], 'object',
                                   # Updates of the container's usage happen
                                   # during the upload; no updater runs here.
                                   'container_update_timeout = 10'),
        }
        for name, text in confs.items():
            write(os.path.join(swift_dir, name + '-server.conf'), text)
        run_all(self.children, 'ring', [
            [py, '-c', RING_BOOT, os.path.join(swift_dir, kind + '.builder'), str(port[kind])]
            for kind in ('account', 'container', 'object')], stop)

        # Every child is started before any thread of this process: a fork
        # while other threads run could copy a held lock into preexec_fn.
        memcached = shutil.which('memcached', path='/usr/bin:/usr/sbin:/bin:/sbin')
        if not memcached:
            raise StartError('memcached is not installed')
        self.children.spawn('memcached', [memcached, '-l', LOOPBACK, '-p', str(port['memcached']),
                                          '-U', '0', '-m', '64', '-u', ctx['user']])
        for name in ('account', 'container', 'object', 'proxy'):
            self.children.spawn(name, [py, '-c', SERVER_BOOT, swift_dir,
                                       '/usr/bin/swift-%s-server' % name,
                                       os.path.join(swift_dir, name + '-server.conf')])
        threading.Thread(target=forward_syslog,
                         args=(self.syslog, os.path.join(self.logs, 'swift.log')),
                         daemon=True).start()

        self.stand_in_log = open(os.path.join(self.logs, 'stand-ins.log'), 'a')
        common = {'stop': stop, 'log_file': self.stand_in_log}
        identity = start_stand_in(Identity, dict(
            common, settings=identity_settings(),
            proxy_port=port['proxy']))
        self.servers.append(identity)
        identity_url = 'http://%s:%d' % (LOOPBACK, identity.server_address[1])
        identity.RequestHandlerClass.auth_url = identity_url + '/v2.0'
        legacy = start_stand_in(Legacy, dict(
            common, settings=legacy_settings(),
            users={u['user']: u['password'] for u in self.users}, tokens={}))
        self.servers.append(legacy)

        for name in ('memcached', 'account', 'container', 'object', 'proxy'):
            wait_until(name, lambda p=port[name]: tcp_open(p), stop, self.children, deadline)
        wait_until('the proxy health check',
                   lambda: http_call(port['proxy'], 'GET', '/healthcheck', timeout=5)[0] == 200,
                   stop, self.children, deadline)
        first = self.users[0]
        signed = {}

        def sign_in():
            signed['reply'] = tempauth_sign_in(port['proxy'], first['user'], first['password'])
            return signed['reply'] is not None
        wait_until('a tempauth sign-in', sign_in, stop, self.children, deadline)
        token, storage_url, _ = signed['reply']
        path = urllib.parse.urlsplit(storage_url).path
        wait_until('the account server',
                   lambda: http_call(port['proxy'], 'HEAD', path,
                                     {'X-Auth-Token': token})[0] // 100 == 2,
                   stop, self.children, deadline)

        pids = {'launcher': os.getpid()}
        pids.update({name: p.pid for name, p in self.children.procs.items()})
        return {
            'proxy_url': 'http://%s:%d' % (LOOPBACK, port['proxy']),
            'storage_url': storage_url,
            'auth_url': identity_url + '/v2.0',
            'identity_url': identity_url,
            'legacy_url': 'http://%s:%d' % (LOOPBACK, legacy.server_address[1]),
            'dir': self.dir,
            'pids': pids,
        }

    def log_tail(self, lines=40):
        out = []
        for name in sorted(os.listdir(self.logs)):
            try:
                with open(os.path.join(self.logs, name), errors='replace') as f:
                    tail = f.read().splitlines()[-lines:]
            except OSError:
                continue
            if tail:
                out.append('--- %s\n%s' % (name, '\n'.join(tail)))
        return '\n'.join(out)

    def close(self):
        for server in self.servers:
            server.shutdown()
            server.server_close()
        self.children.stop()
        self.ports.close()
        if self.syslog:
            self.syslog.close()
        if self.stand_in_log:
            self.stand_in_log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def parse_users(text):
    users = json.loads(text)
    if not isinstance(users, list) or not users:
        raise ValueError('--users must be a non-empty JSON list')
    for u in users:
        if not isinstance(u, dict) or not isinstance(u.get('user'), str) or \
                not isinstance(u.get('password'), str):
            raise ValueError('each user needs "user" and "password" texts')
        if not u['user'] or any(c in u['user'] for c in '\r\n\0:'):
            raise ValueError('unusable user name %r' % u['user'])
        # tempauth splits its user lines on white space, and Swift's own
        # config reader takes "%(" for interpolation.
        if not u['password'] or '%(' in u['password'] or \
                any(c.isspace() or c == '\0' for c in u['password']):
            raise ValueError('unusable password for %r' % u['user'])
    return users


def watch_stdin(stop):
    try:
        while os.read(0, 4096):
            pass
    except OSError:
        pass
    stop.set()


def main():
    parser = argparse.ArgumentParser(description='A throw-away Swift for tests.')
    parser.add_argument('--users', required=True,
                        help='JSON list of {"user": ..., "password": ...}')
    parser.add_argument('--dir', default=None,
                        help='parent of the temporary folder (default: $TMPDIR or /tmp)')
    args = parser.parse_args()
    try:
        users = parse_users(args.users)
    except ValueError as e:
        print(json.dumps({'error': str(e)}), flush=True)
        return 2

    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda *_: stop.set())

    bed = Bed(users, args.dir)
    code = 0
    try:
        try:
            info = bed.start(stop)
        except (StartError, OSError) as e:
            sys.stderr.write('swiftbed: %s\n%s\n' % (e, bed.log_tail()))
            print(json.dumps({'error': str(e)}), flush=True)
            return 1
        threading.Thread(target=watch_stdin, args=(stop,), daemon=True).start()
        try:
            print(json.dumps(info), flush=True)
        except BrokenPipeError:
            return 1
        reported = set()
        while not stop.wait(0.5):
            for name, proc in bed.children.procs.items():
                if name not in reported and proc.poll() is not None:
                    reported.add(name)
                    sys.stderr.write('swiftbed: %s exited with status %s\n%s\n' %
                                     (name, proc.returncode, bed.log_tail(20)))
                    code = 1
    finally:
        bed.close()
    return code


if __name__ == '__main__':
    sys.exit(main())
